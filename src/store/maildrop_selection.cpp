// Selection of a maildrop's entries.
#include "store/maildrop_selection.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/fs.h"
#include "platform/thread.h"

namespace {
// Replaced names are dropped from the name store once they take as much room as
// the kept ones, and at least this much: each byte is copied at most once more.
constexpr std::size_t kLeastCompaction = 65536;

// A size costs a path walk and a stat in the kernel, about 2 microseconds: a
// maildrop of 100,000 messages spends most of its login there, one after the
// other. Big maildrops spread the lookups over a few helper threads, each with
// at least this many; the helpers of all sessions together are bounded, so that
// many such logins at once cost no more threads than this.
constexpr std::size_t kSizesPerHelper = 4096;
constexpr int kMostHelpersPerLookup = 7;
constexpr int kMostHelpersInAll = 16;
std::atomic<int> helpers_free{kMostHelpersInAll};

int TakeHelpers(int wanted) {
    int free = helpers_free.load();
    for (;;) {
        int taken = wanted < free ? wanted : free;
        if (taken <= 0) return 0;
        if (helpers_free.compare_exchange_weak(free, free - taken)) return taken;
    }
}

void GiveBackHelpers(int count) {
    if (count > 0) helpers_free.fetch_add(count);
}

// Never more helpers than cores beside the session's own (0 also when the count is unknown).
int HelpersWanted(std::size_t sizes) {
    // The count of cores is read from the system each time it is asked: a
    // maildrop too small for a helper does not ask.
    if (sizes < kSizesPerHelper) return 0;
    unsigned cores = std::thread::hardware_concurrency();
    std::size_t spare = cores > 1 ? cores - 1 : 0;
    return static_cast<int>(std::min({sizes / kSizesPerHelper, spare, std::size_t{kMostHelpersPerLookup}}));
}

// The parts still running; the last to end wakes the session's thread.
struct PartsLeft {
    std::mutex Mutex;
    std::condition_variable Ended;
    int Running = 0;

    void AddOne() {
        std::lock_guard<std::mutex> hold(Mutex);
        ++Running;
    }
    void EndOne() {
        std::lock_guard<std::mutex> hold(Mutex);
        // Woken under the lock: the waiter cannot go (and destroy this) before it is done.
        if (--Running == 0) Ended.notify_all();
    }
    void AwaitAll() {
        std::unique_lock<std::mutex> hold(Mutex);
        Ended.wait(hold, [this] { return Running == 0; });
    }
};

struct SizePart {
    MaildropSelection* Selection;
    std::size_t Begin, End;
    PartsLeft* Left;
};

void RunSizePart(void* raw) {
    SizePart* part = static_cast<SizePart*>(raw);
    part->Selection->LookUpSizeRange(part->Begin, part->End);
    part->Left->EndOne();
}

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

// A link (to anything, even a directory), a directory of any kind (hidden,
// read-only, empty or not) or a FIFO, socket or device is no message: the store
// sends regular files only.
bool MaildropSelection::IsMessage(const char* name, bool known_plain_file) const {
    if (IsPassedOverName(name)) return false;
    if (mailbox_length_ + 1 + std::strlen(name) > limits::kMaxPath) return false;
    if (known_plain_file) return true;
    platform::DirectoryEntry entry;
    if (!scan_.Stat(name, &entry)) return false;  // gone already
    return !entry.Link && !entry.Special && !entry.Directory;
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

namespace {

// A name's eight bytes from `from` on as one number that orders as they do
// (bytes past the end count as 0, which sorts first, as the end does in strcmp).
std::uint64_t OrderKey(const char* name, std::size_t from) {
    std::uint64_t key = 0;
    std::size_t i = 0;
    for (; i < 8 && name[from + i] != '\0'; ++i) key = key << 8 | static_cast<unsigned char>(name[from + i]);
    return key << (8 * (8 - i));
}

struct KeyedName {
    std::uint64_t Key;
    std::uint32_t Offset;
};

// Below this the keys would cost more (a table to allocate) than they save.
constexpr std::size_t kLeastKeyedSort = 64;

}  // namespace

// Delivery names share a long head (the time stamp's first digits), so string
// comparisons spend most of their time on equal bytes. The names are ordered by
// eight bytes from the end of the head that all share, and only names equal
// there are compared whole.
void MaildropSelection::Sort() {
    heap_ = false;
    std::size_t count = kept_.Size();
    GrowableArray<KeyedName> keyed;
    if (count < kLeastKeyedSort || !keyed.Resize(count)) {
        std::sort(kept_.Data(), kept_.Data() + count, NameOrder());
        return;
    }
    const char* first = Name(0);
    std::size_t shared = std::strlen(first);
    for (std::size_t i = 1; i < count && shared > 0; ++i) {
        const char* name = names_.Data() + kept_[i];
        std::size_t same = 0;
        while (same < shared && name[same] == first[same]) ++same;
        shared = same;
    }
    for (std::size_t i = 0; i < count; ++i) keyed[i] = KeyedName{OrderKey(names_.Data() + kept_[i], shared), kept_[i]};
    const char* names = names_.Data();
    std::sort(keyed.Data(), keyed.Data() + count, [names](const KeyedName& a, const KeyedName& b) {
        if (a.Key != b.Key) return a.Key < b.Key;
        return ListsBefore(names + a.Offset, names + b.Offset);
    });
    for (std::size_t i = 0; i < count; ++i) kept_[i] = keyed[i].Offset;
}

void MaildropSelection::LookUpSizes() {
    std::size_t count = kept_.Size();
    // A maildrop too small for a helper is looked up row by row by SizeOf, with no table.
    int helpers = TakeHelpers(HelpersWanted(count));
    if (helpers == 0) return;
    if (!sizes_.Resize(count)) {
        sizes_.Clear();
        GiveBackHelpers(helpers);
        return;
    }
    std::size_t share = (count + static_cast<std::size_t>(helpers)) / (static_cast<std::size_t>(helpers) + 1);
    SizePart parts[kMostHelpersPerLookup];
    PartsLeft left;
    // Part 0 stays on this thread, and so does every part from the first helper
    // that could not start.
    std::size_t kept_here_from = count;
    for (int h = 1; h <= helpers; ++h) {
        std::size_t begin = std::min(share * static_cast<std::size_t>(h), count);
        if (begin == count) break;
        SizePart& part = parts[h - 1];
        part = SizePart{this, begin, std::min(begin + share, count), &left};
        left.AddOne();
        if (platform::StartDetachedThread(RunSizePart, &part) != 0) {
            left.EndOne();
            kept_here_from = begin;
            break;
        }
    }
    LookUpSizeRange(0, std::min(share, count));
    LookUpSizeRange(kept_here_from, count);
    left.AwaitAll();
    GiveBackHelpers(helpers);
}

void MaildropSelection::LookUpSizeRange(std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) sizes_[i] = scan_.EntrySize(Name(static_cast<int>(i)));
}

std::int64_t MaildropSelection::SizeOf(int i) const {
    if (static_cast<std::size_t>(i) < sizes_.Size()) return sizes_[static_cast<std::size_t>(i)];
    return scan_.EntrySize(Name(i));
}
