// ReadProxyHeader and the thread of a proxied POP3 session.
#include "net/proxied_session.h"
#include "platform/clock.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "base/limits.h"
#include "base/settings.h"
#include "metrics/metrics.h"
#include "platform/console.h"
#include "session/connection_admission.h"
#include "session/pop3/pop3_session.h"

namespace {

int HeaderWaitMs() {
    std::int64_t login = SettingNumber(SettingId::LoginTimeoutSeconds) * 1000;
    return login < kProxyHeaderWaitMs ? static_cast<int>(login) : kProxyHeaderWaitMs;
}

// Takes exactly `size` bytes that are known to be in the socket already (peeked).
bool TakeFromSocket(platform::Socket socket, char* into, std::size_t size) {
    while (size > 0) {
        long got = platform::Receive(socket, into, size);
        if (got <= 0) return false;
        into += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

void ReportBadHeader(const platform::NetAddress& peer, const char* why) {
    platform::AddressText text = platform::FormatAddress(peer);
    char line[limits::kConsoleLineSize];
    int length = std::snprintf(line, sizeof line, "PROXY header from %s port %u refused: %s.\n\n", text.Text,
                               static_cast<unsigned>(peer.Port), why);
    platform::WriteOut(line, static_cast<std::size_t>(length));
    platform::FlushOut();
}

}  // namespace

// The bytes are looked at before they are taken, and only the header's are
// taken: whatever follows it stays in the socket for the session, so that a
// POP3S client's first handshake bytes, which often share a segment with the
// header, reach the TLS layer as they came.
ProxyReading ReadProxyHeader(platform::Socket socket, const platform::NetAddress& peer, int wait_ms) {
    ProxyReading reading;
    reading.Client = peer;
    char bytes[kMaxProxyHeader];
    std::size_t have = 0;  // taken from the socket, all of them the header's
    std::int64_t deadline = platform::MonotonicMs() + wait_ms;
    for (;;) {
        std::int64_t left = deadline - platform::MonotonicMs();
        if (left <= 0) {
            reading.Failure = "no whole header in time";
            return reading;
        }
        platform::SetReceiveWait(socket, static_cast<int>(left));
        long got = platform::Peek(socket, bytes + have, sizeof bytes - have);
        if (got == platform::kTimedOut) continue;
        if (got <= 0) {
            reading.Failure = got == 0 ? "the connection ended inside the header" : "receiving failed";
            return reading;
        }
        std::size_t seen = have + static_cast<std::size_t>(got);
        ProxyHeader header = ParseProxyHeader(std::string_view(bytes, seen));
        if (header.Status == ProxyStatus::Bad) {
            reading.Failure = header.Reason;
            return reading;
        }
        // A header still incomplete owns every byte seen so far.
        std::size_t header_bytes = header.Status == ProxyStatus::NeedMore ? seen : header.Consumed;
        if (!TakeFromSocket(socket, bytes + have, header_bytes - have)) {
            reading.Failure = "receiving failed";
            return reading;
        }
        have = header_bytes;
        if (header.Status == ProxyStatus::NeedMore) continue;
        if (header.Command == ProxyCommand::Proxy) reading.Client = header.Source;
        return reading;
    }
}

namespace {

void ServeProxied(Pop3Session& session) {
    platform::NetAddress balancer = session.Peer();
    ProxyReading reading = ReadProxyHeader(session.Handle(), balancer, HeaderWaitMs());
    if (reading.Failure != nullptr) {
        ReportBadHeader(balancer, reading.Failure);
        metrics::CountRefused(metrics::Refusal::ProxyHeader);
        return session.CloseUnserved(true);
    }
    LimitKey key = LimitKeyOf(reading.Client);
    session.SetPeer(reading.Client, key);
    // Its place in all was taken at accept; now the client's own.
    if (!AdmitOrRefuse(session.Handle(), key, Pop3Refusal(session.UsesImplicitTls()), LimitScope::Address))
        return session.CloseUnserved(false);
    ReportAcceptedConnection(reading.Client);
    metrics::CountAccepted(session.UsesImplicitTls() ? metrics::Service::Pop3s : metrics::Service::Pop3);
    session.HoldClientPlace();
    session.Run();
}

}  // namespace

void ProxiedSessionThread(void* session) {
    std::unique_ptr<Pop3Session> owned(static_cast<Pop3Session*>(session));
    PinnedSettings settings(owned->SessionSettings());
    try {
        ServeProxied(*owned);
    } catch (const std::bad_alloc&) {
        owned->EndOutOfMemory();
    }
}
