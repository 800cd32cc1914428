// What happens to a new connection before its session runs: the connection
// limits admit it or refuse it (refusals reported at most once a second, from
// whichever thread), and the console hears of every admitted POP3 client.
#pragma once

#include "platform/net.h"
#include "session/connection_limits.h"
#include "session/limit_key.h"

// The texts a connection over a limit gets in place of the greeting.
inline constexpr char kPop3TooManyConnections[] = "-ERR [SYS/TEMP] too many connections\r\n";
inline constexpr char kLmtpTooManyConnections[] = "421 4.3.2 too many connections, try again later\r\n";

// A POP3S client waits for a handshake, where a line in the clear would only
// be a broken record: over a limit it gets no bytes at all.
inline const char* Pop3Refusal(bool implicit_tls) { return implicit_tls ? nullptr : kPop3TooManyConnections; }

// Takes a place under the scope's limits for a client counted by key. Over a
// limit the client gets the refusal text (none for nullptr), the connection is
// closed and false comes back; the place, when taken, is the caller's to hand
// to a ConnectionPlace.
bool AdmitConnection(platform::Socket client, const LimitKey& key, const char* refusal,
                     LimitScope scope = LimitScope::Both);
// The same, for a connection that has an owner: the refusal is sent, and closing
// the connection is left to its owner.
bool AdmitOrRefuse(platform::Socket client, const LimitKey& key, const char* refusal, LimitScope scope);

// Refusals counted but not yet on the console (the once-a-second rule held them
// back); an accept loop reports them once a second has passed, even when no
// further client comes.
bool RefusalsUnreported();
void ReportUnreportedRefusals();

// The two console lines of an admitted POP3 client: the time, its address in
// the standard text form and its port.
void ReportAcceptedConnection(const platform::NetAddress& peer);
