// Autologout: how long a session may be idle before and after login, the socket's
// idle limit and receive wait that hold it, and the reply that ends an idle session.
#include <cstdint>
#include <cstring>

#include "base/limits.h"
#include "base/settings.h"
#include "metrics/metrics.h"
#include "platform/console.h"
#include "platform/net.h"
#include "session/pop3/pop3_session.h"

namespace {

constexpr const char* kAutologoutReply = "-ERR autologout: idle for too long\r\n";
// How long the autologout reply may wait for the client to take it.
constexpr int kAutologoutReplyMs = 1000;

}  // namespace

// A session that has not logged in yet gets the shorter of the two limits to act.
std::int64_t Pop3Session::IdleLimitMs() const {
    SettingId limit = Protocol.State().IsTransaction() ? SettingId::AutologoutSeconds : SettingId::LoginTimeoutSeconds;
    return SettingNumber(limit) * 1000;
}

void Pop3Session::ApplyIdleLimit() {
    IdleLimitOfTransaction = Protocol.State().IsTransaction();
    platform::SetIdleLimit(Wire.Handle(), static_cast<int>(IdleLimitMs()));
}

// A wait as long as the idle limit allows, or until the transcript is due (or
// the end of the process is to be looked for).
void Pop3Session::ChooseReceiveWait(std::int64_t idle) {
    std::int64_t wait = IdleLimitMs() - idle;
    std::int64_t flush = SettingNumber(SettingId::TranscriptFlushMs);
    if (flush > limits::kTranscriptEndCheckMs) flush = limits::kTranscriptEndCheckMs;
    if (Transcript.HasUnwritten() && wait > flush) wait = flush;
    if (wait < 1) wait = 1;
    if (wait == ReceiveWaitMs) return;
    platform::SetReceiveWait(Wire.Handle(), static_cast<int>(wait));
    ReceiveWaitMs = wait;
}

// The client is told, if it still reads, and the session ends without UPDATE.
bool Pop3Session::Autologout() {
    // A client that reads nothing must not hold the session for another idle limit.
    platform::SetIdleLimit(Wire.Handle(), kAutologoutReplyMs);
    Send(kAutologoutReply, std::strlen(kAutologoutReply), Sending::LastWords);
    platform::WriteOut("Autologout: the client was idle for too long.\n");
    metrics::CountAutologout(metrics::Service::Pop3);
    return false;
}
