// Pop3Listener.
#include "net/listener.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "base/settings.h"
#include "metrics/metrics.h"
#include "net/fatal.h"
#include "net/proxied_session.h"
#include "platform/console.h"
#include "platform/thread.h"
#include "session/connection_admission.h"
#include "session/limit_key.h"
#include "session/lmtp/lmtp_session.h"
#include "session/pop3/pop3_session.h"
#include "session/transcript.h"

namespace {
// After running out of descriptors or memory, give finishing sessions a moment.
constexpr auto kResourcePause = std::chrono::milliseconds(50);
// Refusals not yet reported are reported this long after the last report at the
// latest, even when no further client comes.
constexpr int kRefusalReportMs = 1000;

// A thread that could not be started: its number on the console. The caller
// ends the connection now, since it would hang its client.
void ReportNoThread(int error) {
    char line[24];
    int length = std::snprintf(line, sizeof line, "%u\n", static_cast<unsigned>(error));
    platform::WriteOut(line, static_cast<std::size_t>(length));
    platform::FlushOut();
}

// A client that gets no session (no memory, no thread): the error on the console, the connection closed.
void CloseWithoutSession(platform::Socket client, int error) {
    ReportNoThread(error);
    platform::ShutdownBoth(client);
    platform::CloseSocket(client);
}

// The next entry of a comma-separated list, blanks around it dropped; false at the end.
bool NextListEntry(const char** at, char* entry, std::size_t size) {
    const char* start = *at;
    if (*start == '\0') return false;
    const char* comma = std::strchr(start, ',');
    const char* end = comma != nullptr ? comma : start + std::strlen(start);
    *at = comma != nullptr ? comma + 1 : end;
    while (start < end && (*start == ' ' || *start == '\t')) ++start;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
    std::size_t length = static_cast<std::size_t>(end - start);
    if (length >= size) length = size - 1;
    std::memcpy(entry, start, length);
    entry[length] = '\0';
    return true;
}

}  // namespace

[[noreturn]] void NotALiteral(const char* setting, const char* text) {
    char line[limits::kConsoleLineSize];
    std::snprintf(line, sizeof line, "%s: \"%.200s\" is not an IPv4 or IPv6 address literal.", setting, text);
    FatalStartupLine(line);
}

platform::NetAddress ListeningAddress(SettingId address_setting, SettingId port_setting) {
    const char* text = SettingText(address_setting);
    platform::NetAddress address;
    if (!platform::ParseAddress(text, &address)) NotALiteral(Settings::NameOf(address_setting), text);
    address.Port = static_cast<std::uint16_t>(SettingNumber(port_setting));
    return address;
}

Pop3Listener::Pop3Listener(const ServerConfig& config) : Settings(new Shared) {
    if (int result = platform::NetStartup(); result != 0) FatalStartupError("WSAStartup failed with error ", result);
    ListenOnConfAddress(config);
    ListenOnFurtherAddresses(static_cast<std::uint16_t>(config.Port), Service::Pop3, "");
    ListenOnPop3s(config);
    ListenOnLmtp();
    Metrics.Start();
    TakeSettings(config);
    TranscriptFile::Instance().StartServing(ProcessSettings());
}

// conf.inf's address keeps its own rules: inet_addr's reading, its error texts.
void Pop3Listener::ListenOnConfAddress(const ServerConfig& config) {
    platform::Socket listening = platform::CreateTcpSocket();
    if (listening == platform::kInvalidSocket)
        FatalStartupError("socket() failed with error ", platform::LastNetError());
    std::uint32_t address = platform::ParseIPv4(config.IpAddress);
    // An address nobody can reach is refused first; then a port that would wrap.
    if (address != platform::kUnreachableIPv4 && (config.Port < 1 || config.Port > 65535)) {
        char line[64];
        std::snprintf(line, sizeof line, "port %d is out of range 1-65535.", static_cast<int>(config.Port));
        FatalStartupLine(line);
    }
    if (!platform::BindIPv4(listening, address, static_cast<std::uint16_t>(config.Port)))
        FatalBindError("bind() failed with error ", platform::LastNetError(),
                       platform::IPv4Address(address, static_cast<std::uint16_t>(config.Port)));
    if (!platform::Listen(listening, limits::kListenBacklog))
        FatalStartupError("listen() failed with error ", platform::LastNetError());
    Endpoints.push_back(Endpoint{listening, Service::Pop3});
}

