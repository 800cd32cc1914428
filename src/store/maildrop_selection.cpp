// Selection of a maildrop's entries.
#include "store/maildrop_selection.h"

#include <cstring>

#include "platform/fs.h"

bool IsPassedOverName(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strncmp(name, "password", 8) == 0 ||
           std::strncmp(name, "..", 2) == 0;
}

bool ListsBefore(const char* a, const char* b) {
    return std::strcmp(a, b) < 0;  // the C library compares as unsigned bytes
}

// A link (to anything, even a directory) or a FIFO, socket or device is no
// message: the store sends regular files only. A directory with no further
// attribute is no message; a hidden or read-only one is.
bool MaildropSelection::IsMessage(const char* name, bool known_plain_file) const {
    if (IsPassedOverName(name)) return false;
    if (std::strlen(mailbox_) + 1 + std::strlen(name) > limits::kMaxPath) return false;
    if (known_plain_file) return true;
    platform::DirectoryEntry entry;
    if (!platform::StatEntry(mailbox_, name, &entry)) return false;  // gone already
    return !entry.Link && !entry.Special && !entry.IsPlainDirectory();
}

void MaildropSelection::Offer(const char* name, bool known_plain_file) {
    if (count_ == limits::kMaxMessages && !ListsBefore(name, names_[count_ - 1])) return;
    if (IsMessage(name, known_plain_file)) Insert(name);
}

void MaildropSelection::Insert(const char* name) {
    int at = count_ < limits::kMaxMessages ? count_++ : count_ - 1;
    while (at > 0 && ListsBefore(name, names_[at - 1])) {
        std::memcpy(names_[at], names_[at - 1], limits::kPathSize);
        --at;
    }
    std::strncpy(names_[at], name, limits::kPathSize - 1);
    names_[at][limits::kPathSize - 1] = '\0';
}

std::int64_t MaildropSelection::SizeOf(int i) const {
    platform::DirectoryEntry entry;
    return platform::StatEntry(mailbox_, names_[i], &entry) ? entry.Size : 0;
}
