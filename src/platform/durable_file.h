// Files that must survive a crash once written: a new file created exclusively,
// written and flushed to the disk, a rename that never replaces, a directory
// flush, and the few facts a unique file name is made of.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

enum class RenameOutcome { Renamed, NameTaken, Failed };

// A new file for writing, created only when nothing has that name yet, or made
// without a name in a directory and named once it is complete.
class DurableFile {
public:
    DurableFile() = default;
    ~DurableFile();
    DurableFile(const DurableFile&) = delete;
    DurableFile& operator=(const DurableFile&) = delete;
    // An open file handed on: the one moved from holds none.
    DurableFile(DurableFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoHandle; }
    DurableFile& operator=(DurableFile&& other) noexcept {
        if (this != &other) {
            Close();
            handle_ = other.handle_;
            other.handle_ = kNoHandle;
        }
        return *this;
    }

    // False when the name exists already or the file cannot be created.
    bool Create(const char* path);
    // A file in `directory` (reached without a link) that has no name yet: no
    // other process can see it, and it is gone if the process dies before
    // NameAs. False where the system or the file system makes no such file
    // (Windows, an older kernel, some file systems): the caller uses Create.
    bool CreateUnnamed(const char* directory);
    // Gives the unnamed file its first name, in the directory it was made in,
    // never replacing an existing file. The name is on the disk once that
    // directory is flushed.
    RenameOutcome NameAs(const char* path);
    bool WriteAll(const char* data, std::size_t size);
    // The file's bytes are on the disk when this returns true.
    bool FlushToDisk();
    bool Close();
    bool IsOpen() const { return handle_ != kNoHandle; }

private:
    static constexpr std::intptr_t kNoHandle = -1;
    std::intptr_t handle_ = kNoHandle;
};

// Gives a file a new name in the same directory; never replaces an existing file.
// On Windows the rename is on the disk when it returns (write-through).
RenameOutcome RenameWithoutReplacing(const char* from, const char* to);

// The directory's entries (a rename into it) are on the disk when this returns
// true. Windows keeps no separate directory flush: its renames are written through.
bool FlushDirectory(const char* path);

// A directory reached without a symbolic link (a reparse point on Windows).
bool IsDirectoryNotLink(const char* path);

// Wall-clock time in microseconds since 1970.
std::int64_t NowMicroseconds();
// The machine's name, at most size - 1 bytes, NUL-terminated; "localhost" when unknown.
void MachineName(char* buffer, std::size_t size);
long ProcessId();
// Whether a process with this id runs on this machine (one we may not signal
// runs too); a process id that cannot be one gives false.
bool ProcessRuns(long pid);

// A write past the process's file size limit fails with an error instead of
// ending the process (POSIX SIGXFSZ); nothing to do on Windows.
void KeepRunningPastFileSizeLimit();

}  // namespace platform
