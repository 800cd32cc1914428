// One LMTP connection: the protocol engine run over a connected socket, replies
// sent once every command received so far is answered, and one console line
// for every message delivered.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>

#include "base/limits.h"
#include "base/settings.h"
#include "metrics/metrics.h"
#include "platform/net.h"
#include "session/connection_limits.h"
#include "session/limit_key.h"
#include "session/lmtp/lmtp_protocol.h"

class LmtpSession {
public:
    LmtpSession(platform::Socket socket, const LmtpSettings& settings);
    ~LmtpSession();
    LmtpSession(const LmtpSession&) = delete;
    LmtpSession& operator=(const LmtpSession&) = delete;

    // The session holds one of the places the connection limits count, until it ends.
    void HoldPlace(const LimitKey& key);

    // Runs the whole session on the calling thread, from the greeting to the close.
    void Run();
    // For the thread that ran it, when std::bad_alloc came out of its work: the
    // connection ends alone, with 451 or 452 where a reply can still go.
    void EndOutOfMemory();

private:
    bool SendOutput();
    bool ReceiveMore(long* got);
    void Autologout();
    void ReportDeliveries();
    void Close();

    // Message data arrives in bulk, so LMTP receives in larger blocks than a
    // POP3 session's commands (limits::kCommandReceiveBlock).
    static constexpr std::size_t kDataReceiveBlock = 65536;

    platform::Socket socket_;
    LmtpProtocol protocol_;
    std::unique_ptr<char[]> block_;
    char host_name_[limits::kDomainNameSize];
    std::int64_t idle_limit_ms_;
    std::optional<ConnectionPlace> place_;
    metrics::GaugeHold running_{metrics::Gauge::LmtpSessions};
    SettingsSnapshot settings_ = SnapshotForNewSession();  // pinned while it runs
};

// Thread routine: takes over the LmtpSession object, runs it and destroys it.
void LmtpSessionThread(void* session);
