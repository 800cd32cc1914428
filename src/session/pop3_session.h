// One POP3 connection: the session object that its thread owns, the
// read-process-send loop, the line transport, the console echo and the transcript.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/file.h"
#include "platform/net.h"
#include "session/line_splitter.h"
#include "session/message_reader.h"
#include "session/output_gather.h"
#include "session/session_state.h"
#include "store/mailbox_locks.h"
#include "base/server_config.h"

// What the loop does in the next turn: only Idle receives a line.
enum Transfer : std::int32_t {
    Idle = 0,
    Listing = 1,
    Retrieving = 2,
    Closing = 3,
    ListingUids = 4,
};

// A command's message-number argument: the text as given and the number it names.
struct MessageArgument {
    char Text[limits::kArgumentSize];
    std::size_t Length;
    int Number;
};

class Pop3Session {
public:
    // Built by the accept loop with the connection and a copy of its settings.
    Pop3Session(platform::Socket socket, const ServerConfig& config);
    ~Pop3Session() = default;
    Pop3Session(const Pop3Session&) = delete;
    Pop3Session& operator=(const Pop3Session&) = delete;

    // Runs the whole session on the calling thread, from the greeting to the close.
    void Run();

    // One step of the command processor: 0 sends LineBuffer, 1 ends the session.
    int ProcessStep();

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

    // The reply (or the received line) and its length; it may hold NUL bytes.
    char LineBuffer[limits::kReplySize];
    std::size_t LineLength = 0;
    platform::Socket Socket;
    std::int32_t Transfer = Idle;
    std::int32_t QuitPhase = 0;
    ServerConfig Config;
    platform::TextAppendFile Transcript;
    char UserName[limits::kUserNameSize] = {};
    std::size_t UserNameLength = 0;
    char StoredPassword[limits::kPasswordSize] = {};
    bool HoldsMailbox = false;  // MailboxLock holds the mailbox of UserName
    bool UserAccepted = false;
    MessageReader MessageFile;
    SessionState State;

private:
    // Command handlers, each writing its reply with SetReply/AppendReply.
    void DispatchCommand();
    void HandleUser();
    void HandlePass();
    void HandleQuit();
    void HandleCapa();
    void HandleStat();
    void HandleList();
    void HandleRetr();
    void HandleTop();
    void HandleDele();
    void HandleNoop();
    void HandleLast();
    void HandleRset();
    void HandleUidl();
    bool ListingIsOver();
    bool HasMessageArgument() const;
    void ListingStep();
    void UidListingStep();
    void RetrievingStep();
    void ReplyAboutUser(const char* before, const char* after);
    void ReplyNoSuchMessage();
    void ReplyNoLongerAvailable(const char* given, std::size_t length);
    void AppendUniqueIdLine(int number);
    bool TakeMessageNumber(MessageArgument* argument);
    void RaiseLastAccessed(int number);

    void EndSession(bool by_quit);
    void FreeMailbox();
    bool ShutdownAndClose();
    bool FlushOutput();
    bool MultiLineReplyRunning() const;
    void Record(const char* tag, const char* data, std::size_t length, bool received);

    MailboxHold MailboxLock;  // released by FreeMailbox, at the latest with the session
    LineSplitter Received;
    OutputGather Output;
    bool MaskingPassLine = false;  // the rest of a long PASS line is never recorded

    friend struct CommandTable;
};

// Thread routine: takes over the session object, runs it and destroys it.
void SessionThread(void* session);
