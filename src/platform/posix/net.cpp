// POSIX sockets behind the platform socket calls.
#include "platform/net.h"

#include "base/limits.h"
#include "platform/resource_error.h"
#include "platform/socket_address.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace platform {

// Wraps the BSD socket calls for IPv4 and IPv6 TCP: create, bind, listen and accept on the server
// side, then tune, receive, send, wait and close per connection. Most calls report failure by
// their result alone and leave the reason in errno, so LastNetError must be asked before another
// system call overwrites it. The predicates on error codes then sort that reason into timeout,
// would-block, or an accept failure worth retrying. No state is kept here beyond the descriptor,
// which the caller owns and closes.
int NetStartup() { return 0; }
void NetCleanup() {}
int LastNetError() { return errno; }

Socket CreateTcpSocket() { return socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }

Socket CreateTcpSocket(AddressFamily family) {
    return socket(family == AddressFamily::IPv4 ? AF_INET : AF_INET6, SOCK_STREAM, IPPROTO_TCP);
}

namespace {

// Connections the server closed itself linger in TIME_WAIT for a minute; without
// this a restart on the same port would fail all that time. A port another
// program listens on is still refused.
void AllowQuickRestart(Socket s) {
    // Must come before bind(), which is when the option is consulted.
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

bool BindIPv6(Socket s, const NetAddress& address) {
    int on = 1;
    // Set before bind, so that an IPv6 wildcard socket leaves the same port free for a separate
    // IPv4 socket.
    if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) return false;
    AllowQuickRestart(s);
    sockaddr_in6 where = IPv6SocketAddress(address);
    return bind(s, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
}

}  // namespace

bool BindIPv4(Socket s, std::uint32_t address, std::uint16_t port) {
    // All bits are set in this address, so the test holds in either byte order. errno is set by
    // hand so that the caller finds a reason as after a failed bind().
    if (address == INADDR_BROADCAST) {
        errno = EADDRNOTAVAIL;
        return false;
    }
    AllowQuickRestart(s);
    sockaddr_in where = IPv4SocketAddress(address, port);
    return bind(s, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
}

bool BindAddress(Socket s, const NetAddress& address) {
    if (address.Family == AddressFamily::IPv6) return BindIPv6(s, address);
    std::uint32_t v4;
    // The first four bytes are already in network order and are copied as they stand; only the
    // port is converted later.
    std::memcpy(&v4, address.Bytes, sizeof v4);
    return BindIPv4(s, v4, address.Port);
}

bool Listen(Socket s, int backlog) { return listen(s, backlog) == 0; }

// After a bind to port 0 this is how to learn the port the system chose.
bool LocalAddress(Socket s, NetAddress* address) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return false;
    *address = FromSocketAddress(bound);
    return true;
}

Socket Accept(Socket listener, NetAddress* peer) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    // The storage is large enough for either family; on failure *peer is left untouched.
    Socket client = accept(listener, reinterpret_cast<sockaddr*>(&from), &length);
    if (client < 0) return kInvalidSocket;
    *peer = FromSocketAddress(from);
    return client;
}

// False only when the time ran out. A failed poll, a signal included, also gives true, so true
// does not promise that a connection is waiting.
bool WaitForConnection(Socket listener, int milliseconds) {
    pollfd watch{listener, POLLIN, 0};
    return poll(&watch, 1, milliseconds) != 0;
}

// Linux accept() also hands over network errors already pending on the new connection; they
// concern that one client, not the listener. Running out of resources counts too: EMFILE reaches
// the default and gives true, EBADF gives false.
bool IsTransientAcceptError(int code) {
    switch (code) {
        case ECONNABORTED:
        case EINTR:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case EHOSTUNREACH:
#if defined(ENONET)
        case ENONET:  // Linux only
#endif
        case EOPNOTSUPP:
        case ENETUNREACH: return true;
        default: return IsResourceAcceptError(code);
    }
}

// A socket that cannot be made for want of buffers counts as well.
bool IsResourceAcceptError(int code) { return IsResourceError(code) || code == ENOBUFS; }

// A silent, vanished peer is given up after about idle + interval * probes seconds: 60, 10 and 3
// would make 90. TCP_NODELAY sends short replies without waiting for earlier data to be
// acknowledged.
void TuneConnection(Socket s) {
    int on = 1, idle = limits::kKeepAliveIdleSeconds, interval = limits::kKeepAliveIntervalSeconds,
        probes = limits::kKeepAliveProbes;
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

namespace {

void SetTimeOption(Socket s, int option, int milliseconds) {
    timeval limit{};
    limit.tv_sec = milliseconds / 1000;
    // The remainder goes in as microseconds: 1500 ms becomes 1 s and 500000 us. Zero in both
    // fields means no limit.
    limit.tv_usec = (milliseconds % 1000) * 1000;
    setsockopt(s, SOL_SOCKET, option, &limit, sizeof limit);
}

}  // namespace

void SetReceiveWait(Socket s, int milliseconds) { SetTimeOption(s, SO_RCVTIMEO, milliseconds); }

void SetIdleLimit(Socket s, int milliseconds) {
    SetTimeOption(s, SO_SNDTIMEO, milliseconds);
#if defined(TCP_USER_TIMEOUT)
    // This option takes milliseconds directly, unlike the timeval above.
    unsigned unacknowledged = static_cast<unsigned>(milliseconds);
    setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged, sizeof unacknowledged);
#endif
}

namespace {

long ReceiveWith(Socket s, char* buffer, std::size_t size, int flags) {
    for (;;) {
        ssize_t got = recv(s, buffer, size, flags);
        if (got >= 0) return static_cast<long>(got);
        // On a blocking socket this means the receive wait passed; kTimedOut keeps it apart from
        // 0, the peer's orderly close, and from -1.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return kTimedOut;
        if (errno != EINTR) return -1;
    }
}

}  // namespace

long Receive(Socket s, char* buffer, std::size_t size) { return ReceiveWith(s, buffer, size, 0); }
// The bytes stay queued, so the next Receive gets them again.
long Peek(Socket s, char* buffer, std::size_t size) { return ReceiveWith(s, buffer, size, MSG_PEEK); }

// One attempt at best effort: what does not fit in the send buffer is dropped and no failure is
// reported.
void SendWithoutWaiting(Socket s, const char* data, std::size_t size) {
    while (send(s, data, size, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {}
}

// The system's limit on unacknowledged data is the idle limit too, and it usually
// ends a connection whose client reads nothing before the send's own wait does.
bool IsTimeoutError(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT; }

// send() may take only part: 1000 bytes with 600 taken leaves 400 for the next round. After false,
// some bytes may already have gone out. MSG_NOSIGNAL turns a write to a closed connection into
// EPIPE instead of SIGPIPE.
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
// The peer reads end of stream, while its own data can still be received here.
bool ShutdownSending(Socket s) { return shutdown(s, SHUT_WR) == 0; }

bool SetBlocking(Socket s, bool blocking) {
    int flags = fcntl(s, F_GETFL);
    if (flags < 0) return false;
    // Only the one bit changes; the other status flags are kept.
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
        // A signal restarts the wait with the full timeout.
        if (errno != EINTR) return SocketWait::Failed;
    }
}

bool WouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }
// Not repeated on EINTR: Linux has released the descriptor by then, and its number may already
// belong to another thread's file.
bool CloseSocket(Socket s) { return close(s) == 0; }

}  // namespace platform
