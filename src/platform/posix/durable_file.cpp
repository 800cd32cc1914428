// POSIX: exclusive creation, or an O_TMPFILE file named by linkat once it is
// complete; fdatasync, renameat2 without replace (link and unlink where the file
// system has no such rename), fsync of a directory.
#include "platform/durable_file.h"

#include "platform/raw_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace platform {
namespace {

int AsFd(std::intptr_t handle) { return static_cast<int>(handle); }

bool LinkThenUnlink(const char* from, const char* to, RenameOutcome* outcome) {
    if (link(from, to) != 0) {
        *outcome = errno == EEXIST ? RenameOutcome::NameTaken : RenameOutcome::Failed;
        return false;
    }
    unlink(from);  // both names are the same file now; the old one only has to go
    *outcome = RenameOutcome::Renamed;
    return true;
}

// linkat names an open unnamed file through its /proc entry (the way every
// kernel with O_TMPFILE allows; AT_EMPTY_PATH needs a privilege). Without /proc
// an unnamed file could never get its name, so none is made.
bool CanNameByDescriptor() {
    static const bool can = access("/proc/self/fd", X_OK) == 0;
    return can;
}

}  // namespace

DurableFile::~DurableFile() { Close(); }

bool DurableFile::Create(const char* path) {
    Close();
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    raw::GiveStoreOwner(fd);  // under the temporary name, before anyone may open it by the final one
    handle_ = fd;
    return true;
}

// Creating a named file takes the directory's lock while the file system finds a
// free inode, which after many removals can take long; every delivery into that
// mailbox waits behind it. An unnamed file takes that lock only to be named.
bool DurableFile::CreateUnnamed(const char* directory) {
    Close();
#ifdef O_TMPFILE
    if (!CanNameByDescriptor()) return false;
    int fd = open(directory, O_TMPFILE | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    raw::GiveStoreOwner(fd);  // before it has a name anyone may open it by
    handle_ = fd;
    return true;
#else
    (void)directory;
    return false;
#endif
}

RenameOutcome DurableFile::NameAs(const char* path) {
    char self[48];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", AsFd(handle_));
    if (linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return RenameOutcome::Renamed;
    return errno == EEXIST ? RenameOutcome::NameTaken : RenameOutcome::Failed;
}

bool DurableFile::WriteAll(const char* data, std::size_t size) { return raw::WriteAll(AsFd(handle_), data, size); }

bool DurableFile::FlushToDisk() {
    // The data and the size that reaches it; the time stamps need not wait.
    while (fdatasync(AsFd(handle_)) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

bool DurableFile::Close() {
    if (handle_ == kNoHandle) return true;
    bool closed = close(AsFd(handle_)) == 0;
    handle_ = kNoHandle;
    return closed;
}

RenameOutcome RenameWithoutReplacing(const char* from, const char* to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return RenameOutcome::Renamed;
    if (errno == EEXIST) return RenameOutcome::NameTaken;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return RenameOutcome::Failed;
    RenameOutcome outcome;
    LinkThenUnlink(from, to, &outcome);
    return outcome;
}

bool FlushDirectory(const char* path) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int result;
    while ((result = fsync(fd)) != 0 && errno == EINTR) {}
    close(fd);
    return result == 0;
}

bool IsDirectoryNotLink(const char* path) {
    struct stat info;
    return lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

std::int64_t NowMicroseconds() {
    timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

void MachineName(char* buffer, std::size_t size) {
    if (size == 0) return;
    if (gethostname(buffer, size) != 0 || buffer[0] == '\0') {
        std::snprintf(buffer, size, "localhost");
        return;
    }
    buffer[size - 1] = '\0';
}

long ProcessId() { return static_cast<long>(getpid()); }

bool ProcessRuns(long pid) {
    if (pid <= 0 || static_cast<long>(static_cast<pid_t>(pid)) != pid) return false;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void KeepRunningPastFileSizeLimit() { std::signal(SIGXFSZ, SIG_IGN); }

}  // namespace platform
