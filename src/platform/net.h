// Sockets: the small set of TCP calls (IPv4 and IPv6) the listener and the sessions need.
// Every call reports failure by its result; LastNetError() gives the code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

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

enum class AddressFamily : std::uint8_t { IPv4, IPv6 };

// A peer or bind address of either family. The address bytes are in network
// order: an IPv4 address fills the first four and leaves the rest zero, so that
// two equal addresses are equal byte for byte.
struct NetAddress {
    AddressFamily Family = AddressFamily::IPv4;
    std::uint8_t Bytes[16] = {};
    std::uint16_t Port = 0;  // host byte order
    bool operator==(const NetAddress&) const = default;
};

// The IPv4 address that ParseIPv4 gives (network byte order) with a port.
inline NetAddress IPv4Address(std::uint32_t address, std::uint16_t port) {
    NetAddress result;
    std::memcpy(result.Bytes, &address, sizeof address);
    result.Port = port;
    return result;
}

// True for an IPv6 address of the form ::ffff:a.b.c.d, an IPv4 client seen through IPv6.
bool IsIPv4Mapped(const NetAddress& address);
// An IPv4-mapped IPv6 address as the IPv4 address it stands for; any other as it is.
NetAddress Unmapped(const NetAddress& address);
// 127.0.0.0/8 (also IPv4-mapped) and ::1: a client on this machine.
bool IsLoopback(const NetAddress& address);

// Room for any address literal and its terminator, as INET6_ADDRSTRLEN
// ("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"); the text form itself is at most 39 characters.
inline constexpr std::size_t kAddressTextSize = 46;
struct AddressText {
    char Text[kAddressTextSize];
};
// The standard text form without the port: dotted decimal for IPv4, RFC 5952 for
// IPv6 (lower case, longest run of zero groups as "::"). An IPv4-mapped address is
// shown as the dotted IPv4 address it stands for.
AddressText FormatAddress(const NetAddress& address);

// Parses a literal, dotted-quad IPv4 ("192.0.2.1", exactly four decimal parts) or
// IPv6 ("2001:db8::1"); never a host name, never a zone ("%eth0"). The port is
// set to 0. False (address untouched) for anything else. Unlike ParseIPv4 this
// takes 255.255.255.255 as the address it is.
bool ParseAddress(const char* text, NetAddress* address);
// The same for text that is not NUL-terminated; a NUL byte inside it is refused.
bool ParseAddress(std::string_view text, NetAddress* address);

Socket CreateTcpSocket();
// A TCP socket of the family; kInvalidSocket on failure.
Socket CreateTcpSocket(AddressFamily family);
// Binds to the address (network byte order, as ParseIPv4 gives it) and port.
// The broadcast address is refused as "address not available": nobody could reach it.
bool BindIPv4(Socket s, std::uint32_t address, std::uint16_t port);
// Binds to the address and its port, with the same reuse rule as BindIPv4. An IPv6
// socket is made IPv6-only first, so "::" and "0.0.0.0" on one port never
// collide. The IPv4 broadcast address is refused as BindIPv4 refuses it.
bool BindAddress(Socket s, const NetAddress& address);
bool Listen(Socket s, int backlog);
// The address and port a socket is bound to (a port of 0 at bind time shows the one given).
bool LocalAddress(Socket s, NetAddress* address);
// Blocks until a client connects to a listener of either family: the peer's
// address and port; kInvalidSocket on failure.
Socket Accept(Socket listener, NetAddress* peer);
// Waits at most `milliseconds` for a connection to accept: false when none came,
// true when one waits (or the wait failed: accept then reports why).
bool WaitForConnection(Socket listener, int milliseconds);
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
// As Receive, but the bytes stay in the socket for the next Receive.
long Peek(Socket s, char* buffer, std::size_t size);
// Sends all bytes; never raises a signal on a closed peer. False on failure,
// also when the idle limit passed without progress (IsTimeoutError then holds).
bool SendAll(Socket s, const char* data, std::size_t size);
// One send that never waits: a short text to a connection that is about to be closed.
void SendWithoutWaiting(Socket s, const char* data, std::size_t size);
// True for the error code of a send that made no progress within the idle limit.
bool IsTimeoutError(int code);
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
