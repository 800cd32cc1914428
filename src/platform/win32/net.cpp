// Windows Sockets 2 behind the platform socket calls.
#include "platform/net.h"

#include "base/limits.h"

#include <cstdio>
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

std::uint32_t ParseIPv4(const char* text) { return inet_addr(text); }

Socket CreateTcpSocket() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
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
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = address;
    return bind(Native(s), reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
}

bool Listen(Socket s, int backlog) { return listen(Native(s), backlog) == 0; }

Socket Accept(Socket listener, PeerAddress* peer) {
    sockaddr_storage from{};
    int length = sizeof from;
    SOCKET client = accept(Native(listener), reinterpret_cast<sockaddr*>(&from), &length);
    if (client == INVALID_SOCKET) return kInvalidSocket;
    peer->IsIPv4 = from.ss_family == AF_INET;
    peer->Text[0] = '\0';
    peer->Port = 0;
    if (peer->IsIPv4) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&from);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&v4->sin_addr);
        std::snprintf(peer->Text, sizeof peer->Text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
        peer->Port = ntohs(v4->sin_port);
    }
    return static_cast<Socket>(client);
}

bool IsTransientAcceptError(int code) {
    switch (code) {
        // WSAECONNRESET: the client gave up before its connection was taken.
        case WSAECONNRESET: case WSAECONNABORTED: case WSAEINTR: case WSAEINPROGRESS:
        case WSAENETDOWN: case WSAENOPROTOOPT: case WSAEHOSTDOWN: case WSAEHOSTUNREACH:
        case WSAEOPNOTSUPP: case WSAENETUNREACH: case WSAEWOULDBLOCK:
            return true;
        default:
            return IsResourceAcceptError(code);
    }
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
    WSAIoctl(Native(s), SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive, nullptr, 0, &returned, nullptr,
             nullptr);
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

long Receive(Socket s, char* buffer, std::size_t size) {
    int want = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
    int got = recv(Native(s), buffer, want, 0);
    if (got != SOCKET_ERROR) return static_cast<long>(got);
    return WSAGetLastError() == WSAETIMEDOUT ? kTimedOut : -1;
}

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
bool CloseSocket(Socket s) { return closesocket(Native(s)) == 0; }

}  // namespace platform
