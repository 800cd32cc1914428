// MessageDelivery: a message written, flushed and renamed into its mailbox.
#include "store/delivery.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "platform/fs.h"
#include "store/delivery_name.h"
#include "store/mailbox_name.h"

namespace {

constexpr char kTemporaryPrefix[] = "..";
// RFC 5321 allows a path of 256 octets.
constexpr std::size_t kMaxSender = 256;
// A name taken already (another process chose the same one) is tried again this often.
constexpr int kNameAttempts = 8;

// Strictly increasing within the process: a second delivery in the same
// microsecond (or after the clock went back) takes the next microsecond.
std::int64_t NextStamp() {
    static std::atomic<std::int64_t> last{0};
    std::int64_t now = platform::NowMicroseconds();
    std::int64_t previous = last.load();
    for (;;) {
        // With last at 1000, a clock reading of 1000 gives 1001, and a later reading of 990 gives
        // 1002. When another thread wins the exchange, previous is reloaded with its value and the
        // choice is made again.
        std::int64_t next = now > previous ? now : previous + 1;
        if (last.compare_exchange_weak(previous, next)) return next;
    }
}

std::uint64_t NextCounter() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

// Room left for a name in a directory path of 259 characters at most.
std::size_t RoomForName(const char* directory) {
    std::size_t used = std::strlen(directory) + 1;
    // Gives 0 for a directory that is already too long, as the unsigned subtraction would wrap to
    // a huge number.
    return used < limits::kMaxPath ? limits::kMaxPath - used : 0;
}

// Choosing the final name and renaming happen one delivery at a time in a process,
// so that its names appear in the mailbox in the order they sort.
std::mutex& NamingLock() {
    // Never deleted, so the mutex is still there for a thread that delivers while static objects
    // are being destroyed.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

}  // namespace

bool IsDeliverableMailbox(const char* store_root, const char* name, std::size_t length) {
    char path[limits::kPathSize];
    return FormMailboxPath(path, store_root, name, length) && platform::IsDirectoryNotLink(path);
}

bool IsAcceptableSender(const char* sender, std::size_t length) {
    if (length > kMaxSender) return false;
    for (std::size_t i = 0; i < length; ++i) {
        // Unsigned, so that bytes from 0x80 up pass; as negative chars they would count as below
        // the blank. Refusing control bytes keeps a line break in the sender from starting another
        // header line.
        auto c = static_cast<unsigned char>(sender[i]);
        if (c <= ' ' || c == 0x7F || c == '<' || c == '>') return false;
    }
    return true;
}

MessageDelivery::~MessageDelivery() {
    // FlushGroup was given the address of ticket_, so a committed delivery is waited for before
    // the object goes away.
    if (stage_ == Stage::Committed) AwaitDurable();
    Abandon();
}

DeliveryResult MessageDelivery::Begin(const char* store_root, const char* mailbox, std::size_t mailbox_length,
                                      const char* sender, std::size_t sender_length, std::int64_t max_message_bytes,
                                      SpareFile* spare) {
    if (stage_ == Stage::Committed) AwaitDurable();
    Abandon();
    result_ = DeliveryResult::Delivered;
    message_bytes_ = 0;
    stored_bytes_ = 0;
    buffered_ = 0;
    head_ = 0;
    max_message_bytes_ = max_message_bytes;
    final_name_ = "";
    if (!FormMailboxPath(mailbox_path_, store_root, mailbox, mailbox_length) ||
        !platform::IsDirectoryNotLink(mailbox_path_))
        return Fail(DeliveryResult::NoSuchMailbox);
    return_path_pending_ = sender != nullptr;
    if (sender != nullptr) {
        if (!IsAcceptableSender(sender, sender_length)) return Fail(DeliveryResult::BadSender);
        std::memcpy(sender_, sender, sender_length);
        sender_length_ = sender_length;
    }
    // Without the memory this message is refused for now (the sender retries), not the process ended.
    if (!buffer_) buffer_.reset(new (std::nothrow) char[kHeaderRoom + kBufferSize]);
    if (!buffer_ || !CreateTemporaryFile(spare)) return Fail(DeliveryResult::StoreFailed);
    stage_ = Stage::Writing;
    return result_;
}

// Without a name first where the system allows it: nothing to sweep if the
// process dies, and no wait behind other creations in a busy mailbox.
bool MessageDelivery::CreateTemporaryFile(SpareFile* spare) {
    temporary_path_[0] = '\0';
    if (spare != nullptr && HoldsSpareHere(*spare)) {
        file_ = std::move(spare->File);
        return true;
    }
    if (file_.CreateUnnamed(mailbox_path_)) return true;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        char name[limits::kPathSize];
        std::memcpy(name, kTemporaryPrefix, 2);
        if (!FormDeliveryName(name + 2, sizeof name - 2, RoomForName(mailbox_path_) - 2, NextStamp(),
                              platform::ProcessId(), NextCounter(), DeliveryHostName()) ||
            !JoinPath(temporary_path_, mailbox_path_, name))
            return false;
        if (file_.Create(temporary_path_)) return true;
    }
    temporary_path_[0] = '\0';
    return false;
}

