// POSIX files behind the platform file calls; text form is emulated here so that
// stored files are byte-identical on every platform.
#include "platform/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

bool WriteAllTo(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

InputFile::~InputFile() { Close(); }

bool InputFile::Open(const char* path) {
    Close();
    fd_ = open(path, O_RDONLY | O_CLOEXEC);
    return fd_ >= 0;
}

long InputFile::Read(char* buffer, std::size_t size) {
    for (;;) {
        ssize_t got = read(fd_, buffer, size);
        if (got >= 0 || errno != EINTR) return static_cast<long>(got);
    }
}

void InputFile::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

long ReadSmallTextFile(const char* path, char* buffer, std::size_t size, bool create_if_missing) {
    int flags = O_RDONLY | O_CLOEXEC | (create_if_missing ? O_CREAT : 0);
    int fd = open(path, flags, 0644);
    if (fd < 0) return -1;
    std::size_t used = 0;
    char chunk[4096];
    bool pending_cr = false;
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got && used + 1 < size; ++i) {
            char c = chunk[i];
            if (pending_cr && c != '\n') buffer[used++] = '\r';
            pending_cr = c == '\r';
            if (!pending_cr && used + 1 < size) buffer[used++] = c;
        }
        if (used + 1 >= size) break;
    }
    if (pending_cr && used + 1 < size) buffer[used++] = '\r';
    buffer[used] = '\0';
    close(fd);
    return static_cast<long>(used);
}

bool TruncateFile(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool WritePrivateFile(const char* path, const char* data, std::size_t size) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    fchmod(fd, 0600);  // an older file may have been readable by others
    bool written = WriteAllTo(fd, data, size);
    return close(fd) == 0 && written;
}

TextAppendFile::~TextAppendFile() { Close(); }

bool TextAppendFile::Open(const char* path) {
    Close();
    fd_ = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) return false;
    buffer_ = new char[kBufferSize];
    used_ = 0;
    return true;
}

void TextAppendFile::Put(char c) {
    if (used_ == kBufferSize) Flush();
    buffer_[used_++] = c;
}

// Runs without a line feed are copied whole; the buffer is still written out
// only when it is full and a further byte comes, as with one byte at a time.
void TextAppendFile::Write(const char* data, std::size_t size) {
    if (fd_ < 0) return;
    while (size > 0) {
        if (used_ == kBufferSize) Flush();
        std::size_t run = kBufferSize - used_;
        if (run > size) run = size;
        const void* feed = std::memchr(data, '\n', run);
        if (feed != nullptr) run = static_cast<std::size_t>(static_cast<const char*>(feed) - data);
        std::memcpy(buffer_ + used_, data, run);
        used_ += run;
        data += run;
        size -= run;
        if (feed != nullptr) {
            Put('\r');
            Put('\n');
            ++data;
            --size;
        }
    }
}

void TextAppendFile::Flush() {
    if (fd_ >= 0 && used_ > 0) WriteAllTo(fd_, buffer_, used_);
    used_ = 0;
}

void TextAppendFile::Close() {
    if (fd_ < 0) return;
    Flush();
    close(fd_);
    fd_ = -1;
    delete[] buffer_;
    buffer_ = nullptr;
}

}  // namespace platform