void Pop3Listener::ListenOnFurtherAddresses(std::uint16_t port, Service kind, const char* what) {
    const char* at = SettingText(SettingId::ListenAddresses);
    char entry[kSettingTextSize];
    while (NextListEntry(&at, entry, sizeof entry)) {
        platform::NetAddress address;
        if (!platform::ParseAddress(entry, &address)) NotALiteral("listen_addresses", entry);
        address.Port = port;
        ListenOn(address, kind, what);
    }
}

// POP3S on every address the plain port has: conf.inf's and the further ones.
void Pop3Listener::ListenOnPop3s(const ServerConfig& config) {
    std::int64_t port = SettingNumber(SettingId::Pop3sPort);
    if (port == 0) return;
    auto tls_port = static_cast<std::uint16_t>(port);
    ListenOn(platform::IPv4Address(platform::ParseIPv4(config.IpAddress), tls_port), Service::Pop3s, " (POP3S)");
    ListenOnFurtherAddresses(tls_port, Service::Pop3s, " (POP3S)");
}

void Pop3Listener::ListenOnLmtp() {
    if (SettingNumber(SettingId::LmtpPort) == 0) return;
    ListenOn(ListeningAddress(SettingId::LmtpAddress, SettingId::LmtpPort), Service::Lmtp, " (LMTP)");
}

// One line names the address that failed: there may be several.
platform::Socket ListenOrEnd(const platform::NetAddress& address, const char* what) {
    platform::Socket listening = platform::CreateTcpSocket(address.Family);
    if (listening == platform::kInvalidSocket)
        FatalStartupError("socket() failed with error ", platform::LastNetError());
    platform::AddressText text = platform::FormatAddress(address);
    char message[limits::kConsoleLineSize];
    std::snprintf(message, sizeof message, "bind() to %s port %u%s failed with error ", text.Text,
                  static_cast<unsigned>(address.Port), what);
    if (!platform::BindAddress(listening, address)) FatalBindError(message, platform::LastNetError(), address);
    std::snprintf(message, sizeof message, "listen() on %s port %u%s failed with error ", text.Text,
                  static_cast<unsigned>(address.Port), what);
    if (!platform::Listen(listening, limits::kListenBacklog)) FatalStartupError(message, platform::LastNetError());
    return listening;
}

void Pop3Listener::ListenOn(const platform::NetAddress& address, Service kind, const char* what) {
    Endpoints.push_back(Endpoint{ListenOrEnd(address, what), kind});
}

void Pop3Listener::TakeSettings(const ServerConfig& config) {
    Settings->Config = config;
    NetworkListError error;
    if (!Settings->TrustedProxies.Parse(SettingText(SettingId::ProxyTrustedNetworks), &error)) {
        char line[limits::kConsoleLineSize];
        std::snprintf(line, sizeof line, "proxy_trusted_networks: %s.", error.Message);
        FatalStartupLine(line);
    }
    LmtpSettings& lmtp = Settings->Lmtp;
    std::snprintf(lmtp.HostName, sizeof lmtp.HostName, "%s", config.DomainName);
    std::snprintf(lmtp.StoreRoot, sizeof lmtp.StoreRoot, "%s", config.MainPath);
    lmtp.MaxMessageBytes = SettingNumber(SettingId::MaxMessageBytes);
}

// Each accept loop's own list of the trusted balancers, parsed again when a
// reload changed them: the loops share nothing that changes.
class Pop3Listener::TrustedProxies {
public:
    explicit TrustedProxies(const NetworkList& at_start)
        : list_(at_start), text_(SettingText(SettingId::ProxyTrustedNetworks)) {}

    // The list of the settings this thread reads now (the connection's).
    const NetworkList& Current() {
        const char* now = SettingText(SettingId::ProxyTrustedNetworks);
        if (text_ == now) return list_;
        NetworkList fresh;
        NetworkListError error;
        if (fresh.Parse(now, &error)) list_ = std::move(fresh);  // a reload took only a list that parses
        text_ = now;
        return list_;
    }

private:
    NetworkList list_;
    std::string text_;
};

void Pop3Listener::AcceptConnections(void (*serving)()) {
    platform::WriteOut("Waiting for a client's connection...\n\n");
    platform::FlushOut();
    platform::StartConsoleWriter(static_cast<std::size_t>(SettingNumber(SettingId::EchoQueueLines)));
    if (serving != nullptr) serving();
    for (std::size_t i = 1; i < Endpoints.size(); ++i) {
        auto* start = new LoopStart{Settings, Endpoints[i]};
        if (int error = platform::StartDetachedThread(AcceptThread, start); error != 0) {
            delete start;
            FatalStartupError("A thread for accepting could not be started: error ", error);
        }
    }
    AcceptLoop(*Settings, Endpoints[0]);
    Metrics.Stop();
    platform::NetCleanup();
}

