// Windows Sockets 2 behind the platform socket calls.
#include "platform/net.h"

#include "base/limits.h"
#include "platform/socket_address.h"

#include <cstdio>
#include <cstring>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16  // the probe count option of Windows 10 1703 and later
#endif

namespace platform {
namespace {

SOCKET Native(Socket s) { return static_cast<SOCKET>(s); }

}  // namespace

int NetStartup() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
}

void NetCleanup() { WSACleanup(); }

int LastNetError() { return WSAGetLastError(); }

Socket CreateTcpSocket() { return CreateTcpSocket(AddressFamily::IPv4); }

Socket CreateTcpSocket(AddressFamily family) {
    SOCKET s = socket(family == AddressFamily::IPv4 ? AF_INET : AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kInvalidSocket;
    // A socket handle that a child process inherited would keep the port open.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return static_cast<Socket>(s);
}

bool BindIPv4(Socket s, std::uint32_t address, std::uint16_t port) {
    if (address == INADDR_BROADCAST) {
        WSASetLastError(WSAEADDRNOTAVAIL);
        return false;
    }
    sockaddr_in where = IPv4SocketAddress(address, port);
    return bind(Native(s), reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
}

// Windows' SO_REUSEADDR would let another program take the port over, so it is
// left off here as for IPv4 (a closed port is free again at once on Windows anyway).
bool BindAddress(Socket s, const NetAddress& address) {
    if (address.Family == AddressFamily::IPv4) {
        std::uint32_t v4;
        std::memcpy(&v4, address.Bytes, sizeof v4);
        return BindIPv4(s, v4, address.Port);
    }
    DWORD on = 1;
    if (setsockopt(Native(s), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return false;
    sockaddr_in6 where = IPv6SocketAddress(address);
    return bind(Native(s), reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
}

bool Listen(Socket s, int backlog) { return listen(Native(s), backlog) == 0; }

bool LocalAddress(Socket s, NetAddress* address) {
    sockaddr_storage bound{};
    int length = sizeof bound;
    if (getsockname(Native(s), reinterpret_cast<sockaddr*>(&bound), &length) != 0) return false;
    *address = FromSocketAddress(bound);
    return true;
}

Socket Accept(Socket listener, NetAddress* peer) {
    sockaddr_storage from{};
    int length = sizeof from;
    SOCKET client = accept(Native(listener), reinterpret_cast<sockaddr*>(&from), &length);
    if (client == INVALID_SOCKET) return kInvalidSocket;
    *peer = FromSocketAddress(from);
    return static_cast<Socket>(client);
}

bool IsTransientAcceptError(int code) {
    switch (code) {
        // WSAECONNRESET: the client gave up before its connection was taken.
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAEINTR:
        case WSAEINPROGRESS:
        case WSAENETDOWN:
        case WSAENOPROTOOPT:
        case WSAEHOSTDOWN:
        case WSAEHOSTUNREACH:
        case WSAEOPNOTSUPP:
        case WSAENETUNREACH:
        case WSAEWOULDBLOCK: return true;
        default: return IsResourceAcceptError(code);
    }
}

bool WaitForConnection(Socket listener, int milliseconds) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Native(listener), &readable);
    timeval wait{milliseconds / 1000, (milliseconds % 1000) * 1000};
    return select(0, &readable, nullptr, nullptr, &wait) != 0;
}

bool IsResourceAcceptError(int code) {
    return code == WSAEMFILE || code == WSAENOBUFS || code == WSA_NOT_ENOUGH_MEMORY;
}

void TuneConnection(Socket s) {
    // The probe count can be set on Windows 10 and later; older versions send 10.
    tcp_keepalive keepalive{};
    keepalive.onoff = 1;
    keepalive.keepalivetime = limits::kKeepAliveIdleSeconds * 1000;
    keepalive.keepaliveinterval = limits::kKeepAliveIntervalSeconds * 1000;
    DWORD returned = 0;
    BOOL on = TRUE;
    setsockopt(Native(s), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
    WSAIoctl(Native(s), SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive, nullptr, 0, &returned, nullptr, nullptr);
    DWORD probes = limits::kKeepAliveProbes;
    setsockopt(Native(s), IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&probes), sizeof probes);
    setsockopt(Native(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

void SetReceiveWait(Socket s, int milliseconds) {
    DWORD limit = static_cast<DWORD>(milliseconds);
    setsockopt(Native(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
}

// Windows has no limit for unacknowledged data; the send limit still ends a
// client that reads nothing.
void SetIdleLimit(Socket s, int milliseconds) {
    DWORD limit = static_cast<DWORD>(milliseconds);
    setsockopt(Native(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
}

namespace {

long ReceiveWith(Socket s, char* buffer, std::size_t size, int flags) {
    int want = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
    int got = recv(Native(s), buffer, want, flags);
    if (got != SOCKET_ERROR) return static_cast<long>(got);
    return WSAGetLastError() == WSAETIMEDOUT ? kTimedOut : -1;
}

}  // namespace

long Receive(Socket s, char* buffer, std::size_t size) { return ReceiveWith(s, buffer, size, 0); }
long Peek(Socket s, char* buffer, std::size_t size) { return ReceiveWith(s, buffer, size, MSG_PEEK); }

// The refusal text is far smaller than an empty socket's send buffer, so this
// send completes at once.
void SendWithoutWaiting(Socket s, const char* data, std::size_t size) {
    send(Native(s), data, static_cast<int>(size), 0);
}

bool IsTimeoutError(int code) { return code == WSAETIMEDOUT; }

// Windows never raises a signal on a send to a closed peer: the send fails.
bool SendAll(Socket s, const char* data, std::size_t size) {
    while (size > 0) {
        int chunk = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
        int sent = send(Native(s), data, chunk, 0);
        if (sent == SOCKET_ERROR) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool ShutdownBoth(Socket s) { return shutdown(Native(s), SD_BOTH) == 0; }
bool ShutdownSending(Socket s) { return shutdown(Native(s), SD_SEND) == 0; }

bool SetBlocking(Socket s, bool blocking) {
    u_long non_blocking = blocking ? 0 : 1;
    return ioctlsocket(Native(s), FIONBIO, &non_blocking) == 0;
}

SocketWait WaitForSocket(Socket s, bool for_writing, int timeout_ms) {
    fd_set watched, failed;
    FD_ZERO(&watched);
    FD_ZERO(&failed);
    FD_SET(Native(s), &watched);
    FD_SET(Native(s), &failed);  // a failed connect or a reset shows here
    timeval limit{};
    limit.tv_sec = timeout_ms / 1000;
    limit.tv_usec = (timeout_ms % 1000) * 1000;
    int ready = select(0, for_writing ? nullptr : &watched, for_writing ? &watched : nullptr, &failed, &limit);
    if (ready > 0) return SocketWait::Ready;
    return ready == 0 ? SocketWait::TimedOut : SocketWait::Failed;
}

bool WouldBlock(int code) { return code == WSAEWOULDBLOCK; }
bool CloseSocket(Socket s) { return closesocket(Native(s)) == 0; }

}  // namespace platform