bool MessageDelivery::Append(const char* data, std::size_t size) {
    if (stage_ != Stage::Writing) return false;
    if (size == 0) return true;
    message_bytes_ += static_cast<std::int64_t>(size);
    // The bound covers the bytes as given, without the Return-Path line. With a bound of 1000 and
    // 990 bytes taken, 10 more pass and 11 are refused.
    if (message_bytes_ > max_message_bytes_) {
        Fail(DeliveryResult::TooLarge);
        return false;
    }
    // Must come before WriteThrough, which may flush the buffer and changes the last buffered byte
    // that DecideReturnPath looks at.
    if (return_path_pending_) DecideReturnPath(data, size);
    if (WriteThrough(data, size)) return true;
    Fail(DeliveryResult::StoreFailed);
    return false;
}

// The Return-Path line ends as the message's first line does, so it is placed
// once the first line feed arrives (or when the bytes must go to the file).
void MessageDelivery::DecideReturnPath(const char* data, std::size_t size) {
    const void* found = std::memchr(data, '\n', size);
    if (found == nullptr) return;
    const char* feed = static_cast<const char*>(found);
    // A CR LF pair may be split between two calls, so the CR can be the last byte buffered. While
    // the line is pending nothing has been flushed, so an empty buffer means that the message
    // begins with this line feed.
    char before = feed > data ? feed[-1] : (buffered_ > 0 ? DataArea()[buffered_ - 1] : '\0');
    PlaceReturnPath(before == '\r' ? "\r\n" : "\n");
}

void MessageDelivery::PlaceReturnPath(const char* line_end) {
    return_path_pending_ = false;
    char line[kHeaderRoom];
    int length =
        std::snprintf(line, sizeof line, "Return-Path: <%.*s>%s", static_cast<int>(sender_length_), sender_, line_end);
    if (length <= 0) return;
    head_ = static_cast<std::size_t>(length);
    // The line is placed to end right where the buffered bytes begin, so they need not be moved
    // and one write covers both.
    std::memcpy(DataArea() - head_, line, head_);
    stored_bytes_ += length;
}

bool MessageDelivery::WriteThrough(const char* data, std::size_t size) {
    stored_bytes_ += static_cast<std::int64_t>(size);
    // A first block of 65536 bytes just fits and stays in the buffer. A second one of that size
    // flushes the first and goes straight to the file, while a smaller one is buffered after the
    // flush.
    if (buffered_ + size > kBufferSize) {
        if (!FlushBuffer()) return false;
        if (size >= kBufferSize) return file_.WriteAll(data, size);
    }
    std::memcpy(DataArea() + buffered_, data, size);
    buffered_ += size;
    return true;
}

bool MessageDelivery::FlushBuffer() {
    // Reached with the line pending when no line feed came before the buffer had to be written, or
    // when the message ended without one, even an empty message. CR LF is used then.
    if (return_path_pending_) PlaceReturnPath("\r\n");
    if (head_ + buffered_ == 0) return true;
    bool written = file_.WriteAll(DataArea() - head_, head_ + buffered_);
    head_ = 0;
    buffered_ = 0;
    return written;
}

