// Which entries of a mailbox directory are messages, and the first N of them in
// listing order, chosen in one pass over an unordered directory.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/growable_array.h"
#include "base/limits.h"

// Not a message: ".", names beginning with "password" (the password file and its
// copies) or with ".." (the lock file among them), and entries whose full path
// would be too long. MaildropSelection also passes over links, FIFOs, sockets,
// devices and plain directories.
bool IsPassedOverName(const char* name);

// Orders names as the directory listing yields them: ascending bytes.
bool ListsBefore(const char* a, const char* b);

// Keeps the `capacity` smallest names of the messages offered in a heap whose top
// is the largest kept, so that each entry costs one comparison when it comes too
// late and a logarithmic step when it replaces the top: time about linear in the
// directory, memory bounded by the names kept, however many files there are.
class MaildropSelection {
public:
    MaildropSelection(const char* mailbox_path, int capacity);

    // Considers one directory entry; known_plain_file means it is known to be a
    // regular file and no link, so its attributes need not be looked up.
    void Offer(const char* name, bool known_plain_file);
    // Puts the kept names into listing order; once, after the last Offer.
    void Sort();

    int Count() const { return static_cast<int>(heap_.Size()); }
    // Every entry offered that is a message, kept or not.
    int MessagesSeen() const { return seen_; }
    // The i-th kept name; in listing order once sorted.
    const char* Name(int i) const { return names_.Data() + heap_[static_cast<std::size_t>(i)]; }
    // The size of the i-th kept entry as the file system reports it now.
    std::int64_t SizeOf(int i) const;

private:
    bool IsMessage(const char* name, bool known_plain_file) const;
    bool Keep(const char* name);
    void ReplaceLargest(const char* name);
    bool StoreName(const char* name, std::uint32_t* offset);
    void CompactNames();
    void SiftUp(std::size_t at);
    void SiftDown(std::size_t at, std::size_t size);
    bool Above(std::size_t a, std::size_t b) const;

    const char* mailbox_;
    std::size_t mailbox_length_;
    std::size_t capacity_;
    int seen_ = 0;
    // Offsets into names_ of the kept names, as a heap until Sort().
    GrowableArray<std::uint32_t> heap_;
    // The kept names one after the other, NUL-terminated; a replaced name leaves
    // its bytes behind until CompactNames() drops them.
    GrowableArray<char> names_;
    std::size_t dropped_bytes_ = 0;
};
