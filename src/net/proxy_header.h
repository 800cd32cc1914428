// The PROXY protocol header (version 1 text, version 2 binary) that a load
// balancer sends ahead of a connection's own bytes to name the real client.
// A pure parser over the bytes received so far: no I/O, no allocation.
#pragma once
#include <cstddef>
#include <string_view>

#include "platform/net.h"

// The longest version 1 line, CR LF included ("PROXY UNKNOWN" with two full IPv6 addresses and ports).
inline constexpr std::size_t kMaxProxyV1Header = 107;
// A buffer of this many bytes always holds a whole header: a version 2 header
// (16 bytes and its length) longer than this is refused. HAProxy's addresses and
// its optional fields (unique id, SNI, TLS names) stay far below it.
inline constexpr std::size_t kMaxProxyHeader = 1024;

enum class ProxyStatus {
    NeedMore,  // a prefix of a header that may still be well-formed: receive more
    Bad,       // not a well-formed header (Reason says why): close the connection
    Done,      // a whole header of Consumed bytes
};

enum class ProxyCommand {
    Local,  // v2 LOCAL or v1 UNKNOWN: the connection's own addresses stand
    Proxy,  // relayed: Source is the real client
};

struct ProxyHeader {
    ProxyStatus Status = ProxyStatus::NeedMore;
    // Bad: a short, fixed text for the console line, e.g. "v2 header: unknown command".
    const char* Reason = "";
    // Done: the header's length; bytes past it are the client's own.
    std::size_t Consumed = 0;
    int Version = 0;  // 1 or 2, once the first byte tells
    ProxyCommand Command = ProxyCommand::Local;
    // Proxy only: the client's address and port, and the address and port it connected to.
    platform::NetAddress Source;
    platform::NetAddress Destination;
};

// Parses the header at the front of bytes, the whole input received so far. Given
// more bytes of the same stream it never goes back from Bad or Done; Done comes as
// soon as the header's last byte is there, Bad as soon as no header can begin with
// the bytes. NeedMore is only ever given for fewer than kMaxProxyHeader bytes.
ProxyHeader ParseProxyHeader(std::string_view bytes);
