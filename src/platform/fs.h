// File system: working directory, directory tests and listings, creating and
// removing directories and files. Nothing here changes the working directory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

inline constexpr char kPathSeparator = '/';

// The working directory as an absolute path; false when it cannot be had or
// does not fit in size - 1 characters.
bool CurrentDirectory(char* buffer, std::size_t size);

// A directory that exists and that the process could make its working directory.
bool IsEnterableDirectory(const char* path);

struct DirectoryEntry {
    std::string Name;
    bool Directory = false;  // following links
    bool Hidden = false;     // name begins with "." and is neither "." nor ".."
    bool ReadOnly = false;   // the owner may not write it
    std::int64_t Size = 0;
    // Only the directory attribute is set: an ordinary directory.
    bool IsPlainDirectory() const { return Directory && !Hidden && !ReadOnly; }
};

// A whole listing: "." first, ".." second, then every other entry in ascending
// byte order of its name. Gives 0, or the error code when it cannot be started.
int ListDirectory(const char* path, std::vector<DirectoryEntry>* entries);

// A streaming pass over a directory in no particular order, for directories that
// may be huge: only names and a cheap "may be a directory" hint, no attributes.
class DirectoryScan {
public:
    DirectoryScan() = default;
    ~DirectoryScan();
    DirectoryScan(const DirectoryScan&) = delete;
    DirectoryScan& operator=(const DirectoryScan&) = delete;

    // 0, or the error code when the listing cannot be started.
    int Open(const char* path);
    // The next name (valid until the next call), or nullptr at the end.
    // maybe_directory is false only when the entry is known not to be a directory.
    const char* Next(bool* maybe_directory);

private:
    void* handle_ = nullptr;
};

// Attributes and size of one entry; false when it cannot be examined.
bool StatEntry(const char* path, const char* name, DirectoryEntry* entry);

// One directory level, readable by its owner only (it holds passwords and mail).
bool MakeDirectory(const char* path);
bool RemoveEmptyDirectory(const char* path);
// Removes a file; never a directory.
bool RemoveFile(const char* path);

}  // namespace platform
