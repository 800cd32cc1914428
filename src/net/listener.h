// The network side of the main thread: the listening sockets (conf.inf's
// address, the further listen_addresses, the LMTP port, the metrics endpoint)
// and an accept loop for each that gives every connection a thread of its own.
#pragma once
#include <vector>

#include "base/server_config.h"
#include "base/settings.h"
#include "net/metrics_endpoint.h"
#include "net/network_list.h"
#include "platform/net.h"
#include "session/lmtp/lmtp_protocol.h"

class Pop3Listener {
public:
    // Starts the network, binds to the record's address and port, then to every
    // further address of the settings, and listens. Returns only when every
    // socket listens; every failure ends the process.
    explicit Pop3Listener(const ServerConfig& config);

    // Accepts clients on every socket, the first on the calling thread, until
    // accepting there fails for good; then closes that socket, cleans up the
    // network and returns. serving, when given, is called once the console
    // writer runs, before the first client is accepted.
    void AcceptConnections(void (*serving)() = nullptr);

private:
    enum class Service { Pop3, Pop3s, Lmtp };
    struct Endpoint {
        platform::Socket Socket = platform::kInvalidSocket;
        Service Kind = Service::Pop3;
    };
    // What every accept loop reads, on whichever thread; never changed once
    // the loops run, and kept until the process ends, since loops on threads
    // of their own may still be accepting while the main thread ends it. The
    // settings that a reload changes are read from the running settings for
    // each connection instead.
    struct Shared {
        ServerConfig Config;
        NetworkList TrustedProxies;  // as the server started
        LmtpSettings Lmtp;
    };
    class TrustedProxies;
    struct LoopStart {
        const Shared* Settings;
        Endpoint Where;
    };

    void ListenOnConfAddress(const ServerConfig& config);
    void ListenOnFurtherAddresses(std::uint16_t port, Service kind, const char* what);
    void ListenOnPop3s(const ServerConfig& config);
    void ListenOnLmtp();
    void ListenOn(const platform::NetAddress& address, Service kind, const char* what);
    void TakeSettings(const ServerConfig& config);

    static void AcceptThread(void* start);
    // Runs until accepting on the socket fails for good, then closes it.
    static void AcceptLoop(const Shared& shared, const Endpoint& where);
    static void StartPop3(const Shared& shared, TrustedProxies& proxies, platform::Socket client,
                          const platform::NetAddress& peer, bool implicit_tls);
    static void StartLmtp(const Shared& shared, platform::Socket client, const platform::NetAddress& peer);

    std::vector<Endpoint> Endpoints;
    Shared* Settings;
    MetricsEndpoint Metrics;
};

// Ends the start-up with one line: the setting's text is no address literal.
[[noreturn]] void NotALiteral(const char* setting, const char* text);

// Where a listener with an address setting and a port setting listens; an
// address that is no literal ends the start-up with NotALiteral's line.
platform::NetAddress ListeningAddress(SettingId address_setting, SettingId port_setting);

// A socket bound to the address and listening; a failure ends the start-up with
// one line that names the address (what: " (LMTP)" and the like after its port).
platform::Socket ListenOrEnd(const platform::NetAddress& address, const char* what);
