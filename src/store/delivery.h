// The one writer of arriving mail, for the delivery agent and for LMTP alike.
//
// A message is written into its mailbox as a file without a name where the
// system makes one (Linux's O_TMPFILE), otherwise under a temporary name
// beginning with "..", which no maildrop ever counts; it is flushed to the disk,
// given its final name without replacing anything, and the mailbox directory is
// flushed (shared with concurrent deliveries, see FlushGroup). Only then is it
// delivered. Every failure removes the temporary file.
//
// The final names and their rule: store/delivery_name.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/limits.h"
#include "platform/durable_file.h"
#include "store/flush_group.h"

enum class DeliveryResult {
    Delivered,
    NoSuchMailbox,  // missing, not a directory, a link, or no mailbox name
    TooLarge,       // more message bytes than the bound
    BadSender,      // a sender that cannot go into a Return-Path line
    StoreFailed,    // any failure to write, flush or rename: try again later
};

// A mailbox that can take mail: a mailbox name whose directory exists directly
// under the store root and is reached without a link.
bool IsDeliverableMailbox(const char* store_root, const char* name, std::size_t length);

// A sender that can stand between the brackets of Return-Path: printable bytes
// without blanks or angle brackets (the empty sender of a bounce is one).
bool IsAcceptableSender(const char* sender, std::size_t length);

// An unnamed file made ahead of time in one mailbox, for a writer's next message
// there. Making a file is where a busy file system spends long after many
// removals (ext4 without a journal steps over every recently freed inode of the
// group), so a delivery makes the next one's file while it waits for its
// directory flush anyway. An unused spare leaves nothing behind: it never had a name.
struct SpareFile {
    char Mailbox[limits::kPathSize] = {};  // the directory it was made in
    platform::DurableFile File;
};

class MessageDelivery {
public:
    MessageDelivery() = default;
    ~MessageDelivery();  // an unfinished delivery is abandoned
    MessageDelivery(const MessageDelivery&) = delete;
    MessageDelivery& operator=(const MessageDelivery&) = delete;

    // Opens the temporary file in the mailbox. With a sender (nullptr for none),
    // the message begins with "Return-Path: <SENDER>" and the line end that the
    // message's first line has. Delivered means "ready for the message". A spare
    // made in the same mailbox is taken in place of a new file.
    DeliveryResult Begin(const char* store_root, const char* mailbox, std::size_t mailbox_length, const char* sender,
                         std::size_t sender_length, std::int64_t max_message_bytes, SpareFile* spare = nullptr);
    // Adds message bytes; false once the delivery has failed (Result() says why).
    bool Append(const char* data, std::size_t size);
    // Flushes the file, gives it its final name and joins the next directory flush.
    DeliveryResult Commit();
    // Between Commit and AwaitDurable: when the directory flush this delivery
    // waits for is running already, makes `spare` a file in this mailbox (unless
    // it holds one there). True when it holds one there.
    bool PrepareSpare(SpareFile* spare);
    // Waits for that flush: Delivered once the message and its name are on the disk.
    DeliveryResult AwaitDurable();
    DeliveryResult Finish();
    // Removes whatever the delivery has written so far.
    void Abandon();

    DeliveryResult Result() const { return result_; }
    bool Failed() const { return result_ != DeliveryResult::Delivered; }
    // Bytes of the message as given, and bytes in the file (with the Return-Path line).
    std::int64_t MessageBytes() const { return message_bytes_; }
    std::int64_t StoredBytes() const { return stored_bytes_; }
    const char* FinalName() const { return final_name_; }

private:
    enum class Stage { Idle, Writing, Committed, Done };

    bool CreateTemporaryFile(SpareFile* spare);
    bool HoldsSpareHere(const SpareFile& spare) const;
    void DecideReturnPath(const char* data, std::size_t size);
    void PlaceReturnPath(const char* line_end);
    char* DataArea() { return buffer_.get() + kHeaderRoom; }
    bool WriteThrough(const char* data, std::size_t size);
    bool FlushBuffer();
    // Under the process's naming lock; false when no final name could be given.
    bool GiveFinalName(bool unnamed);
    DeliveryResult Fail(DeliveryResult why);

    static constexpr std::size_t kBufferSize = 65536;
    // Room in front of the buffered bytes for the Return-Path line.
    static constexpr std::size_t kHeaderRoom = limits::kPathSize + 32;

    Stage stage_ = Stage::Idle;
    DeliveryResult result_ = DeliveryResult::StoreFailed;
    platform::DurableFile file_;
    std::unique_ptr<char[]> buffer_;
    std::size_t buffered_ = 0;  // message bytes in the buffer
    std::size_t head_ = 0;      // bytes of the Return-Path line placed in front of them
    std::int64_t message_bytes_ = 0;
    std::int64_t stored_bytes_ = 0;
    std::int64_t max_message_bytes_ = 0;
    bool return_path_pending_ = false;
    char sender_[limits::kPathSize] = {};
    std::size_t sender_length_ = 0;
    char mailbox_path_[limits::kPathSize] = {};
    char temporary_path_[limits::kPathSize] = {};
    char final_path_[limits::kPathSize] = {};
    const char* final_name_ = "";
    FlushGroup::Ticket ticket_;
};
