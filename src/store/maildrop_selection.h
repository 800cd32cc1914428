// Which entries of a mailbox directory are messages, and the first N of them in
// listing order, chosen in one pass over an unordered directory.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/growable_array.h"
#include "base/limits.h"
#include "platform/fs.h"

// Not a message: ".", names beginning with "password" (the password file and its
// copies) or with ".." (the lock file among them), and entries whose full path
// would be too long. MaildropSelection also passes over links, FIFOs, sockets,
// devices and plain directories.
bool IsPassedOverName(const char* name);

// Orders names as the directory listing yields them: ascending bytes.
bool ListsBefore(const char* a, const char* b);

// Keeps the `capacity` smallest names of the messages offered. Until the
// capacity is reached every message is simply kept; from then on the kept names
// form a heap whose top is the largest, so that each further entry costs one
// comparison when it comes too late and a logarithmic step when it replaces the
// top: time about linear in the directory, memory bounded by the names kept,
// however many files there are.
class MaildropSelection {
public:
    // `scan` is the open scan of mailbox_path whose entries are offered.
    MaildropSelection(const char* mailbox_path, const platform::DirectoryScan& scan, int capacity);

    // Considers one directory entry; known_plain_file means it is known to be a
    // regular file and no link, so its attributes need not be looked up.
    void Offer(const char* name, bool known_plain_file);
    // Puts the kept names into listing order; once, after the last Offer.
    void Sort();
    // Looks up the sizes of all kept entries at once, a big maildrop's on several
    // threads; once, after Sort. Without it (or without the room for the sizes)
    // SizeOf looks each one up when asked.
    void LookUpSizes();

    int Count() const { return static_cast<int>(kept_.Size()); }
    // Every entry offered that is a message, kept or not.
    int MessagesSeen() const { return seen_; }
    // The i-th kept name; in listing order once sorted.
    const char* Name(int i) const { return names_.Data() + kept_[static_cast<std::size_t>(i)]; }
    // The size of the i-th kept entry as the file system reports it (at
    // LookUpSizes, or now).
    std::int64_t SizeOf(int i) const;
    // The sizes of kept entries [begin, end) into sizes_ (for the threads of LookUpSizes).
    void LookUpSizeRange(std::size_t begin, std::size_t end);

private:
    bool IsMessage(const char* name, bool known_plain_file) const;
    bool Keep(const char* name);
    void ReplaceLargest(const char* name);
    bool StoreName(const char* name, std::uint32_t* offset);
    void CompactNames();
    void MakeHeap();
    // Compares two offsets into names_ by the names there; made anew whenever
    // names_ may have moved.
    auto NameOrder() const {
        const char* names = names_.Data();
        return [names](std::uint32_t a, std::uint32_t b) { return ListsBefore(names + a, names + b); };
    }

    std::size_t mailbox_length_;  // a name fits only if the path it makes does
    const platform::DirectoryScan& scan_;
    std::size_t capacity_;
    int seen_ = 0;
    bool heap_ = false;  // kept_ is ordered as a heap (from the first entry past the capacity)
    // Offsets into names_ of the kept names.
    GrowableArray<std::uint32_t> kept_;
    // The kept names one after the other, NUL-terminated; a replaced name leaves
    // its bytes behind until CompactNames() drops them.
    GrowableArray<char> names_;
    std::size_t dropped_bytes_ = 0;
    // Filled by LookUpSizes: one per kept name, in listing order.
    GrowableArray<std::int64_t> sizes_;
};
