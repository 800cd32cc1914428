// POSIX directories and files behind the platform file-system calls.
#include "platform/fs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

bool IsDotOrDotDot(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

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

bool IsEnterableDirectory(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode) && access(path, X_OK) == 0;
}

bool StampFile(const char* path, FileStamp* stamp) {
    struct stat info;
    if (stat(path, &info) != 0) return false;
    stamp->ModifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    stamp->Size = static_cast<std::int64_t>(info.st_size);
    stamp->Identity = (static_cast<std::uint64_t>(info.st_dev) << 40) ^ static_cast<std::uint64_t>(info.st_ino);
    return true;
}

bool StatEntry(const char* path, const char* name, DirectoryEntry* entry) {
    std::string full = std::string(path) + kPathSeparator + name;
    struct stat info;
    entry->Name = name;
    if (stat(full.c_str(), &info) != 0) return false;
    entry->Directory = S_ISDIR(info.st_mode);
    entry->Hidden = name[0] == '.' && !IsDotOrDotDot(name);
    entry->ReadOnly = (info.st_mode & S_IWUSR) == 0;
    entry->Size = static_cast<std::int64_t>(info.st_size);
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
            entry.Name = item->d_name;  // a dangling link: listed, as a plain entry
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

const char* DirectoryScan::Next(bool* maybe_directory) {
    if (handle_ == nullptr) return nullptr;
    dirent* item = readdir(static_cast<DIR*>(handle_));
    if (item == nullptr) return nullptr;
    *maybe_directory = item->d_type != DT_REG;
    return item->d_name;
}

bool MakeDirectory(const char* path) { return mkdir(path, 0700) == 0; }
bool RemoveEmptyDirectory(const char* path) { return rmdir(path) == 0; }
bool RemoveFile(const char* path) { return unlink(path) == 0; }

}  // namespace platform
