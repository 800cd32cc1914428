// Selection of a maildrop's entries.
#include "store/maildrop_selection.h"

#include <algorithm>
#include <cstring>

#include "platform/fs.h"

namespace {
// Replaced names are dropped from the name store once they take as much room as
// the kept ones, and at least this much: each byte is copied at most once more.
constexpr std::size_t kLeastCompaction = 65536;
}  // namespace

bool IsPassedOverName(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strncmp(name, "password", 8) == 0 || std::strncmp(name, "..", 2) == 0;
}

bool ListsBefore(const char* a, const char* b) {
    return std::strcmp(a, b) < 0;  // the C library compares as unsigned bytes
}

MaildropSelection::MaildropSelection(const char* mailbox_path, const platform::DirectoryScan& scan, int capacity)
    : mailbox_length_(std::strlen(mailbox_path)), scan_(scan),
      capacity_(capacity > 0 ? static_cast<std::size_t>(capacity) : 0) {}

// A link (to anything, even a directory) or a FIFO, socket or device is no
// message: the store sends regular files only. A directory with no further
// attribute is no message; a hidden or read-only one is.
bool MaildropSelection::IsMessage(const char* name, bool known_plain_file) const {
    if (IsPassedOverName(name)) return false;
    if (mailbox_length_ + 1 + std::strlen(name) > limits::kMaxPath) return false;
    if (known_plain_file) return true;
    platform::DirectoryEntry entry;
    if (!scan_.Stat(name, &entry)) return false;  // gone already
    return !entry.Link && !entry.Special && !entry.IsPlainDirectory();
}

void MaildropSelection::Offer(const char* name, bool known_plain_file) {
    bool full = kept_.Size() >= capacity_;
    if (full) {
        if (!heap_) MakeHeap();
        if (capacity_ == 0 || !ListsBefore(name, Name(0))) {
            if (IsMessage(name, known_plain_file)) ++seen_;  // counted, never kept
            return;
        }
    }
    if (!IsMessage(name, known_plain_file)) return;
    ++seen_;
    if (!full && Keep(name)) return;
    if (!heap_) MakeHeap();
    if (kept_.Size() > 0 && ListsBefore(name, Name(0))) ReplaceLargest(name);
}

// A selection that cannot grow any further keeps the names it has and from then
// on only exchanges them for smaller ones.
bool MaildropSelection::Keep(const char* name) {
    std::uint32_t offset;
    if (!kept_.Reserve(kept_.Size() + 1) || !StoreName(name, &offset)) {
        capacity_ = kept_.Size();
        return false;
    }
    kept_.Append(offset);
    return true;
}

void MaildropSelection::ReplaceLargest(const char* name) {
    std::uint32_t offset;
    std::size_t replaced = std::strlen(Name(0)) + 1;
    if (!StoreName(name, &offset)) return;
    auto order = NameOrder();
    std::pop_heap(kept_.Data(), kept_.Data() + kept_.Size(), order);
    kept_[kept_.Size() - 1] = offset;
    std::push_heap(kept_.Data(), kept_.Data() + kept_.Size(), order);
    dropped_bytes_ += replaced;
    if (dropped_bytes_ >= kLeastCompaction && dropped_bytes_ >= names_.Size() - dropped_bytes_) CompactNames();
}

bool MaildropSelection::StoreName(const char* name, std::uint32_t* offset) {
    std::size_t length = std::strlen(name) + 1;
    if (names_.Size() + length > UINT32_MAX) return false;
    *offset = static_cast<std::uint32_t>(names_.Size());
    return names_.Append(name, length);
}

// Copies the kept names into a new store, in the order kept; without the room
// for it the old store stays in use as it is.
void MaildropSelection::CompactNames() {
    GrowableArray<char> compact;
    if (!compact.Reserve(names_.Size() - dropped_bytes_)) return;
    for (std::size_t i = 0; i < kept_.Size(); ++i) {
        const char* name = names_.Data() + kept_[i];
        kept_[i] = static_cast<std::uint32_t>(compact.Size());
        compact.Append(name, std::strlen(name) + 1);
    }
    names_.Swap(compact);
    dropped_bytes_ = 0;
}

void MaildropSelection::MakeHeap() {
    std::make_heap(kept_.Data(), kept_.Data() + kept_.Size(), NameOrder());
    heap_ = true;
}

void MaildropSelection::Sort() {
    std::sort(kept_.Data(), kept_.Data() + kept_.Size(), NameOrder());
    heap_ = false;
}

std::int64_t MaildropSelection::SizeOf(int i) const { return scan_.EntrySize(Name(i)); }
