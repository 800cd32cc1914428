// ExclusiveFileLock with LockFileEx.
#include "platform/file_lock.h"

#include <cstdint>
#include <windows.h>

namespace platform {
namespace {

HANDLE ToHandle(long long file) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(file)); }

// The handle was opened without following links, so a link shows its own reparse attribute here
// and is refused.
bool IsRegular(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
           (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

}  // namespace

ExclusiveFileLock::Outcome ExclusiveFileLock::TryTake(const char* path) {
    // A lock already held by this object is given up first, even if the new attempt then fails.
    Release();
    error_ = 0;
    // Sharing is open to all, so a second process can open the file and learn from LockFileEx that
    // it is held, instead of failing at the open.
    HANDLE file =
        CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error_ = static_cast<int>(GetLastError());
        return kFailed;
    }
    if (!IsRegular(file)) {
        CloseHandle(file);
        error_ = static_cast<int>(ERROR_CANT_ACCESS_FILE);
        return kFailed;
    }
    // Zero offsets: the lock covers the one byte at the start, which Windows allows even in an
    // empty file.
    OVERLAPPED first_byte{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first_byte)) {
        // Read before CloseHandle, which may change it.
        DWORD error = GetLastError();
        CloseHandle(file);
        // Being held elsewhere is an expected outcome, so error_ stays 0.
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return kHeldElsewhere;
        error_ = static_cast<int>(error);
        return kFailed;
    }
    file_ = static_cast<long long>(reinterpret_cast<std::intptr_t>(file));
    return kTaken;
}

// Closing the handle drops the lock.
void ExclusiveFileLock::Release() {
    // No file is held, so repeated calls do nothing.
    if (file_ == -1) return;
    CloseHandle(ToHandle(file_));
    file_ = -1;
}

}  // namespace platform
