// POP3 as a protocol engine without any network: one received line in, the reply
// out, and what the connection does next. The engine holds the dialogue's state
// (the maildrop, the mailbox lock, the message being sent, the failed logins);
// the session that drives it owns the socket, TLS, the transcript and the echo.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/limits.h"
#include "base/server_config.h"
#include "platform/net.h"
#include "session/detailed_log.h"
#include "session/limit_key.h"
#include "session/pop3/message_reader.h"
#include "session/pop3/session_state.h"
#include "store/credentials.h"
#include "store/mailbox_locks.h"
#include "store/maildrop_identities.h"

// What the session knows of its connection and the engine needs: whether
// plaintext logins may pass, and whom the console lines and the login delays name.
struct Pop3Link {
    bool Tls = false;       // the connection runs TLS (POP3S, or after STLS)
    bool Loopback = false;  // the client is this machine itself, not behind a balancer
    platform::NetAddress Peer;
    LimitKey Key;
};

// What the session does once the reply is sent.
enum class Pop3Next : std::uint8_t {
    Receive,   // waits for the client's next line
    Continue,  // a multi-line reply runs: its next piece comes without a line read
    StartTls,  // STLS was answered: the handshake comes next
    Close,     // too many failed logins: the connection ends
    Quit,      // QUIT was answered (the update done): the session ends as QUIT ends it
};

// A command's message-number argument: the text as given and the number it names.
struct MessageArgument {
    char Text[limits::kArgumentSize];
    std::size_t Length;
    int Number;
};

// Where a running retrieval writes its pieces when they go out in bulk.
class PieceSink {
public:
    // Room for one more piece of at most Pop3Protocol::kMaxPieceLength bytes, or
    // nullptr when the output cannot go on (the retrieval then stops where it is).
    virtual char* PieceRoom() = 0;
    // The piece just written into that room.
    virtual void PieceWritten(const char* piece, std::size_t length) = 0;

protected:
    ~PieceSink() = default;
};

class Pop3Protocol {
public:
    // A piece of a retrieved message: a dot, 127 bytes of its line, CR LF.
    static constexpr std::size_t kMaxPieceLength = limits::kMaxLine + 3;

    explicit Pop3Protocol(const ServerConfig& config) : Config(config) {}
    Pop3Protocol(const Pop3Protocol&) = delete;
    Pop3Protocol& operator=(const Pop3Protocol&) = delete;

    // The greeting as the reply.
    void Greet();
    // Answers one received line (its line end included, NUL bytes possible).
    Pop3Next Answer(const char* line, std::size_t length, const Pop3Link& link);
    // The next piece of a running multi-line reply (after Pop3Next::Continue).
    Pop3Next Continue();
    // The pieces of a running retrieval, one after another into the sink, until
    // the text has ended or the sink has no room; the reply stays empty.
    Pop3Next ContinueRetrievalInto(PieceSink& sink);
    bool RetrievalRunning() const { return Step == Transfer::Retrieving; }

    // The reply to send; it may hold NUL bytes.
    const char* Reply() const { return ReplyBuffer; }
    std::size_t ReplyLength() const { return ReplyLengthValue; }
    // How long the reply is to wait (a failed login's delay); taken once.
    std::int64_t TakeReplyDelayMs();

    bool MultiLineReplyRunning() const;
    const SessionState& State() const { return StateValue; }
    // The name USER gave, accepted or not (empty before any USER).
    const char* UserName() const { return UserNameText; }
    std::size_t UserNameLength() const { return UserNameSize; }
    const SessionTally& Tally() const { return TallyValue; }
    // The next line answers an AUTH challenge: it is never recorded as it came.
    bool AwaitingSaslResponse() const { return SaslStep != SaslWait::None; }
    // Gives the mailbox taken at PASS free; any later call does nothing.
    void FreeMailbox() { MailboxLock.Release(); }
    bool HoldsMailbox() const { return MailboxLock.Held(); }

private:
    // What the engine is in the middle of: only Idle answers a line.
    enum class Transfer : std::uint8_t {
        Idle,
        Listing,  // one line of a LIST or UIDL listing per piece
        Retrieving,
        Closing,  // QUIT was answered
    };
    // A row of a listing: LIST's size line or UIDL's unique-id line of one message.
    using ListingLine = void (Pop3Protocol::*)(int number);
    // The AUTH exchange under way: the line the engine waits for.
    enum class SaslWait : std::uint8_t {
        None,
        PlainMessage,   // PLAIN's authzid NUL authcid NUL password
        LoginName,      // LOGIN's answer to "Username:"
        LoginPassword,  // LOGIN's answer to "Password:"
        LongLine,       // the rest of a line past the line limit, refused once it ends
    };
    struct CommandRow;
    static const CommandRow kAuthorizationCommands[];
    static const CommandRow kTransactionCommands[];
    static const CommandRow* FindCommand(const CommandRow* rows, const char* line, std::size_t length);

