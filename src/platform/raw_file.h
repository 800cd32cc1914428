// The operating system's own file calls, beneath the portable file classes of
// file.h. A file is an int: -1 is "no file". Used only inside the platform layer.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/fs.h"

namespace platform::raw {

// For reading a regular file reached without a symbolic link (Windows: a
// reparse point); creates an empty file first when asked to and it is missing.
// A link, directory, FIFO, socket or device is refused, and opening never waits.
// With follow_links, a link is followed to what it names (the operator's own
// settings file may be a link), which must still be a regular file.
int OpenForReading(const char* path, bool create_if_missing, bool follow_links = false);
// A file that did not exist, readable by its owner only; an entry already there
// (a link among them) is refused, so nothing is ever written through one.
int CreateNewPrivate(const char* path);
// Everything written so far is on the disk.
bool Sync(int file);
// Puts from in the place of to in one step: to names either its old or its new
// file, never neither; a link at to is replaced itself, its target is untouched.
bool ReplaceEntry(const char* from, const char* to);
bool RemoveEntry(const char* path);
// Created or emptied; owner_only makes it readable by its owner alone.
int OpenEmptied(const char* path, bool owner_only);
// >0 bytes read, 0 at the end, -1 on failure.
long Read(int file, char* buffer, std::size_t size);
bool WriteAll(int file, const char* data, std::size_t size);
// Appends the bytes. With reserved_end given, it also has the file system set
// space aside past the end when little is left of what this handle set aside
// before (*reserved_end, 0 at first), so that the appends of a long run need not
// allocate blocks one by one. The file's length and contents stay as the appends
// make them.
bool AppendAll(int file, const char* data, std::size_t size, long long* reserved_end);
bool Close(int file);
// For appending, readable by its owner alone (also when it existed before), never through a link.
int OpenPrivateForAppending(const char* path);
// The file's length, or -1.
long long SizeOf(int file);
// Which file is open and its length; false when it cannot be examined.
bool IdentifyOpen(int file, FileIdentity* identity, std::int64_t* size);
// The file system that holds path is reached over a network or through FUSE
// (whose server may cache), not a disk of this machine's own kernel.
bool IsRemoteFileSystem(const char* path);
// Renames from over to, replacing a file of that name.
bool RenameReplacing(const char* from, const char* to);

// The owner of what the process makes in the mail store. Run as root (POSIX
// effective user 0), a new file or directory would belong to root and the
// service's own user, which owns the store, could not open it: every creator of
// this layer gives what it made the owner and group of the store directory (the
// working directory, looked at once), on the open file before the file gets its
// final name, or on a directory right after it was made. Not as root, and on
// Windows (where entries take the access rules of their directory), nothing.
void GiveStoreOwner(int file);
// The same for the directory just made at path, never through a link.
void GiveStoreOwnerToDirectory(const char* path);

}  // namespace platform::raw
