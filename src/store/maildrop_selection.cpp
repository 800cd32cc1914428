// Selection of a maildrop's entries.
#include "store/maildrop_selection.h"

#include <cstring>

#include "platform/fs.h"

namespace {
// Replaced names are dropped from the name store once they take as much room as
// the kept ones, and at least this much: each byte is copied at most once more.
constexpr std::size_t kLeastCompaction = 65536;
}  // namespace

bool IsPassedOverName(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strncmp(name, "password", 8) == 0 ||
           std::strncmp(name, "..", 2) == 0;
}

bool ListsBefore(const char* a, const char* b) {
    return std::strcmp(a, b) < 0;  // the C library compares as unsigned bytes
}

MaildropSelection::MaildropSelection(const char* mailbox_path, int capacity)
    : mailbox_(mailbox_path), mailbox_length_(std::strlen(mailbox_path)),
      capacity_(capacity > 0 ? static_cast<std::size_t>(capacity) : 0) {}

// A link (to anything, even a directory) or a FIFO, socket or device is no
// message: the store sends regular files only. A directory with no further
// attribute is no message; a hidden or read-only one is.
bool MaildropSelection::IsMessage(const char* name, bool known_plain_file) const {
    if (IsPassedOverName(name)) return false;
    if (mailbox_length_ + 1 + std::strlen(name) > limits::kMaxPath) return false;
    if (known_plain_file) return true;
    platform::DirectoryEntry entry;
    if (!platform::StatEntry(mailbox_, name, &entry)) return false;  // gone already
    return !entry.Link && !entry.Special && !entry.IsPlainDirectory();
}

void MaildropSelection::Offer(const char* name, bool known_plain_file) {
    bool full = heap_.Size() >= capacity_;
    if (full && (capacity_ == 0 || !ListsBefore(name, Name(0)))) {
        if (IsMessage(name, known_plain_file)) ++seen_;  // counted, never kept
        return;
    }
    if (!IsMessage(name, known_plain_file)) return;
    ++seen_;
    if (!full && Keep(name)) return;
    if (heap_.Size() > 0 && ListsBefore(name, Name(0))) ReplaceLargest(name);
}

// A selection that cannot grow any further keeps the names it has and from then
// on only exchanges them for smaller ones.
bool MaildropSelection::Keep(const char* name) {
    std::uint32_t offset;
    if (!heap_.Reserve(heap_.Size() + 1) || !StoreName(name, &offset)) {
        capacity_ = heap_.Size();
        return false;
    }
    heap_.Append(offset);
    SiftUp(heap_.Size() - 1);
    return true;
}

void MaildropSelection::ReplaceLargest(const char* name) {
    std::uint32_t offset;
    std::size_t replaced = std::strlen(Name(0)) + 1;
    if (!StoreName(name, &offset)) return;
    heap_[0] = offset;
    dropped_bytes_ += replaced;
    SiftDown(0, heap_.Size());
    if (dropped_bytes_ >= kLeastCompaction && dropped_bytes_ >= names_.Size() - dropped_bytes_) CompactNames();
}

bool MaildropSelection::StoreName(const char* name, std::uint32_t* offset) {
    std::size_t length = std::strlen(name) + 1;
    if (names_.Size() + length > UINT32_MAX) return false;
    *offset = static_cast<std::uint32_t>(names_.Size());
    return names_.Append(name, length);
}

// Copies the kept names into a new store, in heap order; without the room for
// it the old store stays in use as it is.
void MaildropSelection::CompactNames() {
    GrowableArray<char> kept;
    if (!kept.Reserve(names_.Size() - dropped_bytes_)) return;
    for (std::size_t i = 0; i < heap_.Size(); ++i) {
        const char* name = names_.Data() + heap_[i];
        heap_[i] = static_cast<std::uint32_t>(kept.Size());
        kept.Append(name, std::strlen(name) + 1);
    }
    names_.Swap(kept);
    dropped_bytes_ = 0;
}

// The heap's order: a parent lists after its children.
bool MaildropSelection::Above(std::size_t a, std::size_t b) const {
    return ListsBefore(names_.Data() + heap_[b], names_.Data() + heap_[a]);
}

void MaildropSelection::SiftUp(std::size_t at) {
    while (at > 0) {
        std::size_t parent = (at - 1) / 2;
        if (!Above(at, parent)) return;
        std::uint32_t moved = heap_[at];
        heap_[at] = heap_[parent];
        heap_[parent] = moved;
        at = parent;
    }
}

void MaildropSelection::SiftDown(std::size_t at, std::size_t size) {
    for (;;) {
        std::size_t largest = at, left = 2 * at + 1, right = left + 1;
        if (left < size && Above(left, largest)) largest = left;
        if (right < size && Above(right, largest)) largest = right;
        if (largest == at) return;
        std::uint32_t moved = heap_[at];
        heap_[at] = heap_[largest];
        heap_[largest] = moved;
        at = largest;
    }
}

// Heap sort: the largest goes to the end, the heap shrinks by one, and so on.
void MaildropSelection::Sort() {
    for (std::size_t size = heap_.Size(); size > 1; --size) {
        std::uint32_t largest = heap_[0];
        heap_[0] = heap_[size - 1];
        heap_[size - 1] = largest;
        SiftDown(0, size - 1);
    }
}

std::int64_t MaildropSelection::SizeOf(int i) const {
    platform::DirectoryEntry entry;
    return platform::StatEntry(mailbox_, Name(i), &entry) ? entry.Size : 0;
}