DeliveryResult MessageDelivery::Commit() {
    if (stage_ != Stage::Writing) return result_;
    if (!FlushBuffer() || !file_.FlushToDisk()) return Fail(DeliveryResult::StoreFailed);
    // A named temporary file is closed before its rename; an unnamed one is named
    // through its open descriptor.
    bool unnamed = temporary_path_[0] == '\0';
    if (!unnamed && !file_.Close()) return Fail(DeliveryResult::StoreFailed);
    if (!GiveFinalName(unnamed)) return Fail(DeliveryResult::StoreFailed);
    if (!file_.Close()) {
        platform::RemoveFile(final_path_);  // named, but not known to be whole
        return Fail(DeliveryResult::StoreFailed);
    }
    temporary_path_[0] = '\0';
    stage_ = Stage::Committed;
    FlushGroup::Instance().Enroll(&ticket_, mailbox_path_);
    return result_;
}

bool MessageDelivery::GiveFinalName(bool unnamed) {
    std::lock_guard<std::mutex> hold(NamingLock());
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        char name[limits::kPathSize];
        if (!FormDeliveryName(name, sizeof name, RoomForName(mailbox_path_), NextStamp(), platform::ProcessId(),
                              NextCounter(), DeliveryHostName()) ||
            !JoinPath(final_path_, mailbox_path_, name))
            return false;
        platform::RenameOutcome outcome =
            unnamed ? file_.NameAs(final_path_) : platform::RenameWithoutReplacing(temporary_path_, final_path_);
        if (outcome == platform::RenameOutcome::Renamed) {
            final_name_ = final_path_ + std::strlen(mailbox_path_) + 1;
            return true;
        }
        if (outcome == platform::RenameOutcome::Failed) break;
    }
    final_path_[0] = '\0';
    return false;
}

bool MessageDelivery::HoldsSpareHere(const SpareFile& spare) const {
    return spare.File.IsOpen() && std::strcmp(spare.Mailbox, mailbox_path_) == 0;
}

// Only while the flush runs: a delivery that would start the flush itself must
// not hold it back (nor the others that wait for it) by making a file first.
bool MessageDelivery::PrepareSpare(SpareFile* spare) {
    if (stage_ != Stage::Committed) return false;
    if (HoldsSpareHere(*spare)) return true;
    if (!FlushGroup::Instance().FlushRunning(ticket_) || !spare->File.CreateUnnamed(mailbox_path_)) return false;
    std::memcpy(spare->Mailbox, mailbox_path_, sizeof spare->Mailbox);
    return true;
}

DeliveryResult MessageDelivery::AwaitDurable() {
    if (stage_ != Stage::Committed) return result_;
    // Set before the wait, so the ticket is awaited once and a second call gives the stored
    // result.
    stage_ = Stage::Done;
    if (FlushGroup::Instance().Await(&ticket_)) return result_;
    // Not known to be on the disk: the sender will try again, so this copy must go.
    platform::RemoveFile(final_path_);
    final_name_ = "";
    result_ = DeliveryResult::StoreFailed;
    return result_;
}

DeliveryResult MessageDelivery::Finish() {
    // The result can be ignored: after a failed Commit the stage is Idle, and AwaitDurable returns
    // the recorded reason.
    Commit();
    return AwaitDurable();
}

void MessageDelivery::Abandon() {
    // A delivery that failed earlier is Idle and keeps its reason, such as TooLarge. A committed
    // one is left alone here, which is why the destructor and Begin call AwaitDurable first.
    if (stage_ == Stage::Writing) Fail(DeliveryResult::StoreFailed);
    else if (stage_ == Stage::Done) stage_ = Stage::Idle;
}

DeliveryResult MessageDelivery::Fail(DeliveryResult why) {
    // Only in the Writing stage is there a temporary file to close and remove; failures inside
    // Begin come before that stage.
    if (stage_ == Stage::Writing) {
        file_.Close();
        if (temporary_path_[0] != '\0') platform::RemoveFile(temporary_path_);
        temporary_path_[0] = '\0';
    }
    stage_ = Stage::Idle;
    result_ = why;
    return why;
}
