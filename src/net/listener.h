// The network side of the main thread: the listening socket and the accept loop
// that gives every connection a thread of its own.
#pragma once
#include <cstdint>

#include "base/address_key.h"
#include "platform/net.h"
#include "base/server_config.h"

class Pop3Listener {
public:
    // Starts the network, binds to the record's address and port and listens.
    // Returns only when the socket listens; every failure ends the process.
    explicit Pop3Listener(const ServerConfig& config);

    // Accepts clients until accepting fails for good, then closes the listening
    // socket, cleans up the network and returns.
    void AcceptConnections();

private:
    static AddressKey KeyOf(const platform::PeerAddress& peer);
    void Refuse(platform::Socket client);
    void ReportRefusals();
    void StartSession(platform::Socket client, const AddressKey& key);
    void ReportClient(const platform::PeerAddress& peer);

    std::int64_t RefusedSinceReport = 0;
    std::int64_t LastRefusalReport = 0;

    std::int64_t AcceptTime = 0;
    std::uint32_t BindAddress = 0;
    platform::PeerAddress ClientAddress{};
    platform::Socket ListenSocket = platform::kInvalidSocket;
    platform::Socket ClientSocket = platform::kInvalidSocket;
    ServerConfig Config;
};
