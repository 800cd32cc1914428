// The session loop and its line transport.
#include "session/pop3_session.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/console.h"
#include "platform/short_copy.h"
#include "session/dialogue_record.h"

namespace {
constexpr const char* kTranscriptFile = "pop3_report.txt";
}

Pop3Session::Pop3Session(platform::Socket socket, const ServerConfig& config)
    : LineBuffer{}, Socket(socket), Config(config) {}

void SessionThread(void* session) {
    std::unique_ptr<Pop3Session> owned(static_cast<Pop3Session*>(session));
    owned->Run();
}

void Pop3Session::Run() {
    // Keep-alive and no send delay, set here rather than in the accept loop so
    // that accepting the next client waits for none of it.
    platform::TuneConnection(Socket);
    Transcript.Open(kTranscriptFile);  // without it the session runs unrecorded
    SendGreeting();
    for (;;) {
        if (Transfer == Idle && ReceiveLine() != 0) return EndSession(false);
        if (ProcessStep() == 1) return EndSession(true);
        SendReply();
    }
}

void Pop3Session::EndSession(bool by_quit) {
    FlushOutput();
    FreeMailbox();
    if (by_quit) {
        Transcript.Close();
        platform::WriteOut("The mail transaction successfully completed.\n");
        platform::FlushOut();
        ShutdownAndClose();
    } else {
        CloseConnection();
    }
}

// The mailbox taken at PASS is given free exactly once, whichever way the session ends.
void Pop3Session::FreeMailbox() {
    if (!HoldsMailbox) return;
    MailboxLock.Release();
    HoldsMailbox = false;
}

int Pop3Session::SendGreeting() {
    SetReply("+OK POP3 ");
    AppendReply(Config.DomainName);
    AppendReply(" is ready\r\n");
    SendReply();
    return 0;
}

int Pop3Session::ReceiveLine() {
    ClearLine();
    std::size_t length;
    while ((length = Received.CompleteLineLength()) == 0) {
        // Gathered replies go out before the session waits for the client; lines
        // already received are answered first. A failed write was reported, and
        // the receive finds out whether the peer is gone.
        FlushOutput();
        std::size_t room;
        char* space = Received.Space(&room);
        long got = platform::Receive(Socket, space, room);
        if (got == 0) return -1;  // the peer closed; a partial line is dropped
        if (got < 0) {
            platform::WriteErrCode("recv() failed: error ", platform::LastNetError());
            platform::CloseSocket(Socket);
            Socket = platform::kInvalidSocket;
            return -1;
        }
        Received.Added(static_cast<std::size_t>(got));
    }
    std::memcpy(LineBuffer, Received.TakeLine(length), length);
    LineLength = length;
    LineBuffer[length] = '\0';
    Record("S: ", LineBuffer, LineLength, true);
    return 0;
}

bool Pop3Session::MultiLineReplyRunning() const {
    return Transfer == Listing || Transfer == Retrieving || Transfer == ListingUids;
}

// Replies are gathered while a multi-line reply runs, and while further pipelined
// commands are already here to be answered; they are written when the buffer
// fills and before the session waits for the client. No reply waits for anything
// but the processing of lines already received.
int Pop3Session::SendReply() {
    bool sent;
    bool keep_gathering = MultiLineReplyRunning() ||
                          (Transfer == Idle && Received.CompleteLineLength() > 0);
    if (keep_gathering || !Output.Empty()) {
        sent = Output.Add(Socket, LineBuffer, LineLength);
        if (sent && !keep_gathering) sent = Output.Flush(Socket);
    } else {
        sent = platform::SendAll(Socket, LineBuffer, LineLength);
    }
    if (!sent) {
        platform::WriteErrCode("send() failed: error ", platform::LastNetError());
        ClearLine();
        return -1;
    }
    Record("R: ", LineBuffer, LineLength, false);
    ClearLine();
    return 0;
}

bool Pop3Session::FlushOutput() {
    if (Output.Empty()) return true;
    if (Output.Flush(Socket)) return true;
    platform::WriteErrCode("send() failed: error ", platform::LastNetError());
    return false;
}

void Pop3Session::Record(const char* tag, const char* data, std::size_t length, bool received) {
    DialogueRecord record(data, length);
    if (received) record.MaskPassword(&MaskingPassLine);
    if (Config.EchoDialogue != 0) record.Echo(tag);
    record.WriteTo(Transcript, tag);
}

int Pop3Session::CloseConnection() {
    platform::WriteOut("Terminating connection.\n\n");
    platform::FlushOut();
    if (Socket == platform::kInvalidSocket) return 0;
    return ShutdownAndClose() ? 0 : -1;
}

bool Pop3Session::ShutdownAndClose() {
    if (!platform::ShutdownBoth(Socket)) {
        platform::WriteErrCode("shutdown() failed with error ", platform::LastNetError());
        platform::CloseSocket(Socket);  // the session ends either way; never leak the socket
        Socket = platform::kInvalidSocket;
        return false;
    }
    bool closed = platform::CloseSocket(Socket);
    if (!closed) {
        platform::WriteErrCode("closesocket() failed with error ", platform::LastNetError());
    }
    Socket = platform::kInvalidSocket;
    return closed;
}

// Every writer of LineBuffer keeps the bytes past LineLength zero (AppendReply
// ends the text with a NUL, a received line or message piece is put into a
// cleared buffer), so clearing the used part clears it all.
void Pop3Session::ClearLine() {
    static_assert(sizeof LineBuffer % platform::kStride == 0);
    platform::ZeroInStrides(LineBuffer, LineLength + 1);
    LineLength = 0;
}

void Pop3Session::SetReply(const char* text) {
    ClearLine();
    AppendReply(text);
}

void Pop3Session::AppendReply(const char* data, std::size_t length) {
    // Every reply fits by construction; the bound only keeps a mistake from overrunning.
    std::size_t room = sizeof LineBuffer - 1 - LineLength;
    if (length > room) length = room;
    std::memcpy(LineBuffer + LineLength, data, length);
    LineLength += length;
    LineBuffer[LineLength] = '\0';
}

void Pop3Session::AppendReply(const char* text) { AppendReply(text, std::strlen(text)); }

void Pop3Session::AppendNumber(std::int64_t value) {
    char digits[24];
    int length = std::snprintf(digits, sizeof digits, "%" PRId64, value);
    AppendReply(digits, static_cast<std::size_t>(length));
}
