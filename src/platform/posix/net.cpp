// POSIX sockets behind the platform socket calls.
#include "platform/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

int NetStartup() { return 0; }
void NetCleanup() {}
int LastNetError() { return errno; }

std::uint32_t ParseIPv4(const char* text) { return inet_addr(text); }

Socket CreateTcpSocket() { return socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }

bool BindIPv4(Socket s, std::uint32_t address, std::uint16_t port) {
    if (address == INADDR_BROADCAST) {
        errno = EADDRNOTAVAIL;
        return false;
    }
    // Connections the server closed itself linger in TIME_WAIT for a minute; without
    // this a restart on the same port would fail all that time. A port another
    // program listens on is still refused.
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = address;
    return bind(s, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
}

bool Listen(Socket s, int backlog) { return listen(s, backlog) == 0; }

std::uint16_t LocalPort(Socket s) {
    sockaddr_in where{};
    socklen_t length = sizeof where;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&where), &length) != 0 || where.sin_family != AF_INET) return 0;
    return ntohs(where.sin_port);
}

Socket Accept(Socket listener, PeerAddress* peer) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    Socket client = accept(listener, reinterpret_cast<sockaddr*>(&from), &length);
    if (client < 0) return kInvalidSocket;
    peer->IsIPv4 = from.ss_family == AF_INET;
    peer->Text[0] = '\0';
    peer->Port = 0;
    if (peer->IsIPv4) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&from);
        inet_ntop(AF_INET, &v4->sin_addr, peer->Text, sizeof peer->Text);
        peer->Port = ntohs(v4->sin_port);
    }
    return client;
}

bool IsTransientAcceptError(int code) {
    switch (code) {
        case ECONNABORTED: case EINTR: case EPROTO: case EPERM: case ENETDOWN:
        case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
        case EOPNOTSUPP: case ENETUNREACH:
            return true;
        default:
            return IsResourceAcceptError(code);
    }
}

bool IsResourceAcceptError(int code) {
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

void TuneConnection(Socket s) {
    int on = 1, idle = 60, interval = 10, probes = 6;
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

long Receive(Socket s, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t got = recv(s, buffer, size, 0);
        if (got >= 0 || errno != EINTR) return static_cast<long>(got);
    }
}

bool SendAll(Socket s, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t sent = send(s, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool ShutdownBoth(Socket s) { return shutdown(s, SHUT_RDWR) == 0; }
bool ShutdownSending(Socket s) { return shutdown(s, SHUT_WR) == 0; }

bool SetBlocking(Socket s, bool blocking) {
    int flags = fcntl(s, F_GETFL);
    if (flags < 0) return false;
    int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return wanted == flags || fcntl(s, F_SETFL, wanted) == 0;
}

SocketWait WaitForSocket(Socket s, bool for_writing, int timeout_ms) {
    pollfd watched{};
    watched.fd = s;
    watched.events = for_writing ? POLLOUT : POLLIN;
    for (;;) {
        int ready = poll(&watched, 1, timeout_ms);
        if (ready > 0) return SocketWait::Ready;  // errors and hang-ups too: the next call reports them
        if (ready == 0) return SocketWait::TimedOut;
        if (errno != EINTR) return SocketWait::Failed;
    }
}

bool WouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }
bool CloseSocket(Socket s) { return close(s) == 0; }

}  // namespace platform
