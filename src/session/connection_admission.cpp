// AdmitConnection and the console lines about new connections.
#include "session/connection_admission.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/limits.h"
#include "base/settings.h"
#include "metrics/metrics.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "session/connection_limits.h"

namespace {

// Refusals come from every accept loop and from sessions that admit after a
// PROXY header: one count, one report a second.
std::mutex g_refusal_lock;
// Refusals counted but not yet printed; guarded by g_refusal_lock, as is the time below.
std::int64_t g_refused_since_report = 0;
std::int64_t g_last_refusal_report = 0;

// Counts a refusal when told to, then prints the pending total unless a report already went out at
// this clock reading. With five refusals in one second, the first is printed as 1 and the other
// four wait for a call in a later second, which prints 4.
void ReportRefusals(bool refused_now) {
    std::int64_t count;
    {
        std::lock_guard<std::mutex> hold(g_refusal_lock);
        if (refused_now) ++g_refused_since_report;
        if (g_refused_since_report == 0) return;
        std::int64_t now = platform::Now();
        // The count is left as it is here, so refusals held back are not lost.
        if (now == g_last_refusal_report) return;
        // Count and time are taken over together under the lock, so two threads cannot report the
        // same refusals. The console write comes after the lock is released and does not hold up
        // other threads.
        count = g_refused_since_report;
        g_refused_since_report = 0;
        g_last_refusal_report = now;
    }
    char line[limits::kConsoleLineSize];
    int length =
        std::snprintf(line, sizeof line, "Refused %" PRId64 " connection(s): too many connections.\n\n", count);
    platform::WriteOut(line, static_cast<std::size_t>(length));
}

}  // namespace

// Tells whether a held-back count is waiting, which ReportUnreportedRefusals can print without a
// new connection arriving.
bool RefusalsUnreported() {
    std::lock_guard<std::mutex> hold(g_refusal_lock);
    return g_refused_since_report > 0;
}

void ReportUnreportedRefusals() { ReportRefusals(false); }

bool AdmitOrRefuse(platform::Socket client, const LimitKey& key, const char* refusal, LimitScope scope) {
    LimitScope reached = LimitScope::InAll;
    bool admitted = ConnectionLimits::Instance().Admit(
        key, SettingNumber(SettingId::MaxSessions), SettingNumber(SettingId::MaxSessionsPerAddress), scope, &reached);
    if (!admitted)
        metrics::CountRefused(reached == LimitScope::InAll ? metrics::Refusal::Limit : metrics::Refusal::AddressLimit);
    if (!admitted && refusal != nullptr) platform::SendWithoutWaiting(client, refusal, std::strlen(refusal));
    ReportRefusals(!admitted);
    return admitted;
}

bool AdmitConnection(platform::Socket client, const LimitKey& key, const char* refusal, LimitScope scope) {
    if (AdmitOrRefuse(client, key, refusal, scope)) return true;
    platform::CloseSocket(client);
    return false;
}

void ReportAcceptedConnection(const platform::NetAddress& peer) {
    char when[32];
    platform::FormatCtime(platform::Now(), when);
    platform::AddressText text = platform::FormatAddress(peer);
    char lines[limits::kConsoleLineSize];
    int length = std::snprintf(lines, sizeof lines, "Accepted connection on: %sfrom IP address: %s port: %u\n\n", when,
                               text.Text, static_cast<unsigned>(peer.Port));
    platform::WriteOut(lines, static_cast<std::size_t>(length));
    platform::FlushOut();
}
