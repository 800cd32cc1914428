// The session loop and its line transport.
#include "session/pop3/pop3_session.h"
#include "platform/clock.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "base/limits.h"
#include "base/settings.h"
#include "platform/console.h"
#include "session/dialogue_record.h"
#include "session/tls_context.h"
#include "session/tls_renewal.h"

namespace {
// A retrieval's first block goes out before the buffer is full, so that the
// client reads it while the rest is framed: a message of 100 KB arrives sooner.
constexpr std::size_t kFirstRetrievalBlock = 65536;

constexpr const char* kOutOfMemoryReply = "-ERR [SYS/TEMP] out of memory\r\n";

}  // namespace

Pop3Session::Pop3Session(platform::Socket socket, const ServerConfig& config, const platform::NetAddress& peer,
                         const LimitKey& key)
    : Protocol(config), Wire(socket), EchoDialogue(config.EchoDialogue != 0) {
    Link.Peer = peer;
    Link.Key = key;
    Link.Loopback = platform::IsLoopback(peer);
}

void SessionThread(void* session) {
    std::unique_ptr<Pop3Session> owned(static_cast<Pop3Session*>(session));
    PinnedSettings settings(owned->SessionSettings());
    try {
        owned->Run();
    } catch (const std::bad_alloc&) {
        owned->EndOutOfMemory();
    }
}

void Pop3Session::HoldPlace(LimitScope scope) { Place.emplace(Link.Key, scope); }

void Pop3Session::HoldClientPlace() {
    if (Place) Place->AddAddress(Link.Key);
    else Place.emplace(Link.Key, LimitScope::Address);
}

void Pop3Session::SetPeer(const platform::NetAddress& peer, const LimitKey& key) {
    // Behind a balancer the connection itself is not this machine's, whatever
    // address the header names (LOCAL and UNKNOWN name the balancer's own).
    Link.Peer = peer;
    Link.Key = key;
    Link.Loopback = false;
}

void Pop3Session::Run() {
    // Keep-alive and no send delay, set here rather than in the accept loop so
    // that accepting the next client waits for none of it.
    platform::TuneConnection(Wire.Handle());
    metrics::GaugeHold running(metrics::Gauge::Pop3Sessions);
    ApplyIdleLimit();
    StartedMs = LastHeardMs = LastWriteOutMs = platform::MonotonicMs();
    if (ImplicitTls && !StartTls()) return EndSession(false);
    if (SendGreeting() != 0) return EndSession(false);
    Pop3Next next = Pop3Next::Receive;
    for (;;) {
        if (next != Pop3Next::Continue && ReceiveLine() != 0) return EndSession(false);
        next = next == Pop3Next::Continue ? ContinueReply() : AnswerLine();
        if (SendReply(next) != 0 || next == Pop3Next::Close) return EndSession(false);
        if (next == Pop3Next::Quit) return EndSession(true);
        if (next == Pop3Next::StartTls && !StartTls()) return EndSession(false);
        if (SessionTranscript::EndRequested()) WriteTranscriptForTheEnd();
    }
}

// The engine answers the line; a login sets the longer idle limit of a logged-in session.
Pop3Next Pop3Session::AnswerLine() {
    Pop3Next next = Protocol.Answer(Line, LineLength, Link);
    Line = nullptr;
    LineLength = 0;
    if (Protocol.State().IsTransaction() != IdleLimitOfTransaction) ApplyIdleLimit();
    return next;
}

void Pop3Session::EndSession(bool by_quit) {
    Ending = true;
    FlushOutput();
    FreeMailbox();
    Transcript.Finish();
    bool logged_in = !Protocol.State().IsAuthorization();
    std::int64_t duration_ms = platform::MonotonicMs() - StartedMs;
    LogSessionEnd(logged_in ? Protocol.UserName() : nullptr, Protocol.UserNameLength(), Link.Peer, Protocol.Tally(),
                  duration_ms);
    metrics::CountSessionEnd(duration_ms);
    if (by_quit) {
        platform::WriteOut("The mail transaction successfully completed.\n");
        platform::FlushOut();
        Wire.ShutdownTls();
        ShutdownAndClose();
    } else {
        CloseConnection();
    }
}