void Pop3Listener::AcceptThread(void* start) {
    LoopStart where = *static_cast<LoopStart*>(start);
    delete static_cast<LoopStart*>(start);
    AcceptLoop(*where.Settings, where.Where);
}

void Pop3Listener::AcceptLoop(const Shared& shared, const Endpoint& where) {
    TrustedProxies proxies(shared.TrustedProxies);
    for (;;) {
        if (RefusalsUnreported() && !platform::WaitForConnection(where.Socket, kRefusalReportMs)) {
            ReportUnreportedRefusals();
            continue;
        }
        platform::NetAddress peer;
        platform::Socket client = platform::Accept(where.Socket, &peer);
        if (client == platform::kInvalidSocket) {
            int error = platform::LastNetError();
            platform::WriteErrCode("accept() failed with error ", error);
            if (platform::IsResourceAcceptError(error)) std::this_thread::sleep_for(kResourcePause);
            if (platform::IsTransientAcceptError(error)) continue;
            break;
        }
        // The running settings of this moment: the connection's limits here,
        // and its session's for its whole life.
        PinnedSettings settings(CurrentSettings());
        if (where.Kind == Service::Lmtp) StartLmtp(shared, client, peer);
        else StartPop3(shared, proxies, client, peer, where.Kind == Service::Pop3s);
    }
    if (!platform::CloseSocket(where.Socket))
        platform::WriteErrCode("closesocket() failed with error ", platform::LastNetError());
}

// A trusted balancer's connection counts in all from here on, and toward its
// client's address once its header names the client, on the session's thread;
// any other is admitted under both limits here.
void Pop3Listener::StartPop3(const Shared& shared, TrustedProxies& proxies, platform::Socket client,
                             const platform::NetAddress& peer, bool implicit_tls) {
    bool proxied = proxies.Current().Contains(peer);
    LimitKey key = LimitKeyOf(peer);
    LimitScope scope = proxied ? LimitScope::InAll : LimitScope::Both;
    if (!AdmitConnection(client, key, Pop3Refusal(implicit_tls), scope)) return;
    // The new thread owns the session from here on; the loop keeps nothing of it.
    // Memory that runs out here refuses this client and nothing else.
    auto* session = new (std::nothrow) Pop3Session(client, shared.Config, peer, key);
    if (session == nullptr) {
        ConnectionLimits::Instance().Release(key, scope);  // its place was never handed to the session
        return CloseWithoutSession(client, platform::OutOfMemoryError());
    }
    int error = platform::OutOfMemoryError();
    if (session->IsComplete()) {
        if (!proxied) ReportAcceptedConnection(peer);
        if (!proxied) metrics::CountAccepted(implicit_tls ? metrics::Service::Pop3s : metrics::Service::Pop3);
        session->HoldPlace(scope);
        if (implicit_tls) session->UseImplicitTls();
        error = platform::StartDetachedThread(proxied ? ProxiedSessionThread : SessionThread, session);
        if (error == 0) return;
    } else {
        ConnectionLimits::Instance().Release(key, scope);  // its place was never handed to the session
    }
    ReportNoThread(error);
    session->CloseUnserved(true);  // the session owns the connection
    delete session;
}

void Pop3Listener::StartLmtp(const Shared& shared, platform::Socket client, const platform::NetAddress& peer) {
    LimitKey key = LimitKeyOf(peer);
    if (!AdmitConnection(client, key, kLmtpTooManyConnections)) return;
    // Memory that runs out here refuses this client and nothing else.
    LmtpSettings settings = shared.Lmtp;
    settings.MaxMessageBytes = SettingNumber(SettingId::MaxMessageBytes);
    LmtpSession* session = nullptr;
    try {
        session = new LmtpSession(client, settings);
    } catch (const std::bad_alloc&) {
        ConnectionLimits::Instance().Release(key);
        return CloseWithoutSession(client, platform::OutOfMemoryError());
    }
    session->HoldPlace(key);
    metrics::CountAccepted(metrics::Service::Lmtp);
    int error = platform::StartDetachedThread(LmtpSessionThread, session);
    if (error == 0) return;
    ReportNoThread(error);
    delete session;  // which shuts the connection down and closes it
}
