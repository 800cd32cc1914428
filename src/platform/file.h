// Files as the store and the transcript use them: byte reads of message files,
// text-mode reads of small settings files, appends in text form.
#pragma once
#include <cstddef>
#include <cstring>

#include "platform/memory_ops.h"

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

private:
    int fd_ = -1;
};

// Reads a whole small file (at most size - 1 bytes) as text: CR LF becomes LF.
// Gives the number of bytes stored (NUL-terminated), or -1 when it cannot be
// opened as InputFile opens files (a link or an entry that is no regular file).
// When create_if_missing is set, a missing file is created empty.
long ReadSmallTextFile(const char* path, char* buffer, std::size_t size, bool create_if_missing);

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
bool ReplaceFile(const char* from, const char* to);

// A file appended to in text form: every LF written is stored as CR LF. Writes
// are gathered in a buffer and reach the end of the file when it fills and at Close.
class TextAppendFile {
public:
    TextAppendFile() = default;
    ~TextAppendFile();
    TextAppendFile(const TextAppendFile&) = delete;
    TextAppendFile& operator=(const TextAppendFile&) = delete;

    bool Open(const char* path);
    void Write(const char* data, std::size_t size) {
        // A retrieval records every piece it sends: the common case, where the
        // bytes fit even if each one were a line feed, stays inline and unchecked.
        if (fd_ < 0) return;
        if (2 * size <= kBufferSize - used_) return WriteFitting(data, size);
        WriteInParts(data, size);
    }
    void Flush();
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

private:
    void WriteFitting(const char* data, std::size_t size) {
        char* out = buffer_ + used_;
        PrefetchForWriting(out);
        const char* end = data + size;
        while (data < end) {
            const char* feed = static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(end - data)));
            std::size_t run = static_cast<std::size_t>((feed != nullptr ? feed : end) - data);
            CopyShort(out, data, run);
            out += run;
            data += run;
            if (feed == nullptr) break;
            out[0] = '\r';
            out[1] = '\n';
            out += 2;
            ++data;
        }
        used_ = static_cast<std::size_t>(out - buffer_);
    }
    void WriteInParts(const char* data, std::size_t size);
    void Put(char c);
    // Large, because a retrieval logs every byte it sends: a small buffer makes the
    // transcript cost more than the transfer itself (8 KiB halved the speed of a
    // retrieval, 64 KiB still cost short ones a fifth). Only touched pages take memory.
    static constexpr std::size_t kBufferSize = 262144;
    int fd_ = -1;
    std::size_t used_ = 0;
    long long reserved_end_ = 0;
    char* buffer_ = nullptr;  // allocated at Open, so an idle session owns none
};

}  // namespace platform
