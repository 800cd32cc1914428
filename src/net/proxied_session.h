// A POP3 connection from a trusted load balancer: its PROXY header is read on
// the session's own thread, so that a slow or silent balancer never holds up
// the accept loop; the client it names then counts as the peer everywhere.
#pragma once
#include <cstddef>

#include "net/proxy_header.h"
#include "platform/net.h"

// How long a trusted peer may take to send its header (the login timeout, when
// that is shorter).
inline constexpr int kProxyHeaderWaitMs = 10000;

struct ProxyReading {
    const char* Failure = nullptr;  // nullptr: a whole, well-formed header
    platform::NetAddress Client;    // the header's source; the connection's peer for LOCAL and UNKNOWN
};

// Receives the header from the socket within wait_ms; peer is the connection's
// own address. Takes the header's bytes only (never more than kMaxProxyHeader):
// the client's own bytes after it stay in the socket.
ProxyReading ReadProxyHeader(platform::Socket socket, const platform::NetAddress& peer, int wait_ms);

// Thread routine for a Pop3Session (built with the balancer's address) whose
// connection begins with a PROXY header: reads it, admits the real client under
// the connection limits, reports it and runs the session; a bad header or a
// refused client closes the connection. Takes over the session object.
void ProxiedSessionThread(void* session);
