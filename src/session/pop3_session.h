// One POP3 connection: the session object that its thread owns, the
// read-process-send loop, the line transport, the console echo and the transcript.
#pragma once
#include <cstddef>
#include <cstdint>

#include <optional>

#include "platform/net.h"
#include "platform/tls.h"
#include "session/connection_limits.h"
#include "session/detailed_log.h"
#include "session/limit_key.h"
#include "session/transcript.h"
#include "session/line_splitter.h"
#include "session/message_reader.h"
#include "session/output_gather.h"
#include "session/session_state.h"
#include "store/credentials.h"
#include "store/mailbox_locks.h"
#include "base/server_config.h"
#include "base/settings.h"

// What the loop does in the next turn: only Idle receives a line.
enum class TransferStep : std::int32_t {
    Idle = 0,
    Listing = 1,  // one line of a LIST or UIDL listing per turn
    Retrieving = 2,
    Closing = 3,
};

// A command's message-number argument: the text as given and the number it names.
struct MessageArgument {
    char Text[limits::kArgumentSize];
    std::size_t Length;
    int Number;
};

class Pop3Session {
public:
    // Built by the accept loop with the connection, a copy of its settings and the
    // client's address, which the limits and delays count it by.
    Pop3Session(platform::Socket socket, const ServerConfig& config, const platform::NetAddress& peer = {});
    ~Pop3Session() = default;
    Pop3Session(const Pop3Session&) = delete;
    Pop3Session& operator=(const Pop3Session&) = delete;

    // Runs the whole session on the calling thread, from the greeting to the close.
    void Run();
    // For the thread that ran it, when std::bad_alloc came out of its work: the
    // session ends alone, with "-ERR [SYS/TEMP] out of memory" where it can go.
    void EndOutOfMemory();
    // The session holds one of the places the connection limits count, until it
    // ends: in the scope admitted, and later its client's (SetPeer) too.
    void HoldPlace(LimitScope scope = LimitScope::Both);
    void HoldClientPlace();
    // POP3S: TLS from the first byte, before the greeting.
    void UseImplicitTls() { ImplicitTls = true; }
    bool UsesImplicitTls() const { return ImplicitTls; }
    // Before Run, after a PROXY header: the real client.
    void SetPeer(const platform::NetAddress& peer);
    const platform::NetAddress& Peer() const { return PeerAddress; }
    // The running settings when the session was made: its thread pins them for its life.
    const SettingsSnapshot& SessionSettings() const { return HeldSettings; }
    // False when memory ran out while the session was made: it must not run.
    bool IsComplete() const { return Transcript.HasBuffer(); }

    // One step of the command processor: 0 sends LineBuffer, 1 ends the session.
    int ProcessStep();

    // The reply (or the received line); it may hold NUL bytes.
    char LineBuffer[limits::kReplySize];
    platform::Socket Socket;
    TransferStep Transfer = TransferStep::Idle;
    std::int32_t QuitPhase = 0;
    ServerConfig Config;
    SessionTranscript Transcript;
    char UserName[limits::kUserNameSize] = {};
    char StoredPassword[limits::kPasswordSize] = {};
    bool HoldsMailbox = false;  // MailboxLock holds the mailbox of UserName
    bool UserAccepted = false;
    MessageReader MessageFile;
    SessionState State;

private:
    // A row of a listing: LIST's size line or UIDL's unique-id line of one message.
    using ListingLine = void (Pop3Session::*)(int number);
    struct CommandRow;
    static const CommandRow kAuthorizationCommands[];
    static const CommandRow kTransactionCommands[];
    static const CommandRow* FindCommand(const CommandRow* rows, const char* line, std::size_t length);

    // Transport.
    int SendGreeting();
    int ReceiveLine();
    int SendReply();
    int CloseConnection();
    void ClearLine();
    void SetReply(const char* text);
    void AppendReply(const char* data, std::size_t length);
    void AppendReply(const char* text);
    void AppendNumber(std::int64_t value);

    // Command handlers, each writing its reply with SetReply/AppendReply.
    void DispatchCommand();
    void HandleUser();
    void HandlePass();
    void HandleQuit();
    void HandleCapa();
    void HandleStls();
    bool PlaintextLoginForbidden() const;
    void RefusePlaintextLogin();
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
    void ReplyAboutUser(const char* before, const char* after);
    void RefuseUnverified(const Verification& check);
    void RefuseLogin();
    void ReplyPasswordUnreadable(int error);
    void LoginFailed(LoginFailure why) const;
    void ReplyNoSuchMessage();
    void AppendMessageCounts();
    void AppendSizeLine(int number);
    bool OpenMessage(int number, std::int64_t body_lines, const char* given, std::size_t length);
    void AppendUniqueIdLine(int number);
    bool TakeMessageNumber(MessageArgument* argument, std::size_t* number_end = nullptr);
    void RaiseLastAccessed(int number);

    void EndSession(bool by_quit);
    void TellOutOfMemory(bool reply);
    void FreeMailbox();
    bool ShutdownAndClose();
    void CloseAtOnce();
    bool FlushOutput();
    void FailedSend();
    bool MultiLineReplyRunning() const;
    void Record(const char* tag, const char* data, std::size_t length, bool received);
    void MakeTranscriptRoom();
    void WriteTranscriptForTheEnd();
    void WaitBeforeReply();

    // Waiting for the client.
    std::int64_t IdleLimitMs() const;
    void ApplyIdleLimit();
    bool ReceiveMore();
    void KeepTranscriptCurrent(std::int64_t now);
    void ChooseReceiveWait(std::int64_t idle);
    bool Autologout();
    bool StartTls();
    void ReportReceiveFailure();

    std::size_t LineLength = 0;
    std::size_t UserNameLength = 0;
    ListingLine ListingLineOf = nullptr;  // the line each turn of a running listing writes
    MailboxHold MailboxLock;              // released by FreeMailbox, at the latest with the session
    LineSplitter Received;
    OutputGather Output;
    bool MaskingPassLine = false;  // the rest of a long PASS line is never recorded
    bool SendFailed = false;
    bool Ending = false;           // EndSession has begun
    bool RanOutOfMemory = false;   // the client and the console were told
    bool CloseAfterReply = false;  // too many failed logins: the connection ends after this reply
    int FailedLogins = 0;
    std::int64_t ReplyDelayMs = 0;
    std::int64_t LastHeardMs = 0;     // when the client last sent something
    std::int64_t LastWriteOutMs = 0;  // when the transcript was last written out
    std::int64_t ReceiveWaitMs = 0;   // the receive wait set on the socket; 0: none
    platform::Stream Wire;            // the socket, or TLS over it
    bool ImplicitTls = false;
    bool TlsRequested = false;  // STLS was answered: the handshake comes next
    // Behind a balancer the connection itself is not this machine's, whatever
    // address the header names (LOCAL and UNKNOWN name the balancer's own).
    bool ThroughBalancer = false;
    platform::NetAddress PeerAddress;
    LimitKey PeerKey;
    std::optional<ConnectionPlace> Place;
    // For the summary line of detailed_log.
    std::int64_t StartedMs = 0;
    SessionTally Tally;
    bool CountingRetrieval = false;    // the running retrieval is a RETR's, not a TOP's
    std::int64_t RetrievalOctets = 0;  // of the running retrieval, so far
    SettingsSnapshot HeldSettings = SnapshotForNewSession();

    friend class CommandProcessorProbe;  // the table tests of the command processor
};

// Thread routine: takes over the session object, runs it and destroys it.
void SessionThread(void* session);