    Pop3Next NextAfterReply();
    void DispatchCommand();
    void ClearReply();
    void SetReply(const char* text);
    void AppendReply(const char* data, std::size_t length);
    void AppendReply(const char* text);
    void AppendNumber(std::int64_t value);

    void HandleUser();
    void HandlePass();
    void HandleQuit();
    void HandleCapa();
    void HandleStls();
    bool PlaintextLoginForbidden() const;
    void RefusePlaintextLogin();
    void ReplyAboutUser(const char* before, const char* after);
    void RefuseUnverified(const Verification& check);
    void RefuseLogin(const char* reply = "-ERR invalid password\r\n", LoginFailure why = LoginFailure::WrongPassword);
    void LogInWithPassword(const char* given, std::size_t given_length);

    void HandleAuth();
    static SaslWait FirstSaslStep(std::string_view mechanism);
    void AnswerSaslLine();
    void AnswerSaslResponse(SaslWait step, const char* response, std::size_t length);
    void AnswerPlainMessage(const char* response, std::size_t length);
    void AnswerLoginName(const char* response, std::size_t length);
    void AnswerLoginPassword(const char* response, std::size_t length);
    void LogInAsSaslUser(const char* password, std::size_t length);
    void ListSaslMechanisms();
    void AwaitSasl(SaslWait step, const char* challenge);
    void RefuseLongSaslLine();
    void ReplyPasswordUnreadable(int error);
    void LoginFailed(LoginFailure why) const;

    void HandleStat();
    void HandleList();
    void HandleRetr();
    void HandleTop();
    void HandleDele();
    void HandleNoop();
    void HandleLast();
    void HandleRset();
    void HandleUidl();
    bool HasMessageArgument() const;
    void HandleListing(ListingLine line, bool label_as_given, const char* heading);
    void ListingStep();
    void RetrievingStep();
    void CountOctetsSince(std::int64_t before) const;
    std::size_t NextRetrievalPiece(char* out);
    void ReplyNoSuchMessage();
    void AppendMessageCounts();
    void AppendSizeLine(int number);
    bool OpenMessage(int number, std::int64_t body_lines, const char* given, std::size_t length);
    bool ReplyNoLongerAvailable(const char* given, std::size_t length);  // false, with that reply
    void AppendUniqueIdLine(int number);
    bool TakeMessageNumber(MessageArgument* argument, std::size_t* number_end = nullptr);
    void RaiseLastAccessed(int number);

    ServerConfig Config;  // the settings, and the maildrop once logged in
    char ReplyBuffer[limits::kReplySize] = {};
    std::size_t ReplyLengthValue = 0;
    // The line being answered and the connection it came on, during Answer only.
    const char* Line = nullptr;
    std::size_t LineLength = 0;
    const Pop3Link* Link = nullptr;

    SessionState StateValue;
    Transfer Step = Transfer::Idle;
    bool CloseAfterReply = false;  // too many failed logins
    bool TlsRequested = false;     // STLS was answered
    char UserNameText[limits::kUserNameSize] = {};
    std::size_t UserNameSize = 0;
    char StoredPassword[limits::kPasswordSize] = {};
    bool UserAccepted = false;
    SaslWait SaslStep = SaslWait::None;
    int FailedLogins = 0;
    metrics::LoginMethod Method = metrics::LoginMethod::User;  // of the login under way
    std::int64_t ReplyDelayMs = 0;
    MailboxHold MailboxLock;
    MessageReader MessageFile;
    MaildropIdentities ListedFiles;       // which file each message is, where the store may serve stale ones
    ListingLine ListingLineOf = nullptr;  // the line each piece of a running listing writes
    // For the summary line of detailed_log.
    SessionTally TallyValue;
    bool CountingRetrieval = false;    // the running retrieval is a RETR's, not a TOP's
    std::int64_t RetrievalOctets = 0;  // of the running retrieval, so far
};
