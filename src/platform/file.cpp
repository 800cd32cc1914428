// The file classes on top of the operating system's file calls. Text form is
// emulated here, the same on every platform, so stored files are byte-identical
// everywhere (a C run-time's own text mode would also end a file at Ctrl-Z).
#include "platform/file.h"

#include <cstring>

#include "base/limits.h"
#include "platform/raw_file.h"

namespace platform {

InputFile::~InputFile() { Close(); }

bool InputFile::Open(const char* path) {
    Close();
    fd_ = raw::OpenForReading(path, false);
    return fd_ >= 0;
}

long InputFile::Read(char* buffer, std::size_t size) { return raw::Read(fd_, buffer, size); }

bool InputFile::Identify(FileIdentity* identity, std::int64_t* size) const {
    return fd_ >= 0 && raw::IdentifyOpen(fd_, identity, size);
}

void InputFile::Close() {
    if (fd_ >= 0) raw::Close(fd_);
    fd_ = -1;
}

long ReadSmallTextFile(const char* path, char* buffer, std::size_t size, bool create_if_missing, bool follow_links) {
    int file = raw::OpenForReading(path, create_if_missing, follow_links);
    if (file < 0) return -1;
    std::size_t used = 0;
    char chunk[limits::kTextReadBlock];
    bool pending_cr = false;
    for (;;) {
        long got = raw::Read(file, chunk, sizeof chunk);
        if (got <= 0) break;
        for (long i = 0; i < got && used + 1 < size; ++i) {
            char c = chunk[i];
            if (pending_cr && c != '\n') buffer[used++] = '\r';
            pending_cr = c == '\r';
            if (!pending_cr && used + 1 < size) buffer[used++] = c;
        }
        if (used + 1 >= size) break;
    }
    if (pending_cr && used + 1 < size) buffer[used++] = '\r';
    buffer[used] = '\0';
    raw::Close(file);
    return static_cast<long>(used);
}

bool TruncateFile(const char* path) {
    int file = raw::OpenEmptied(path, true);
    return file >= 0 && raw::Close(file);
}

bool ReplacePrivateFile(const char* path, const char* temporary_path, const char* data, std::size_t size) {
    raw::RemoveEntry(temporary_path);  // a rest of an earlier attempt; the new file must be ours
    int file = raw::CreateNewPrivate(temporary_path);
    if (file < 0) return false;
    bool written = raw::WriteAll(file, data, size) && raw::Sync(file);
    bool closed = raw::Close(file);
    if (written && closed && raw::ReplaceEntry(temporary_path, path)) return true;
    raw::RemoveEntry(temporary_path);
    return false;
}

PrivateAppendFile::~PrivateAppendFile() { Close(); }

bool PrivateAppendFile::Open(const char* path) {
    Close();
    fd_ = raw::OpenPrivateForAppending(path);
    if (fd_ < 0) return false;
    size_ = raw::SizeOf(fd_);
    if (size_ < 0) size_ = 0;
    reserved_end_ = 0;
    return true;
}

bool PrivateAppendFile::Append(const char* data, std::size_t size, bool reserve_ahead) {
    if (fd_ < 0) return false;
    size_ += static_cast<long long>(size);
    return raw::AppendAll(fd_, data, size, reserve_ahead ? &reserved_end_ : nullptr);
}

void PrivateAppendFile::Close() {
    if (fd_ >= 0) raw::Close(fd_);
    fd_ = -1;
}

bool RenameOver(const char* from, const char* to) { return raw::RenameReplacing(from, to); }

}  // namespace platform
