// ExclusiveFileLock with fcntl byte-range locks.
#include "platform/file_lock.h"

#include "platform/raw_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

bool IsRegular(int file) {
    struct stat info;
    return fstat(file, &info) == 0 && S_ISREG(info.st_mode);
}

// The first byte, whatever the file's length: every holder asks for the same range.
bool LockFirstByte(int file) {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    return fcntl(file, F_SETLK, &range) == 0;
}

}  // namespace

ExclusiveFileLock::Outcome ExclusiveFileLock::TryTake(const char* path) {
    Release();
    error_ = 0;
    int file = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (file < 0) {
        error_ = errno;
        return kFailed;
    }
    if (!IsRegular(file)) {
        close(file);
        error_ = EINVAL;
        return kFailed;
    }
    raw::GiveStoreOwner(file);
    if (!LockFirstByte(file)) {
        int error = errno;
        close(file);
        if (error == EACCES || error == EAGAIN) return kHeldElsewhere;
        error_ = error;
        return kFailed;
    }
    file_ = file;
    return kTaken;
}

// Closing the descriptor drops the lock.
void ExclusiveFileLock::Release() {
    if (file_ == -1) return;
    close(static_cast<int>(file_));
    file_ = -1;
}

}  // namespace platform
