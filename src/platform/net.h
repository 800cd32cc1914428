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
// The port a bound socket has (host byte order); 0 when it cannot be had.
std::uint16_t LocalPort(Socket s);
// Blocks until a client connects; kInvalidSocket on failure.
Socket Accept(Socket listener, PeerAddress* peer);
// True for accept errors after which the loop should simply try again.
bool IsTransientAcceptError(int code);
// True for accept errors that mean the process ran short of a resource (pause first).
bool IsResourceAcceptError(int code);

// Per-connection options: keep-alive probing so dead peers are found, and no
// Nagle delay so the last segment of a reply never waits for an acknowledgement.
void TuneConnection(Socket s);

// Receives up to size bytes: >0 bytes read, 0 peer closed, -1 failure.
long Receive(Socket s, char* buffer, std::size_t size);
// Sends all bytes; never raises a signal on a closed peer. False on failure.
bool SendAll(Socket s, const char* data, std::size_t size);
bool ShutdownBoth(Socket s);
// Half-close: no more sends (the peer reads its end), receiving goes on.
bool ShutdownSending(Socket s);

// Sockets block; a caller that must keep a deadline switches one to
// non-blocking for a while and waits with WaitForSocket between calls.
bool SetBlocking(Socket s, bool blocking);
enum class SocketWait { Ready, TimedOut, Failed };
// Waits at most timeout_ms for the socket to be readable (or, with for_writing, writable).
SocketWait WaitForSocket(Socket s, bool for_writing, int timeout_ms);
// True when the last failed call only could not go on without blocking.
bool WouldBlock(int code);
bool CloseSocket(Socket s);

}  // namespace platform
