// Windows file calls beneath the portable file classes.
//
// Files travel as ints: Windows handles carry 32 significant bits, so a handle
// survives being narrowed to int and sign-extended back, and INVALID_HANDLE_VALUE
// becomes -1, "no file".
#include <cstdint>
#include <windows.h>

#include "platform/file.h"
#include "platform/resource_error.h"
#include "platform/raw_file.h"
#include "platform/win32/handle_identity.h"

namespace platform::raw {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The most one ReadFile or WriteFile call is given.
constexpr std::size_t kMaxTransfer = 0x40000000;

int ToInt(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE ? -1 : static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
}

HANDLE ToHandle(int file) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(file)); }

int OpenFor(const char* path, DWORD access, DWORD disposition) {
    return ToInt(CreateFileA(path, access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// An ordinary file on a disk: no reparse point (a link), no directory, no device or pipe.
bool IsRegularFile(HANDLE file) {
    if (GetFileType(file) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) return false;
    return (info.dwFileAttributes &
            (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// A directory does not open without FILE_FLAG_BACKUP_SEMANTICS and says "access
// denied": it is no file to read, not a file without access.
bool IsDirectoryEntry(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

// FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target, so that
// the check below sees it and refuses it. Whatever is no regular file leaves
// ERROR_BAD_FILE_TYPE, which LastOpenError reads as "no file".
int OpenForReading(const char* path, bool create_if_missing, bool follow_links) {
    DWORD flags = FILE_ATTRIBUTE_NORMAL | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE file = CreateFileA(path, GENERIC_READ, kShareAll, nullptr, create_if_missing ? OPEN_ALWAYS : OPEN_EXISTING,
                              flags, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_ACCESS_DENIED && IsDirectoryEntry(path)) SetLastError(ERROR_BAD_FILE_TYPE);
        return -1;
    }
    if (!IsRegularFile(file)) {
        CloseHandle(file);
        SetLastError(ERROR_BAD_FILE_TYPE);
        return -1;
    }
    return ToInt(file);
}

// No sharing while it is written; CREATE_NEW fails on anything already there.
int CreateNewPrivate(const char* path) {
    return ToInt(CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool Sync(int file) { return FlushFileBuffers(ToHandle(file)) != 0; }

bool ReplaceEntry(const char* from, const char* to) {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool RemoveEntry(const char* path) { return DeleteFileA(path) != 0; }

// A private file takes the access rules of its directory, which the store's owner sets.
int OpenEmptied(const char* path, bool) { return OpenFor(path, GENERIC_WRITE, CREATE_ALWAYS); }

long Read(int file, char* buffer, std::size_t size) {
    DWORD want = static_cast<DWORD>(size > kMaxTransfer ? kMaxTransfer : size);
    DWORD got = 0;
    if (!ReadFile(ToHandle(file), buffer, want, &got, nullptr)) return -1;
    return static_cast<long>(got);
}

bool WriteAll(int file, const char* data, std::size_t size) {
    while (size > 0) {
        DWORD chunk = static_cast<DWORD>(size > kMaxTransfer ? kMaxTransfer : size);
        DWORD written = 0;
        if (!WriteFile(ToHandle(file), data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

// Windows grows a file by whole clusters on its own; nothing is set aside here.
bool AppendAll(int file, const char* data, std::size_t size, long long*) { return WriteAll(file, data, size); }

bool Close(int file) { return CloseHandle(ToHandle(file)) != 0; }

// The store directory's access rules make it private; append-only access keeps
// every write at the end.
int OpenPrivateForAppending(const char* path) {
    return ToInt(CreateFileA(path, FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

long long SizeOf(int file) {
    LARGE_INTEGER size;
    return GetFileSizeEx(ToHandle(file), &size) ? static_cast<long long>(size.QuadPart) : -1;
}

bool IdentifyOpen(int file, FileIdentity* identity, std::int64_t* size) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(ToHandle(file), &info) == 0) return false;
    *identity = IdentityOfHandleInfo(info);
    *size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    return true;
}

bool RenameReplacing(const char* from, const char* to) { return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0; }

// New entries take the access rules of their directory, which the store's owner sets.
void GiveStoreOwner(int) {}
void GiveStoreOwnerToDirectory(const char*) {}

}  // namespace platform::raw

namespace platform {

OpenError LastOpenError() { return OpenErrorOf(static_cast<int>(GetLastError())); }

OpenError OpenErrorOf(int error) {
    auto code = static_cast<DWORD>(error);
    if (IsResourceError(error)) return OpenError{OpenFailure::Temporary, error};
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_FILE_TYPE:
        case ERROR_DIRECTORY: return OpenError{OpenFailure::NoFile, static_cast<int>(code)};
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return OpenError{OpenFailure::Temporary, static_cast<int>(code)};
        default: return OpenError{OpenFailure::Unreadable, static_cast<int>(code)};
    }
}

}  // namespace platform