// Memory ran out somewhere in the session's work (the catch at the top of its
// thread): it ends alone, the client told where a reply can still go. Inside a
// multi-line reply a line would be taken for part of it; once the end began,
// nothing more is said. Whatever runs out again here, the socket is closed; the
// destructors give the mailbox and the place back.
void Pop3Session::EndOutOfMemory() {
    try {
        if (!RanOutOfMemory && !Ending) TellOutOfMemory(!Protocol.MultiLineReplyRunning());
        if (!Ending) EndSession(false);
    } catch (const std::bad_alloc&) {}
    CloseAtOnce();
}

// The out-of-memory reply after the ones gathered before it, and the console line.
void Pop3Session::TellOutOfMemory(bool reply) {
    RanOutOfMemory = true;
    if (reply && FlushOutput()) Send(kOutOfMemoryReply, std::strlen(kOutOfMemoryReply), Sending::LastWords);
    platform::WriteOut("A session ran out of memory and was ended.\n");
}

// The mailbox taken at PASS is given free exactly once, whichever way the session ends.
void Pop3Session::FreeMailbox() { Protocol.FreeMailbox(); }

// The handshake on this connection: for POP3S before the greeting, for STLS after
// its reply went out. Nothing the client sent before it is ever read as a command.
bool Pop3Session::StartTls() {
    if (!FlushOutput()) return false;  // the STLS reply, when pipelined lines kept it gathered
    Received.Clear();
    ReportTlsRenewal();
    std::string error;
    if (!Wire.StartTls(ServerTls(), static_cast<int>(SettingNumber(SettingId::TlsHandshakeTimeoutSeconds)), &error)) {
        platform::WriteErrLine(error.c_str());
        metrics::CountTlsHandshake(false, metrics::TlsVersion::Other);
        CloseAtOnce();  // the peer is mostly gone already: a shutdown would only fail and say so
        return false;
    }
    char line[limits::kConsoleLineSize];
    int length = std::snprintf(line, sizeof line, "TLS started: %s %s\n", Wire.Tls()->Protocol(), Wire.Tls()->Cipher());
    platform::WriteOut(line, static_cast<std::size_t>(length));
    metrics::CountTlsHandshake(true, metrics::TlsVersionNamed(Wire.Tls()->Protocol()));
    TlsGauge.Take(metrics::Gauge::TlsSessions);
    Link.Tls = true;
    LastHeardMs = platform::MonotonicMs();
    return true;
}

int Pop3Session::SendGreeting() {
    Protocol.Greet();
    return SendReply(Pop3Next::Receive);
}

int Pop3Session::ReceiveLine() {
    std::size_t length;
    while ((length = Received.CompleteLineLength()) == 0) {
        // Gathered replies go out before the session waits for the client; lines
        // already received are answered first.
        if (!FlushOutput()) return -1;
        if (!ReceiveMore()) return -1;
    }
    Line = Received.TakeLine(length);
    LineLength = length;
    Record("S: ", Line, LineLength, true);
    return 0;
}

// Waits for the client's next bytes. While it waits, the transcript's lines reach
// the file within the flush time, and a client silent for the idle limit is logged out.
bool Pop3Session::ReceiveMore() {
    for (;;) {
        std::int64_t now = platform::MonotonicMs();
        KeepTranscriptCurrent(now);
        std::int64_t idle = now - LastHeardMs;
        if (idle >= IdleLimitMs()) return Autologout();
        ChooseReceiveWait(idle);
        std::size_t room;
        char* space = Received.Space(&room);
        long got = Wire.Receive(space, room);
        if (got > 0) {
            Received.Added(static_cast<std::size_t>(got));
            LastHeardMs = platform::MonotonicMs();
            return true;
        }
        if (got == platform::kTimedOut) continue;
        if (got < 0) {
            ReportReceiveFailure();
            CloseAtOnce();
        }
        return false;  // the peer closed or failed; a partial line is dropped
    }
}

