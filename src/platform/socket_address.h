// NetAddress to and from the socket address structures, which POSIX and
// Windows sockets share: one home for both backends' conversions.
#pragma once
#include <cstdint>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "platform/net.h"

namespace platform {

// The address of a socket address structure that accept or getsockname filled in.
inline NetAddress FromSocketAddress(const sockaddr_storage& from) {
    NetAddress address;
    if (from.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&from);
        address.Family = AddressFamily::IPv6;
        std::memcpy(address.Bytes, &v6->sin6_addr, sizeof v6->sin6_addr);
        address.Port = ntohs(v6->sin6_port);
    } else if (from.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&from);
        std::memcpy(address.Bytes, &v4->sin_addr, sizeof v4->sin_addr);
        address.Port = ntohs(v4->sin_port);
    }
    return address;
}

// address in network byte order.
inline sockaddr_in IPv4SocketAddress(std::uint32_t address, std::uint16_t port) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = address;
    return where;
}

inline sockaddr_in6 IPv6SocketAddress(const NetAddress& address) {
    sockaddr_in6 where{};
    where.sin6_family = AF_INET6;
    where.sin6_port = htons(address.Port);
    std::memcpy(&where.sin6_addr, address.Bytes, sizeof where.sin6_addr);
    return where;
}

}  // namespace platform
