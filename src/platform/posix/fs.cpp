// POSIX directories and files behind the platform file-system calls.
#include "platform/fs.h"

#include "platform/posix/stat_identity.h"
#include "platform/raw_file.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif

namespace platform {
namespace {

bool IsDotOrDotDot(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// Sort key that puts "." first and ".." second, then byte order.
int ListingRank(const std::string& name) {
    if (name == ".") return 0;
    if (name == "..") return 1;
    return 2;
}

}  // namespace

// Any byte but the separator and NUL may be part of a name, and every name is its
// own entry.
bool IsPortableFileName(const char*, std::size_t) { return true; }

int CompareFileNames(std::string_view a, std::string_view b) { return a.compare(b); }

bool CurrentDirectory(char* buffer, std::size_t size) {
    char path[PATH_MAX];
    if (getcwd(path, sizeof path) == nullptr) return false;
    std::size_t length = std::strlen(path);
    if (length + 1 > size) return false;
    std::memcpy(buffer, path, length + 1);
    return true;
}

int EnterDirectoryError(const char* path) {
    struct stat info;
    if (stat(path, &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    return access(path, X_OK) == 0 ? 0 : errno;
}

bool IsEnterableDirectory(const char* path) { return EnterDirectoryError(path) == 0; }

bool StampFile(const char* path, FileStamp* stamp) {
    struct stat info;
    if (stat(path, &info) != 0) return false;
    stamp->ModifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    stamp->Size = static_cast<std::int64_t>(info.st_size);
    stamp->Identity = (static_cast<std::uint64_t>(info.st_dev) << 40) ^ static_cast<std::uint64_t>(info.st_ino);
    return true;
}

namespace {

// lstat() for what the entry is, stat() for what a link points to; `at` is the
// open directory that `where` is relative to, or AT_FDCWD for a full path.
bool StatEntryAt(int at, const char* where, const char* name, DirectoryEntry* entry) {
    struct stat info;
    entry->Name = name;
    if (fstatat(at, where, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    entry->Link = S_ISLNK(info.st_mode);
    entry->Hidden = name[0] == '.' && !IsDotOrDotDot(name);
    if (entry->Link && fstatat(at, where, &info, 0) != 0) {
        entry->Special = true;  // dangling
        return true;
    }
    entry->Directory = S_ISDIR(info.st_mode);
    entry->Special = !S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode);
    entry->ReadOnly = (info.st_mode & S_IWUSR) == 0;
    entry->Size = static_cast<std::int64_t>(info.st_size);
    return true;
}

}  // namespace

bool StatEntry(const char* path, const char* name, DirectoryEntry* entry) {
    std::string full = std::string(path) + kPathSeparator + name;
    return StatEntryAt(AT_FDCWD, full.c_str(), name, entry);
}

bool IsLink(const char* path) {
    struct stat info;
    return lstat(path, &info) == 0 && S_ISLNK(info.st_mode);
}

bool EntryExists(const char* path) {
    struct stat info;
    return lstat(path, &info) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

bool IdentifyDirectory(const char* path, FileIdentity* identity) {
    struct stat info;
    if (stat(path, &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    *identity = IdentityOfStat(info);
    return true;
}

bool VersionOfFile(const char* path, FileVersion* version) {
    struct stat info;
    if (lstat(path, &info) != 0) return false;
    version->Identity = IdentityOfStat(info);
    version->ChangedNs = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    version->ModifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return true;
}

int ListDirectory(const char* path, std::vector<DirectoryEntry>* entries) {
    entries->clear();
    DIR* dir = opendir(path);
    if (dir == nullptr) return errno;
    while (dirent* item = readdir(dir)) {
        DirectoryEntry entry;
        if (!StatEntry(path, item->d_name, &entry)) {
            entry = DirectoryEntry{};
            entry.Name = item->d_name;  // gone since it was read: listed, as a plain entry
        }
        entries->push_back(std::move(entry));
    }
    closedir(dir);
    std::sort(entries->begin(), entries->end(), [](const DirectoryEntry& a, const DirectoryEntry& b) {
        int ra = ListingRank(a.Name), rb = ListingRank(b.Name);
        return ra != rb ? ra < rb : a.Name < b.Name;
    });
    return 0;
}

DirectoryScan::~DirectoryScan() {
    if (handle_ != nullptr) closedir(static_cast<DIR*>(handle_));
}

int DirectoryScan::Open(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr) return errno;
    handle_ = dir;
    return 0;
}

const char* DirectoryScan::Next(bool* known_plain_file) {
    if (handle_ == nullptr) return nullptr;
    dirent* item = readdir(static_cast<DIR*>(handle_));
    if (item == nullptr) return nullptr;
    *known_plain_file = item->d_type == DT_REG;  // DT_UNKNOWN and DT_LNK need a look
    return item->d_name;
}

bool DirectoryScan::Stat(const char* name, DirectoryEntry* entry) const {
    if (handle_ == nullptr) return false;
    return StatEntryAt(dirfd(static_cast<DIR*>(handle_)), name, name, entry);
}

std::int64_t DirectoryScan::EntrySize(const char* name) const {
    struct stat info;
    if (handle_ == nullptr || fstatat(dirfd(static_cast<DIR*>(handle_)), name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    return static_cast<std::int64_t>(info.st_size);
}

#if defined(__linux__)
namespace {

// The devices already found remote. On such a file system statfs asks every
// server (every brick of a GlusterFS volume) each time, which a stat of the
// path, answered from the kernel's caches, does not. A device of major 0 found
// local (tmpfs, overlay, btrfs) is asked again each time, since its number may
// later name a new mount; a remote one kept wrongly would cost only a check too
// many.
constexpr std::size_t kKnownRemoteDevices = 16;
std::atomic<std::uint64_t> g_remote_devices[kKnownRemoteDevices];

// Device numbers are kept plus one, so that an empty slot (0) names none.
bool IsKnownRemote(std::uint64_t device) {
    for (auto& slot : g_remote_devices)
        if (slot.load(std::memory_order_relaxed) == device + 1) return true;
    return false;
}

void NoteRemote(std::uint64_t device) {
    for (auto& slot : g_remote_devices) {
        std::uint64_t empty = 0;
        if (slot.compare_exchange_strong(empty, device + 1) || empty == device + 1) return;
    }
}

bool IsRemoteKind(const char* path) {
    static constexpr unsigned long kRemoteKinds[] = {
        0x65735546,  // FUSE (GlusterFS, sshfs, ...)
        0x6969,      // NFS
        0xFF534D42,  // CIFS
        0xFE534D42,  // SMB2
        0x517B,      // SMB
        0x01021997,  // 9P
        0x00C36400,  // Ceph
        0x5346414F,  // AFS
        0x6B414653,  // kAFS
        0x73757245,  // Coda
    };
    struct statfs kind;
    if (statfs(path, &kind) != 0) return false;
    unsigned long type = static_cast<unsigned long>(kind.f_type) & 0xFFFFFFFFul;
    return std::find(std::begin(kRemoteKinds), std::end(kRemoteKinds), type) != std::end(kRemoteKinds);
}

}  // namespace
#endif

// Linux names the kind by the magic numbers of linux/magic.h (not all of them
// are there): FUSE, NFS, SMB and CIFS, 9P, Ceph, AFS and Coda. Elsewhere nothing
// is taken for remote.
bool raw::IsRemoteFileSystem(const char* path) {
#if defined(__linux__)
    struct stat info;
    if (stat(path, &info) != 0) return IsRemoteKind(path);
    // A file system on a block device of this machine (a disk's major number)
    // is local; network and FUSE file systems have device numbers of major 0.
    if (major(info.st_dev) != 0) return false;
    std::uint64_t device = static_cast<std::uint64_t>(info.st_dev);
    if (IsKnownRemote(device)) return true;
    if (!IsRemoteKind(path)) return false;
    NoteRemote(device);
    return true;
#else
    (void)path;
    return false;
#endif
}

bool MakeDirectory(const char* path) {
    if (mkdir(path, 0700) != 0) return false;
    raw::GiveStoreOwnerToDirectory(path);
    return true;
}
bool RemoveEmptyDirectory(const char* path) { return rmdir(path) == 0; }
bool RemoveFile(const char* path) { return unlink(path) == 0; }

// The directory is opened without following a link and its entries are removed
// through that descriptor, so that a link put in its place meanwhile redirects nothing.
int RemoveFilesOfDirectory(const char* path, const char* kept) {
    int directory = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) return errno;
    DIR* dir = fdopendir(directory);
    if (dir == nullptr) {
        int error = errno;
        close(directory);
        return error;
    }
    while (dirent* item = readdir(dir)) {
        if (IsDotOrDotDot(item->d_name) || (kept != nullptr && std::strcmp(item->d_name, kept) == 0)) continue;
        unlinkat(directory, item->d_name, 0);  // 0: never a directory
    }
    closedir(dir);
    return 0;
}

}  // namespace platform
