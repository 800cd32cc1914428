// One POP3 connection: the session object that its thread owns, the
// read-process-send loop, the line transport, the console echo and the transcript.
#pragma once
#include <cstddef>
#include <cstdint>

#include <optional>

#include "metrics/metrics.h"
#include "platform/net.h"
#include "platform/tls.h"
#include "session/connection_limits.h"
#include "session/detailed_log.h"
#include "session/limit_key.h"
#include "session/transcript.h"
#include "session/pop3/line_splitter.h"
#include "session/output_gather.h"
#include "session/pop3/pop3_protocol.h"
#include "base/server_config.h"
#include "base/settings.h"

class Pop3Session final : private PieceSink {
public:
    // Built by the accept loop with the connection, which it owns from here on, a
    // copy of its settings, the client's address and the key of that address,
    // which the limits and delays count it by.
    Pop3Session(platform::Socket socket, const ServerConfig& config, const platform::NetAddress& peer,
                const LimitKey& key);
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
    // Before Run, after a PROXY header: the real client and its key.
    void SetPeer(const platform::NetAddress& peer, const LimitKey& key);
    const platform::NetAddress& Peer() const { return Link.Peer; }
    // The running settings when the session was made: its thread pins them for its life.
    const SettingsSnapshot& SessionSettings() const { return HeldSettings; }
    // False when memory ran out while the session was made: it must not run.
    bool IsComplete() const { return Transcript.HasBuffer(); }

    // The connection, for what comes before Run (the PROXY header, the admission).
    platform::Socket Handle() const { return Wire.Handle(); }
    // Ends a session that is not to run: shut down first when the peer is to hear the end.
    void CloseUnserved(bool shut_down);

    SessionTranscript Transcript;

private:
    // Transport.
    int SendGreeting();
    int ReceiveLine();
    Pop3Next AnswerLine();
    int SendReply(Pop3Next next);
    Pop3Next ContinueReply();
    char* PieceRoom() override;
    void PieceWritten(const char* piece, std::size_t length) override;
    int CloseConnection();

    void EndSession(bool by_quit);
    void TellOutOfMemory(bool reply);
    void FreeMailbox();
    bool ShutdownAndClose();
    void CloseAtOnce();
    // How a piece of output goes: kept for a fuller write, or out now after what
    // was kept; last words (autologout, out of memory) go out now, and a failure
    // to send them is not reported: the session ends either way.
    enum class Sending { Gather, Now, LastWords };
    bool Send(const char* data, std::size_t length, Sending how);
    bool HandOver(const char* data, std::size_t length, bool report_failure);
    bool FlushOutput();
    void FailedSend();
    void Record(const char* tag, const char* data, std::size_t length, bool received);
    void RecordSent(const char* data, std::size_t length);
    void MakeTranscriptRoom();
    void WriteTranscriptForTheEnd();
    void WaitBeforeReply(std::int64_t delay_ms);

    // Waiting for the client.
    bool ReceiveMore();
    void KeepTranscriptCurrent(std::int64_t now);
    // The idle limits and autologout (idle.cpp).
    std::int64_t IdleLimitMs() const;
    void ApplyIdleLimit();
    void ChooseReceiveWait(std::int64_t idle);
    bool Autologout();
    bool StartTls();
    void ReportReceiveFailure();

    Pop3Protocol Protocol;  // the dialogue; its mailbox is freed by FreeMailbox, at the latest with the session
    // The line taken from Received and not answered yet; it stays valid until the next receive.
    const char* Line = nullptr;
    std::size_t LineLength = 0;
    LineSplitter Received;
    OutputGather Output;
    bool MaskingPassLine = false;  // the rest of a long PASS or AUTH line is never recorded
    bool SendFailed = false;
    bool RetrievalStarting = false;
    bool Ending = false;                  // EndSession has begun
    bool RanOutOfMemory = false;          // the client and the console were told
    bool IdleLimitOfTransaction = false;  // the idle limit set on the socket is the logged-in one
    std::int64_t LastHeardMs = 0;         // when the client last sent something
    std::int64_t LastWriteOutMs = 0;      // when the transcript was last written out
    std::int64_t ReceiveWaitMs = 0;       // the receive wait set on the socket; 0: none
    platform::Stream Wire;                // the socket, or TLS over it
    bool ImplicitTls = false;
    bool EchoDialogue = false;  // every line goes to the console too
    Pop3Link Link;              // the client's address and key, and whether TLS runs
    std::optional<ConnectionPlace> Place;
    std::int64_t StartedMs = 0;   // for the summary line of detailed_log and the metrics
    metrics::GaugeHold TlsGauge;  // held once TLS runs
    SettingsSnapshot HeldSettings = SnapshotForNewSession();
};

// Thread routine: takes over the session object, runs it and destroys it.
void SessionThread(void* session);
