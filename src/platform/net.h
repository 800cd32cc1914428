// Sockets: the small set of TCP/IPv4 calls the listener and the sessions need.
// Every call reports failure by its result; LastNetError() gives the code.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

#if defined(_WIN32)
using Socket = std::uintptr_t;  // SOCKET
inline constexpr Socket kInvalidSocket = ~Socket{0};
#else
using Socket = int;
inline constexpr Socket kInvalidSocket = -1;
#endif

// Network library start-up and clean-up (Windows Sockets 2.2); POSIX needs
// neither, and there start-up gives 0.
int NetStartup();
void NetCleanup();

// The error code of the last failed call on this thread, in the platform's numbering.
int LastNetError();

// inet_addr of the C library: a malformed or empty text gives 255.255.255.255.
std::uint32_t ParseIPv4(const char* text);
// 255.255.255.255, which BindIPv4 refuses: no client could reach it.
inline constexpr std::uint32_t kUnreachableIPv4 = 0xFFFFFFFFu;

struct PeerAddress {
    char Text[16];       // dotted decimal
    std::uint16_t Port;  // host byte order
    bool IsIPv4;
};

Socket CreateTcpSocket();
// Binds to the address (network byte order, as ParseIPv4 gives it) and port.
// The broadcast address is refused as "address not available": nobody could reach it.
bool BindIPv4(Socket s, std::uint32_t address, std::uint16_t port);
bool Listen(Socket s, int backlog);
// Blocks until a client connects; kInvalidSocket on failure.
Socket Accept(Socket listener, PeerAddress* peer);
// True for accept errors after which the loop should simply try again.
bool IsTransientAcceptError(int code);
// True for accept errors that mean the process ran short of a resource (pause first).
bool IsResourceAcceptError(int code);

// Per-connection options: keep-alive probing so dead peers are found, and no
// Nagle delay so the last segment of a reply never waits for an acknowledgement.
void TuneConnection(Socket s);

// How long Receive waits for data before it gives kTimedOut (0: for ever).
void SetReceiveWait(Socket s, int milliseconds);
// How long a send may make no progress, and (where the system has it) how long
// sent data may stay unacknowledged, before the connection counts as dead.
void SetIdleLimit(Socket s, int milliseconds);

inline constexpr long kTimedOut = -2;
// Receives up to size bytes: >0 bytes read, 0 peer closed, -1 failure, kTimedOut
// when the receive wait passed without data.
long Receive(Socket s, char* buffer, std::size_t size);
// Sends all bytes; never raises a signal on a closed peer. False on failure,
// also when the idle limit passed without progress (IsTimeoutError then holds).
bool SendAll(Socket s, const char* data, std::size_t size);
// One send that never waits: a short text to a connection that is about to be closed.
void SendWithoutWaiting(Socket s, const char* data, std::size_t size);
// True for the error code of a send that made no progress within the idle limit.
bool IsTimeoutError(int code);
bool ShutdownBoth(Socket s);
bool CloseSocket(Socket s);

}  // namespace platform
