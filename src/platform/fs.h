// File system: working directory, directory tests and listings, creating and
// removing directories and files. Nothing here changes the working directory.
#pragma once
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// False for a name that this platform's path rules would not keep as exactly one
// entry directly inside a directory (on Windows: device names, a drive colon, a
// trailing dot or blank...). Names with a separator, ".", ".." and empty names
// are the caller's to refuse. Always true on POSIX.
bool IsPortableFileName(const char* name, std::size_t length);

// The Windows rule behind IsPortableFileName, the same on every platform so that
// it can be tested anywhere: no control character, no ':', no trailing '.' or
// blank, and no reserved device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9),
// in any letter case, with or without an extension.
bool IsWindowsSafeName(const char* name, std::size_t length);

// Orders file names as this file system tells them apart: byte for byte on POSIX,
// without regard to letter case on Windows. <0, 0 or >0.
int CompareFileNames(std::string_view a, std::string_view b);

// The working directory as an absolute path; false when it cannot be had or
// does not fit in size - 1 characters.
bool CurrentDirectory(char* buffer, std::size_t size);

// A directory that exists and that the process could make its working directory.
bool IsEnterableDirectory(const char* path);
// 0 for such a directory, otherwise why it is none: the system's error code
// (OpenErrorOf in file.h reads it), "not a directory" for an entry that is
// something else.
int EnterDirectoryError(const char* path);

struct DirectoryEntry {
    std::string Name;
    bool Directory = false;  // following links
    // The entry itself is a symbolic link (Windows: a reparse point); the other
    // attributes describe what it points to.
    bool Link = false;
    // What the entry names is neither a regular file nor a directory: a FIFO, a
    // socket, a device, or nothing at all (a dangling link).
    bool Special = false;
    // POSIX: the name begins with "." and is neither "." nor "..";
    // Windows: the hidden attribute.
    bool Hidden = false;
    bool ReadOnly = false;  // the owner may not write it / the read-only attribute
    bool Other = false;     // any further attribute (Windows: system, archive...), not the link
    std::int64_t Size = 0;
    // Only the directory attribute is set: an ordinary directory.
    bool IsPlainDirectory() const { return Directory && !Hidden && !ReadOnly && !Other; }
};

// A whole listing. POSIX: "." first, ".." second, then every other entry in
// ascending byte order of its name. Windows: in the order FindFirstFile yields
// them (NTFS: sorted without regard to case). Gives 0, or the error code when it
// cannot be started.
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
    // known_plain_file is true only when the entry is known to be a regular file
    // and no link; otherwise StatEntry tells what it is.
    const char* Next(bool* known_plain_file);
    // StatEntry for a name in the directory being scanned, found from the open
    // directory rather than through its whole path again.
    bool Stat(const char* name, DirectoryEntry* entry) const;
    // The size of an entry in the directory being scanned, the entry itself
    // examined (not what a link leads to); 0 when it cannot be examined.
    std::int64_t EntrySize(const char* name) const;

private:
    void* handle_ = nullptr;
};

// Attributes and size of one entry; false when it cannot be examined (it is gone).
bool StatEntry(const char* path, const char* name, DirectoryEntry* entry);

// The path's last component is a symbolic link (Windows: a reparse point).
bool IsLink(const char* path);
// Something is at the path, a dangling link included; true also when it cannot
// be told (the entry may still be there).
bool EntryExists(const char* path);

// What makes two names of one file or directory the same: device and inode
// number on POSIX, volume serial number and file index on Windows.
struct FileIdentity {
    std::uint64_t Volume = 0;
    std::uint64_t Index = 0;
    friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};
// The identity of the directory that path names, following links; false when
// it is no directory or cannot be examined.
bool IdentifyDirectory(const char* path, FileIdentity* identity);

// What tells one version of a file from the next without reading it: the time
// of its last change, its size and (POSIX) which file it is, links followed, so
// that a file replaced by a rename or a link moved to a new file both count.
struct FileStamp {
    std::int64_t ModifiedNs = 0;
    std::int64_t Size = 0;
    std::uint64_t Identity = 0;  // device and inode; 0 on Windows
    bool operator==(const FileStamp&) const = default;
};
// False when the file does not exist or cannot be examined.
bool StampFile(const char* path, FileStamp* stamp);

// Which file a path names now and when it last changed: its identity, its
// status change time (POSIX ctime: a rename over it, a new mode or new contents;
// Windows: the change time) and its modification time. A link is examined
// itself, never followed. False when it does not exist or cannot be examined.
struct FileVersion {
    FileIdentity Identity;
    std::int64_t ChangedNs = 0;
    std::int64_t ModifiedNs = 0;
    bool operator==(const FileVersion&) const = default;
};
bool VersionOfFile(const char* path, FileVersion* version);

// Whether the file system that holds path may answer from what it saw before:
// a network or FUSE file system, where a name that another machine (or another
// mount) removed or replaced can still be found, or read with its old bytes,
// for a while. Linux: the file system's type as statfs gives it (a disk of the
// machine's own is told by its device number alone). Windows: a remote drive.
// POP3SERVER_TEST_STALE_FILES=1 in the environment makes it true for every
// path: a switch for tests, which can then check on a local disk what such a
// file system would do.
bool MayServeStaleFiles(const char* path);

// One directory level, readable by its owner only (it holds passwords and mail).
bool MakeDirectory(const char* path);
bool RemoveEmptyDirectory(const char* path);
// Removes a file; never a directory.
bool RemoveFile(const char* path);
// Removes every entry of the directory that is not a directory (a link is removed
// itself, never what it points to), but the one named `kept` (none when nullptr).
// A path that is itself a link is refused without removing anything. 0, or the
// error code as ListDirectory gives it.
int RemoveFilesOfDirectory(const char* path, const char* kept = nullptr);

}  // namespace platform
