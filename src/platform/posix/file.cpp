// POSIX file calls beneath the portable file classes.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"
#include "platform/posix/stat_identity.h"
#include "platform/resource_error.h"
#include "platform/raw_file.h"

namespace platform::raw {
namespace {

// Opens and keeps the file only when it is a regular file; anything else (a
// FIFO opened without waiting, a device, a directory) is closed again.
int OpenRegular(const char* path, int flags, mode_t mode) {
    int file = open(path, flags, mode);
    if (file < 0) return -1;
    struct stat info;
    if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(file);
        errno = EINVAL;
        return -1;
    }
    return file;
}

// The owner and group of the store directory, when they are to be given.
struct StoreOwnership {
    bool Give = false;
    uid_t User = 0;
    gid_t Group = 0;
};

// Looked at once: the store is the working directory of every process that
// writes into it (the server with its console and LMTP, the delivery agent, the
// administration commands). A store of root's own needs nothing given.
const StoreOwnership& StoreOwner() {
    static const StoreOwnership owner = [] {
        StoreOwnership found;
        struct stat store;
        if (geteuid() != 0 || stat(".", &store) != 0) return found;
        found.Give = store.st_uid != 0 || store.st_gid != getegid();
        found.User = store.st_uid;
        found.Group = store.st_gid;
        return found;
    }();
    return owner;
}

}  // namespace

// A failure leaves the entry as root made it, as before; the file itself is sound.
void GiveStoreOwner(int file) {
    const StoreOwnership& owner = StoreOwner();
    if (owner.Give) (void)!fchown(file, owner.User, owner.Group);
}

void GiveStoreOwnerToDirectory(const char* path) {
    const StoreOwnership& owner = StoreOwner();
    if (owner.Give) (void)!fchownat(AT_FDCWD, path, owner.User, owner.Group, AT_SYMLINK_NOFOLLOW);
}

// O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and is then
// refused like every other entry that is no regular file. Reads of a regular file
// are not affected by it.
int OpenForReading(const char* path, bool create_if_missing, bool follow_links) {
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (create_if_missing ? O_CREAT : 0) | (follow_links ? 0 : O_NOFOLLOW);
    int file = OpenRegular(path, flags, 0644);
    if (file >= 0 && create_if_missing) GiveStoreOwner(file);
    return file;
}

int CreateNewPrivate(const char* path) {
    int file = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file >= 0) GiveStoreOwner(file);
    return file;
}

bool Sync(int file) { return fsync(file) == 0; }

bool ReplaceEntry(const char* from, const char* to) { return std::rename(from, to) == 0; }

bool RemoveEntry(const char* path) { return unlink(path) == 0; }

// Only a regular file is emptied: never the target of a link, and a FIFO neither
// waits for a reader nor is taken.
int OpenEmptied(const char* path, bool owner_only) {
    int file =
        OpenRegular(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, owner_only ? 0600 : 0644);
    if (file < 0) return -1;
    if (owner_only) fchmod(file, 0600);  // an older file may have been readable by others
    GiveStoreOwner(file);
    return file;
}

long Read(int file, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t got = read(file, buffer, size);
        if (got >= 0 || errno != EINTR) return static_cast<long>(got);
    }
}

bool WriteAll(int file, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = write(file, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool AppendAll(int file, const char* data, std::size_t size, long long* reserved_end) {
    // Blocks set aside in large steps cost the appends about a third less than
    // blocks allocated page by page. At most one step lies unused past the end,
    // until start-up empties the file again.
    constexpr long long kReserveStep = 8 << 20;
    bool written = WriteAll(file, data, size);
    if (reserved_end == nullptr) return written;
#if defined(__linux__)
    off_t end = lseek(file, 0, SEEK_CUR);  // after an append: the end of what was written
    if (end >= 0 && end + kReserveStep / 2 > *reserved_end) {
        if (fallocate(file, FALLOC_FL_KEEP_SIZE, end, kReserveStep) == 0) *reserved_end = end + kReserveStep;
        else *reserved_end = LLONG_MAX;  // the file system cannot; never ask again
    }
#else
    (void)kReserveStep;  // other systems allocate as the appends come
#endif
    return written;
}

bool Close(int file) { return close(file) == 0; }

// A regular file only: a FIFO would hold every session's writes.
int OpenPrivateForAppending(const char* path) {
    int file = OpenRegular(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (file < 0) return -1;
    fchmod(file, 0600);  // an older file may have been readable by others
    GiveStoreOwner(file);
    return file;
}

long long SizeOf(int file) {
    struct stat status;
    return fstat(file, &status) == 0 ? static_cast<long long>(status.st_size) : -1;
}

bool IdentifyOpen(int file, FileIdentity* identity, std::int64_t* size) {
    struct stat status;
    if (fstat(file, &status) != 0) return false;
    *identity = IdentityOfStat(status);
    *size = static_cast<std::int64_t>(status.st_size);
    return true;
}

bool RenameReplacing(const char* from, const char* to) { return rename(from, to) == 0; }

}  // namespace platform::raw

namespace platform {

// EINVAL is what OpenRegular leaves for an entry that is no regular file; a link
// refused by O_NOFOLLOW gives ELOOP, a socket ENXIO.
OpenError LastOpenError() { return OpenErrorOf(errno); }

OpenError OpenErrorOf(int code) {
    if (IsResourceError(code)) return OpenError{OpenFailure::Temporary, code};
    switch (code) {
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
        case EINVAL:
        case ENXIO:
        case ENAMETOOLONG: return OpenError{OpenFailure::NoFile, code};
        default: return OpenError{OpenFailure::Unreadable, code};
    }
}

}  // namespace platform
