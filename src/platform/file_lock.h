// An exclusive lock on a file that other processes respect, on this machine and
// on others that share the file system (fcntl byte-range locks on POSIX, which
// NFSv4 carries; LockFileEx on Windows, which SMB carries). The system drops the
// lock when its holder ends in any way, so a crashed process leaves none behind.
#pragma once

namespace platform {

class ExclusiveFileLock {
public:
    enum Outcome { kTaken, kHeldElsewhere, kFailed };

    ExclusiveFileLock() = default;
    ~ExclusiveFileLock() { Release(); }
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

    // Opens or creates (readable by its owner only) the regular file at path,
    // never through a link, and takes the lock without waiting. kFailed when the
    // file cannot be had or the lock cannot be asked for at all; Error() then
    // gives the system's error code.
    //
    // POSIX locks belong to the process: a second TryTake of one file in one
    // process succeeds, and closing any descriptor of the file drops the lock.
    // Callers keep one holder per file and process.
    Outcome TryTake(const char* path);
    // Drops the lock and closes the file; the file itself stays.
    void Release();
    bool Held() const { return file_ != -1; }
    int Error() const { return error_; }

private:
    long long file_ = -1;
    int error_ = 0;
};

}  // namespace platform
