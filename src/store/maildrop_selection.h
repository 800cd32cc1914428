// Which entries of a mailbox directory are messages, and the first ten of them
// in listing order, chosen in one pass over an unordered directory.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/limits.h"

// Not a message: ".", names beginning with "password" (the password file and its
// copies) or with ".." (the lock file among them), and entries whose full path
// would be too long. MaildropSelection also passes over links, FIFOs, sockets,
// devices and plain directories.
bool IsPassedOverName(const char* name);

// Orders names as the directory listing yields them: ascending bytes.
bool ListsBefore(const char* a, const char* b);

class MaildropSelection {
public:
    explicit MaildropSelection(const char* mailbox_path) : mailbox_(mailbox_path) {}

    // Considers one directory entry; known_plain_file means it is known to be a
    // regular file and no link, so its attributes need not be looked up.
    void Offer(const char* name, bool known_plain_file);
    int Count() const { return count_; }
    const char* Name(int i) const { return names_[i]; }
    // The size of the i-th selected entry as the file system reports it now.
    std::int64_t SizeOf(int i) const;

private:
    bool IsMessage(const char* name, bool known_plain_file) const;
    void Insert(const char* name);

    const char* mailbox_;
    int count_ = 0;
    char names_[limits::kMaxMessages][limits::kPathSize];
};