// Over TLS the socket's error number says nothing: the library's reason does.
void Pop3Session::ReportReceiveFailure() {
    if (!Wire.IsTls()) return platform::WriteErrCode("recv() failed: error ", platform::LastNetError());
    std::string line = std::string("TLS receive failed: ") + Wire.Tls()->ReadFailure();
    platform::WriteErrLine(line.c_str());
}

void Pop3Session::KeepTranscriptCurrent(std::int64_t now) {
    if (SessionTranscript::EndRequested()) WriteTranscriptForTheEnd();
    if (!Transcript.HasUnwritten() || now - LastWriteOutMs < SettingNumber(SettingId::TranscriptFlushMs)) return;
    Transcript.WriteOut();
    LastWriteOutMs = now;
}

void Pop3Session::WriteTranscriptForTheEnd() {
    FlushOutput();
    Transcript.Finish();
}

// A running retrieval goes out in bulk: its pieces are written straight into the
// gathered output, which is handed over whenever it fills, without a turn of the
// loop for every line. The pieces stop only when the output cannot go on (a
// failed send, no memory for the buffer), and the session then ends.
Pop3Next Pop3Session::ContinueReply() {
    if (!Protocol.RetrievalRunning()) return Protocol.Continue();
    RetrievalStarting = true;
    Pop3Next next = Protocol.ContinueRetrievalInto(*this);
    return Protocol.RetrievalRunning() ? Pop3Next::Close : next;
}

char* Pop3Session::PieceRoom() {
    if (SendFailed) return nullptr;
    bool early = RetrievalStarting && Output.Used() >= kFirstRetrievalBlock;
    if (!Output.Fits(Pop3Protocol::kMaxPieceLength) || early) {
        RetrievalStarting = false;
        if (!HandOver(nullptr, 0, true)) return nullptr;
        // A long text must not keep the process's end from finding its lines written.
        if (SessionTranscript::EndRequested()) WriteTranscriptForTheEnd();
    }
    char* room = Output.Room(Pop3Protocol::kMaxPieceLength);
    if (room == nullptr) TellOutOfMemory(false);  // inside the text: no reply could be told from it
    return room;
}

// Recorded once gathered, as Send records a reply.
void Pop3Session::PieceWritten(const char* piece, std::size_t length) {
    Output.Added(length);
    RecordSent(piece, length);
}

// Replies are gathered while a multi-line reply runs, and while at least two
// further pipelined commands are already here to be answered; they are written when the buffer
// fills and before the session waits for the client. No reply waits for anything
// but the processing of lines already received. A failed send ends the session.
int Pop3Session::SendReply(Pop3Next next) {
    std::int64_t delay_ms = Protocol.TakeReplyDelayMs();
    if (delay_ms > 0) WaitBeforeReply(delay_ms);
    if (Protocol.ReplyLength() == 0) return 0;  // a piece of an over-long AUTH line: answered at its end
    // One pipelined line more (USER before PASS) is not worth the send block that
    // gathering takes: an idle session that was once pipelined would keep it.
    bool keep_gathering = next == Pop3Next::Continue || (next != Pop3Next::Quit && Received.HasTwoCompleteLines());
    return Send(Protocol.Reply(), Protocol.ReplyLength(), keep_gathering ? Sending::Gather : Sending::Now) ? 0 : -1;
}

// The delay of a failed login: nothing else waits for it, no lock is held.
void Pop3Session::WaitBeforeReply(std::int64_t delay_ms) {
    FlushOutput();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
}

bool Pop3Session::FlushOutput() { return Send(nullptr, 0, Sending::Now); }

// Every byte for the client goes out through here: kept in Output for a fuller
// write, or handed to the network after what was kept before it. A reply is
// recorded once it is kept or sent, never before.
bool Pop3Session::Send(const char* data, std::size_t length, Sending how) {
    if (SendFailed) return false;  // nothing more goes out once a send failed
    bool report_failure = how != Sending::LastWords;
    if (how != Sending::Gather && Output.Empty()) return HandOver(data, length, report_failure);
    if (data == nullptr) return HandOver(nullptr, 0, report_failure);
    if (!Output.Fits(length) && !HandOver(nullptr, 0, report_failure)) return false;
    if (!Output.Keep(data, length)) {
        TellOutOfMemory(true);  // in place of this reply
        return false;
    }
    Record("R: ", data, length, false);
    return how == Sending::Gather || HandOver(nullptr, 0, report_failure);
}

