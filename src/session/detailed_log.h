// The operator's lines that detailed_log = on adds: failed logins with their
// reason, logins, a summary of every session and why an address could not be
// listened on. Each is one console line (one journal entry under systemd) that
// names the client as the other console lines do, so that a program such as
// fail2ban can act on it. With the setting off none of them is written.
#pragma once
#include <cstddef>
#include <cstdint>

#include "metrics/metrics.h"
#include "platform/net.h"

bool DetailedLogOn();

// Its reasons are the metrics' too.
using LoginFailure = metrics::LoginFailure;

// What a session did, for its summary line.
struct SessionTally {
    std::int64_t Retrieved = 0;        // messages sent whole for RETR
    std::int64_t RetrievedOctets = 0;  // their octets as sent, dot-stuffed, CR LF line ends
    std::int64_t Deleted = 0;          // removed at QUIT's update
};

// name/length: the user name as the client gave it (shown quoted and escaped).
void LogLoginFailure(const char* name, std::size_t length, const platform::NetAddress& peer, LoginFailure why);
void LogLogin(const char* name, std::size_t length, const platform::NetAddress& peer, bool tls);
// name nullptr: the session never logged in.
void LogSessionEnd(const char* name, std::size_t length, const platform::NetAddress& peer, const SessionTally& tally,
                   std::int64_t duration_ms);
// After the bind failure's own line, on standard error: the address and the
// system's text for the error.
void LogCannotListen(const platform::NetAddress& address, int error);
