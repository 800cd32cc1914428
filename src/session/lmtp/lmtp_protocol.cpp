// LmtpProtocol: line reading, the commands, and the message stream.
#include "session/lmtp/lmtp_protocol.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/decimal.h"
#include "base/letter_case.h"
#include "base/white_space.h"
#include "metrics/metrics.h"

namespace {

constexpr const char* kCannotTakeNow = "452 4.3.1 Mailbox cannot take the message now\r\n";

const char* SkipBlanks(const char* at, const char* end) {
    while (at < end && IsBlank(*at)) ++at;
    return at;
}

// "<path>" after optional blanks: the text between the brackets, and where the
// parameters begin. False when there are no brackets.
bool TakePath(const char* at, const char* end, std::string_view* path, const char** rest) {
    at = SkipBlanks(at, end);
    if (at == end || *at != '<') return false;
    const void* close = std::memchr(at + 1, '>', static_cast<std::size_t>(end - at - 1));
    if (close == nullptr) return false;
    const char* closing = static_cast<const char*>(close);
    *path = std::string_view(at + 1, static_cast<std::size_t>(closing - at - 1));
    *rest = closing + 1;
    return true;
}

// One "KEYWORD[=VALUE]" after another, separated by blanks.
class Parameters {
public:
    Parameters(const char* at, const char* end) : at_(at), end_(end) {}
    bool Next(std::string_view* keyword, std::string_view* value) {
        at_ = SkipBlanks(at_, end_);
        if (at_ == end_) return false;
        const char* word = at_;
        while (at_ < end_ && !IsBlank(*at_)) ++at_;
        std::string_view whole(word, static_cast<std::size_t>(at_ - word));
        std::size_t equals = whole.find('=');
        *keyword = whole.substr(0, equals);
        *value = equals == std::string_view::npos ? std::string_view() : whole.substr(equals + 1);
        return true;
    }

private:
    const char* at_;
    const char* end_;
};

bool SameNoCase(std::string_view a, const char* b) {
    return a.size() == std::strlen(b) && StartsWithNoCase(a.data(), a.size(), b);
}

// A decimal count of at most 18 digits; false for anything else.
bool ParseCount(std::string_view text, std::int64_t* value) {
    std::uint64_t number = 0;
    if (!ParseDecimalDigits(text, 18, &number)) return false;
    *value = static_cast<std::int64_t>(number);
    return true;
}

// The mailbox a recipient names: the local part (after any source route, before
// the last "@"), without a "+detail". Empty when it is no plain mailbox name.
std::string_view MailboxOf(std::string_view path) {
    if (!path.empty() && path[0] == '@') {
        std::size_t colon = path.find(':');
        path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    }
    std::size_t at = path.rfind('@');
    std::string_view local = at == std::string_view::npos ? path : path.substr(0, at);
    local = local.substr(0, local.find('+'));
    for (char c : local) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte >= 0x7F || c == '"') return std::string_view();
    }
    return local;
}

}  // namespace

LmtpProtocol::LmtpProtocol(const LmtpSettings& settings) : settings_(settings), line_{} {}

void LmtpProtocol::Greet() {
    Reply("220 ");
    output_ += settings_.HostName;
    output_ += " LMTP server ready\r\n";
}

void LmtpProtocol::Reply(const char* text) { output_ += text; }

void LmtpProtocol::Receive(const char* data, std::size_t size) {
    while (size > 0 && state_ != State::Closed) {
        std::size_t taken = state_ == State::Data ? TakeDataBytes(data, size) : TakeCommandBytes(data, size);
        data += taken;
        size -= taken;
    }
}

void LmtpProtocol::ConnectionLost() {
    ResetTransaction();
    state_ = State::Closed;
}

// Gathers one command line; a line too long for the buffer is read to its end
// and refused as a whole. A bare line feed ends a line as CR LF does.
std::size_t LmtpProtocol::TakeCommandBytes(const char* data, std::size_t size) {
    const void* feed = std::memchr(data, '\n', size);
    std::size_t run = feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - data) : size;
    std::size_t room = sizeof line_ - line_length_;
    if (run > room) line_too_long_ = true;
    std::size_t kept = run < room ? run : room;
    std::memcpy(line_ + line_length_, data, kept);
    line_length_ += kept;
    if (feed == nullptr) return size;
    ProcessLine();
    return run + 1;
}

void LmtpProtocol::ProcessLine() {
    std::size_t length = line_length_;
    bool too_long = line_too_long_;
    line_length_ = 0;
    line_too_long_ = false;
    if (too_long) return Reply("500 5.5.2 Line too long\r\n");
    if (length > 0 && line_[length - 1] == '\r') --length;
    Dispatch(line_, length);
}