// The one place where bytes reach the network, and so the one place that tells
// the transcript what was sent: all it holds, once the network took every byte
// kept and these, or when nothing kept was waiting (what it holds then went out
// before). What failed to go out is dropped from it by FailedSend.
bool Pop3Session::HandOver(const char* data, std::size_t length, bool report_failure) {
    bool kept_waiting = !Output.Empty();
    bool sent = Output.Flush(Wire) && (data == nullptr || Wire.SendAll(data, length));
    if (sent && data != nullptr) Record("R: ", data, length, false);
    if (sent || !kept_waiting) Transcript.MarkSent();
    if (!sent && report_failure) FailedSend();
    return sent;
}

// The first failed send is reported; what was not sent never reaches the transcript.
// The connection is broken (reset, or ended by the system's limit): it is closed
// at once, as after a failed receive, with nothing left to shut down.
void Pop3Session::FailedSend() {
    Transcript.DropUnsent();
    if (SendFailed) return;
    SendFailed = true;
    int error = platform::LastNetError();
    if (platform::IsTimeoutError(error)) {
        platform::WriteOut("Autologout: the client read nothing for too long.\n");
        metrics::CountAutologout(metrics::Service::Pop3);
    } else {
        platform::WriteErrCode("send() failed: error ", error);
    }
    CloseAtOnce();
}

// Wire owns the descriptor and is what closes it, at the latest with the session.
void Pop3Session::CloseAtOnce() { Wire.Close(); }

// A session that never ran (a bad PROXY header, a refusal, no thread): nothing
// is reported; with shut_down the peer hears the end first.
void Pop3Session::CloseUnserved(bool shut_down) {
    if (shut_down && Wire.IsOpen()) platform::ShutdownBoth(Wire.Handle());
    Wire.Close();
}

// A reply is recorded when it is gathered; the transcript must then have room for
// it without writing out anything that may not have been sent.
void Pop3Session::Record(const char* tag, const char* data, std::size_t length, bool received) {
    if (!received) return RecordSent(data, length);
    DialogueRecord record(data, length);
    record.MaskPassword(&MaskingPassLine, Protocol.AwaitingSaslResponse());
    if (EchoDialogue) record.Echo(tag);
    if (!Transcript.HasRoomFor(record.RecordedLength(tag))) MakeTranscriptRoom();
    record.WriteTo(Transcript, tag);
}

// What is sent is never masked: recorded as it is, without the received lines'
// work, for a retrieval records every line of the message.
void Pop3Session::RecordSent(const char* data, std::size_t length) {
    static constexpr char kTag[] = "R: ";
    if (EchoDialogue) DialogueRecord(data, length).Echo(kTag);
    if (!Transcript.HasRoomFor(sizeof kTag - 1 + length)) MakeTranscriptRoom();
    if (SendFailed) return;  // making room sent what was kept, and that failed: this never goes out
    Transcript.Write(kTag, sizeof kTag - 1);
    Transcript.Write(data, length);
}

void Pop3Session::MakeTranscriptRoom() {
    FlushOutput();
    Transcript.WriteOut();
    LastWriteOutMs = platform::MonotonicMs();
}

int Pop3Session::CloseConnection() {
    platform::WriteOut("Terminating connection.\n\n");
    platform::FlushOut();
    if (!Wire.IsOpen()) return 0;
    return ShutdownAndClose() ? 0 : -1;
}

bool Pop3Session::ShutdownAndClose() {
    if (!platform::ShutdownBoth(Wire.Handle())) {
        platform::WriteErrCode("shutdown() failed with error ", platform::LastNetError());
        CloseAtOnce();  // the session ends either way; never leak the socket
        return false;
    }
    bool closed = Wire.Close();
    if (!closed) platform::WriteErrCode("closesocket() failed with error ", platform::LastNetError());
    return closed;
}
