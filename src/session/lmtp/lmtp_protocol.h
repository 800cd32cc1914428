// LMTP (RFC 2033) as a protocol engine without any network: received bytes in,
// replies out. A message is streamed, dot-unstuffed, into one store writer per
// accepted recipient as its bytes arrive, so memory stays the same whatever its
// size; after its end every accepted recipient gets a reply of its own, and only
// once its message and directory entry are on the disk.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/limits.h"
#include "session/lmtp/dot_unstuffing.h"
#include "store/delivery.h"

struct LmtpSettings {
    char HostName[limits::kDomainNameSize] = {};  // in the greeting and the LHLO reply
    char StoreRoot[limits::kPathSize] = {};       // the directory that holds the mailboxes
    std::int64_t MaxMessageBytes = 104857600;     // announced as SIZE and enforced
};

// One message put into one mailbox, for the console line.
struct LmtpDeliveryNote {
    std::string Mailbox;
    std::int64_t Size = 0;
    std::string Sender;
};

class LmtpProtocol {
public:
    // Recipients of one transaction: RFC 5321's minimum, and a bound on open files.
    static constexpr std::size_t kMaxRecipients = 100;
    // A command line longer than this is answered with an error as a whole.
    static constexpr std::size_t kMaxCommandLine = 2048;

    explicit LmtpProtocol(const LmtpSettings& settings);

    // Puts the greeting into the output.
    void Greet();
    // Takes received bytes: every complete command is answered, message bytes go
    // to the store. Bytes after QUIT are ignored.
    void Receive(const char* data, std::size_t size);
    // The connection ended: a message not complete yet is not delivered anywhere.
    void ConnectionLost();

    // Replies waiting to be sent.
    const std::string& Output() const { return output_; }
    void ClearOutput() { output_.clear(); }
    // QUIT was answered: send the output, then close.
    bool Closed() const { return state_ == State::Closed; }
    bool InData() const { return state_ == State::Data; }
    // Messages delivered since the notes were last cleared.
    std::vector<LmtpDeliveryNote>& Notes() { return notes_; }

private:
    enum class State { Greeted, Ready, Mail, Data, Closed };

    struct Recipient {
        std::string Mailbox;
        std::unique_ptr<MessageDelivery> Delivery;
    };

    std::size_t TakeCommandBytes(const char* data, std::size_t size);
    std::size_t TakeDataBytes(const char* data, std::size_t size);
    void ProcessLine();
    void Dispatch(const char* line, std::size_t length);
    void HandleLhlo(const char* argument, std::size_t length);
    void HandleMail(const char* argument, std::size_t length);
    void HandleRcpt(const char* argument, std::size_t length);
    void HandleData(std::size_t argument_length);
    void HandleRset();
    void HandleQuit();
    void AppendMessageBytes(const char* data, std::size_t size);
    void EndOfData();
    void PrepareSpare();
    void ReplyForRecipient(const Recipient& recipient);
    void WriteRecipientReply(const Recipient& recipient);
    void ResetTransaction();
    void Reply(const char* text);

    LmtpSettings settings_;
    State state_ = State::Greeted;
    DotUnstuffing data_;  // the message bytes after DATA
    char line_[kMaxCommandLine];
    std::size_t line_length_ = 0;
    bool line_too_long_ = false;
    bool has_sender_ = false;
    std::string sender_;
    std::vector<Recipient> recipients_;
    std::string output_;
    std::vector<LmtpDeliveryNote> notes_;
    SpareFile spare_;  // for the next message into the last busy mailbox
};