void LmtpProtocol::Dispatch(const char* line, std::size_t length) {
    std::size_t word = 0;
    while (word < length && !IsBlank(line[word])) ++word;
    const char* argument = line + word;
    std::size_t argument_length = length - word;
    std::string_view command(line, word);
    if (SameNoCase(command, "LHLO")) return HandleLhlo(argument, argument_length);
    if (SameNoCase(command, "MAIL")) return HandleMail(argument, argument_length);
    if (SameNoCase(command, "RCPT")) return HandleRcpt(argument, argument_length);
    if (SameNoCase(command, "DATA"))
        return HandleData(SkipBlanks(argument, argument + argument_length) == argument + argument_length ? 0 : 1);
    if (SameNoCase(command, "RSET")) return HandleRset();
    if (SameNoCase(command, "NOOP")) return Reply("250 2.0.0 OK\r\n");
    if (SameNoCase(command, "QUIT")) return HandleQuit();
    if (SameNoCase(command, "HELO") || SameNoCase(command, "EHLO"))
        return Reply("500 5.5.1 This is LMTP: use LHLO\r\n");
    Reply("500 5.5.2 Command not recognized\r\n");
}

void LmtpProtocol::HandleLhlo(const char* argument, std::size_t length) {
    if (SkipBlanks(argument, argument + length) == argument + length)
        return Reply("501 5.5.4 LHLO needs the client's name\r\n");
    ResetTransaction();
    state_ = State::Ready;
    char size_line[48];
    std::snprintf(size_line, sizeof size_line, "250 SIZE %" PRId64 "\r\n", settings_.MaxMessageBytes);
    Reply("250-");
    output_ += settings_.HostName;
    Reply("\r\n250-PIPELINING\r\n250-ENHANCEDSTATUSCODES\r\n250-8BITMIME\r\n");
    Reply(size_line);
}

void LmtpProtocol::HandleMail(const char* argument, std::size_t length) {
    if (state_ == State::Greeted) return Reply("503 5.5.1 Send LHLO first\r\n");
    if (has_sender_) return Reply("503 5.5.1 Sender already given\r\n");
    const char* end = argument + length;
    const char* at = SkipBlanks(argument, end);
    std::string_view path;
    const char* rest = nullptr;
    if (!StartsWithNoCase(at, static_cast<std::size_t>(end - at), "FROM:") || !TakePath(at + 5, end, &path, &rest))
        return Reply("501 5.5.4 Syntax: MAIL FROM:<address>\r\n");
    if (!IsAcceptableSender(path.data(), path.size())) return Reply("501 5.1.7 Bad sender address\r\n");
    Parameters parameters(rest, end);
    std::string_view keyword, value;
    while (parameters.Next(&keyword, &value)) {
        std::int64_t declared = 0;
        if (SameNoCase(keyword, "SIZE")) {
            if (!ParseCount(value, &declared)) return Reply("501 5.5.4 Bad SIZE value\r\n");
            if (declared > settings_.MaxMessageBytes)
                return Reply("552 5.3.4 Message size exceeds the fixed maximum message size\r\n");
        } else if (!SameNoCase(keyword, "BODY")) {
            return Reply("555 5.5.4 Unsupported parameter\r\n");
        }
    }
    sender_.assign(path.data(), path.size());
    has_sender_ = true;
    state_ = State::Mail;
    Reply("250 2.1.0 Sender OK\r\n");
}

void LmtpProtocol::HandleRcpt(const char* argument, std::size_t length) {
    if (!has_sender_) return Reply("503 5.5.1 Send MAIL first\r\n");
    const char* end = argument + length;
    const char* at = SkipBlanks(argument, end);
    std::string_view path;
    const char* rest = nullptr;
    if (!StartsWithNoCase(at, static_cast<std::size_t>(end - at), "TO:") || !TakePath(at + 3, end, &path, &rest))
        return Reply("501 5.5.4 Syntax: RCPT TO:<address>\r\n");
    std::string_view keyword, value;
    if (Parameters(rest, end).Next(&keyword, &value)) return Reply("555 5.5.4 Unsupported parameter\r\n");
    if (recipients_.size() >= kMaxRecipients) return Reply("452 4.5.3 Too many recipients\r\n");
    std::string_view mailbox = MailboxOf(path);
    if (mailbox.empty() || !IsDeliverableMailbox(settings_.StoreRoot, mailbox.data(), mailbox.size()))
        return Reply("550 5.1.1 No such mailbox\r\n");
    // Without the memory for one more recipient, this one is refused for now; the
    // client retries it later, and the others keep their message.
    try {
        recipients_.push_back(Recipient{std::string(mailbox), nullptr});
    } catch (const std::bad_alloc&) {
        return Reply("452 4.3.1 Out of memory for this recipient\r\n");
    }
    Reply("250 2.1.5 Recipient OK\r\n");
}

