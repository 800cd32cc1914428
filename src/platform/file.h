// Files as the store and the transcript use them: byte reads of message files,
// text-mode reads of small settings files, private files replaced whole, and a
// private file only ever appended to.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/fs.h"

namespace platform {

// A file opened for reading bytes; never creates anything.
class InputFile {
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Only a regular file reached without a symbolic link (Windows: a reparse
    // point) opens; a link, directory, FIFO, socket or device gives false, at once.
    bool Open(const char* path);
    // >0 bytes read, 0 at the end, -1 on failure.
    long Read(char* buffer, std::size_t size);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    // Which file is open (as VersionOfFile in fs.h names it) and its length;
    // false when it cannot be examined.
    bool Identify(FileIdentity* identity, std::int64_t* size) const;

private:
    int fd_ = -1;
};

// Reads a whole small file (at most size - 1 bytes) as text: CR LF becomes LF.
// Gives the number of bytes stored (NUL-terminated), or -1 when it cannot be
// opened as InputFile opens files (a link or an entry that is no regular file).
// When create_if_missing is set, a missing file is created empty. With
// follow_links a link is followed (still to a regular file only).
long ReadSmallTextFile(const char* path, char* buffer, std::size_t size, bool create_if_missing,
                       bool follow_links = false);

// Why a file did not open for reading.
enum class OpenFailure {
    NoFile,      // missing, a link, or no regular file: there is nothing to read
    Temporary,   // out of descriptors or memory: it may open a moment later
    Unreadable,  // there, but it cannot be read (no access, or another failure)
};
struct OpenError {
    OpenFailure Kind;
    int Code;  // the system's error code (errno, or a Windows error)
};
// Why the last failed open of InputFile::Open or ReadSmallTextFile on this
// thread failed; ask it right after the failure, before any other system call.
OpenError LastOpenError();
// The same reading of a code that another call gave (a directory's listing or
// test, an examination of a file): NoFile for what is simply not there.
OpenError OpenErrorOf(int code);

// Creates or empties a file, readable by its owner only; false on failure.
bool TruncateFile(const char* path);

// Gives path exactly the given bytes, readable by its owner only, without ever
// writing through what is at path: the bytes go to a new file at temporary_path
// (in the same directory; anything left there is removed first), which is then
// renamed over path. A crash leaves the old file or the new one, never a part.
bool ReplacePrivateFile(const char* path, const char* temporary_path, const char* data, std::size_t size);

// A file only ever appended to, readable by its owner alone: every Append lands
// at the end of the file as one piece. The length is counted from the opening.
class PrivateAppendFile {
public:
    PrivateAppendFile() = default;
    ~PrivateAppendFile();
    PrivateAppendFile(const PrivateAppendFile&) = delete;
    PrivateAppendFile& operator=(const PrivateAppendFile&) = delete;

    bool Open(const char* path);
    // reserve_ahead: a long run of appends comes; let the file system set space aside.
    bool Append(const char* data, std::size_t size, bool reserve_ahead);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    long long Size() const { return size_; }

private:
    int fd_ = -1;
    long long size_ = 0;
    long long reserved_end_ = 0;
};

// Renames a file over another one, which it replaces.
bool RenameOver(const char* from, const char* to);

}  // namespace platform
