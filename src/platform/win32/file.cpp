// Windows files behind the platform file calls. Text form is emulated here as on
// every platform (the C run-time's text mode would also end a file at Ctrl-Z), so
// stored files are byte-identical everywhere.
//
// The classes keep their file in an int: Windows handles carry 32 significant
// bits, so a handle survives being narrowed to int and sign-extended back, and
// INVALID_HANDLE_VALUE becomes -1, the closed state.
#include "platform/file.h"

#include <cstdint>
#include <windows.h>

namespace platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int ToInt(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE ? -1 : static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
}

HANDLE ToHandle(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }

HANDLE OpenFor(const char* path, DWORD access, DWORD disposition) {
    return CreateFileA(path, access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool WriteAllTo(HANDLE file, const char* data, std::size_t size) {
    while (size > 0) {
        DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

long ReadSome(HANDLE file, char* buffer, std::size_t size) {
    DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!ReadFile(file, buffer, want, &got, nullptr)) return -1;
    return static_cast<long>(got);
}

}  // namespace

InputFile::~InputFile() { Close(); }

bool InputFile::Open(const char* path) {
    Close();
    fd_ = ToInt(OpenFor(path, GENERIC_READ, OPEN_EXISTING));
    return fd_ >= 0;
}

long InputFile::Read(char* buffer, std::size_t size) { return ReadSome(ToHandle(fd_), buffer, size); }

void InputFile::Close() {
    if (fd_ >= 0) CloseHandle(ToHandle(fd_));
    fd_ = -1;
}

long ReadSmallTextFile(const char* path, char* buffer, std::size_t size, bool create_if_missing) {
    HANDLE file = OpenFor(path, GENERIC_READ, create_if_missing ? OPEN_ALWAYS : OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) return -1;
    std::size_t used = 0;
    char chunk[4096];
    bool pending_cr = false;
    for (;;) {
        long got = ReadSome(file, chunk, sizeof chunk);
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
    CloseHandle(file);
    return static_cast<long>(used);
}

bool TruncateFile(const char* path) {
    HANDLE file = OpenFor(path, GENERIC_WRITE, CREATE_ALWAYS);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

// The file takes the access rules of its directory, which the mailbox's owner sets.
bool WritePrivateFile(const char* path, const char* data, std::size_t size) {
    HANDLE file = OpenFor(path, GENERIC_WRITE, CREATE_ALWAYS);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool written = WriteAllTo(file, data, size);
    return CloseHandle(file) != 0 && written;
}

TextAppendFile::~TextAppendFile() { Close(); }

// Append-only access: every write lands at the end of the file as one piece, so
// sessions appending through handles of their own never overwrite one another.
bool TextAppendFile::Open(const char* path) {
    Close();
    fd_ = ToInt(OpenFor(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS));
    if (fd_ < 0) return false;
    buffer_ = new char[kBufferSize];
    used_ = 0;
    return true;
}

void TextAppendFile::Put(char c) {
    if (used_ == kBufferSize) Flush();
    buffer_[used_++] = c;
}

void TextAppendFile::Write(const char* data, std::size_t size) {
    if (fd_ < 0) return;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') Put('\r');
        Put(data[i]);
    }
}

void TextAppendFile::Flush() {
    if (fd_ >= 0 && used_ > 0) WriteAllTo(ToHandle(fd_), buffer_, used_);
    used_ = 0;
}

void TextAppendFile::Close() {
    if (fd_ < 0) return;
    Flush();
    CloseHandle(ToHandle(fd_));
    fd_ = -1;
    delete[] buffer_;
    buffer_ = nullptr;
}

}  // namespace platform