void LmtpProtocol::HandleData(std::size_t argument_length) {
    if (argument_length != 0) return Reply("501 5.5.4 DATA takes no argument\r\n");
    if (!has_sender_) return Reply("503 5.5.1 Send MAIL first\r\n");
    if (recipients_.empty()) return Reply("503 5.5.1 No valid recipients\r\n");
    // A recipient whose writer cannot be had gets the message refused for now
    // (452 after its end), as one whose store cannot take it.
    for (Recipient& recipient : recipients_) {
        recipient.Delivery.reset(new (std::nothrow) MessageDelivery);
        if (!recipient.Delivery) continue;
        recipient.Delivery->Begin(settings_.StoreRoot, recipient.Mailbox.data(), recipient.Mailbox.size(),
                                  sender_.data(), sender_.size(), settings_.MaxMessageBytes, &spare_);
    }
    state_ = State::Data;
    data_.Start();
    Reply("354 Send the message; end it with a line holding only \".\"\r\n");
}

void LmtpProtocol::HandleRset() {
    ResetTransaction();
    if (state_ != State::Greeted) state_ = State::Ready;
    Reply("250 2.0.0 OK\r\n");
}

void LmtpProtocol::HandleQuit() {
    ResetTransaction();
    Reply("221 2.0.0 ");
    output_ += settings_.HostName;
    Reply(" closing connection\r\n");
    state_ = State::Closed;
}

// Message bytes up to and including the end line, un-dot-stuffed, go to every
// recipient's writer; the end line ends the message.
std::size_t LmtpProtocol::TakeDataBytes(const char* data, std::size_t size) {
    std::size_t taken = 0;
    while (taken < size) {
        DotUnstuffing::Piece piece = data_.Next(data + taken, size - taken);
        taken += piece.Taken;
        if (piece.Length > 0) AppendMessageBytes(piece.Bytes, piece.Length);
        if (piece.EndOfData) {
            EndOfData();
            break;
        }
    }
    return taken;
}

void LmtpProtocol::AppendMessageBytes(const char* data, std::size_t size) {
    for (Recipient& recipient : recipients_) {
        if (recipient.Delivery && !recipient.Delivery->Failed()) recipient.Delivery->Append(data, size);
    }
}

// Every message is renamed into place first and the flushes are awaited after,
// so that all recipients of one message share one round of directory flushes.
void LmtpProtocol::EndOfData() {
    for (Recipient& recipient : recipients_) {
        if (recipient.Delivery) recipient.Delivery->Commit();
    }
    PrepareSpare();
    for (Recipient& recipient : recipients_) {
        if (recipient.Delivery) recipient.Delivery->AwaitDurable();
        ReplyForRecipient(recipient);
    }
    ResetTransaction();
    state_ = State::Ready;
}

// One spare for the session: a client that sends into one mailbox after another
// gets its next file made while the flush of this one runs.
void LmtpProtocol::PrepareSpare() {
    for (Recipient& recipient : recipients_) {
        if (recipient.Delivery && recipient.Delivery->PrepareSpare(&spare_)) return;
    }
}

// The metrics count each recipient's reply by its class, as the client saw it.
void LmtpProtocol::ReplyForRecipient(const Recipient& recipient) {
    std::size_t start = output_.size();
    WriteRecipientReply(recipient);
    char code = start < output_.size() ? output_[start] : '4';
    metrics::CountDelivery(code == '2'   ? metrics::DeliveryResult::Delivered
                           : code == '5' ? metrics::DeliveryResult::Permanent
                                         : metrics::DeliveryResult::Temporary,
                           code == '2' ? recipient.Delivery->StoredBytes() : 0);
}

void LmtpProtocol::WriteRecipientReply(const Recipient& recipient) {
    if (!recipient.Delivery) return Reply(kCannotTakeNow);
    switch (recipient.Delivery->Result()) {
        case DeliveryResult::Delivered:
            notes_.push_back(LmtpDeliveryNote{recipient.Mailbox, recipient.Delivery->StoredBytes(), sender_});
            Reply("250 2.0.0 Delivered to ");
            output_ += recipient.Mailbox;
            return Reply("\r\n");
        case DeliveryResult::NoSuchMailbox: return Reply("550 5.1.1 No such mailbox\r\n");
        case DeliveryResult::TooLarge: return Reply("552 5.3.4 Message too big for this mailbox\r\n");
        case DeliveryResult::BadSender:
        case DeliveryResult::StoreFailed: break;
    }
    Reply(kCannotTakeNow);
}

void LmtpProtocol::ResetTransaction() {
    recipients_.clear();  // an unfinished delivery removes its temporary file
    sender_.clear();
    has_sender_ = false;
}
