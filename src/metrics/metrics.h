// What the server counts for its metrics endpoint: connections, logins,
// sessions, retrievals, deliveries, TLS handshakes and how long sessions last.
//
// Every count is a relaxed atomic in one of a few shards, each on cache lines of
// its own; a thread keeps to the shard it was given first (in turn, so threads
// beyond the shards' number share them), and few threads write the same line.
// A count on a path taken per line of a message must still be added once per
// batch, not per line. A scrape sums the shards. No
// count ever takes a value the client chose: the labels are fixed words.
#pragma once
#include <cstddef>
#include <cstdint>

namespace metrics {

enum class Service { Pop3, Pop3s, Lmtp };
inline constexpr std::size_t kServices = 3;

// Why a connection got no session.
enum class Refusal { Limit, AddressLimit, ProxyHeader };
inline constexpr std::size_t kRefusals = 3;

enum class LoginMethod { User, Plain, Login };
inline constexpr std::size_t kLoginMethods = 3;

// Why a login failed; also the reasons of the operator's log lines.
enum class LoginFailure {
    WrongPassword,
    NoSuchMailbox,
    MailboxLocked,
    PlaintextRefused,
    TooManyFailures,  // the failed PASS that ends the connection
    MailboxUnreadable,
};
inline constexpr std::size_t kLoginFailures = 6;

// The reply an LMTP recipient got after the message: 250, or a 4xx or 5xx.
enum class DeliveryResult { Delivered, Temporary, Permanent };
inline constexpr std::size_t kDeliveryResults = 3;

enum class TlsVersion { Tls12, Tls13, Other };
inline constexpr std::size_t kTlsVersions = 3;

// The upper bounds of the session-length histogram's buckets, in milliseconds;
// one bucket more takes every longer session (+Inf).
inline constexpr std::int64_t kDurationBoundsMs[] = {100,   500,    1000,   5000,    10000,  30000,
                                                     60000, 300000, 600000, 1800000, 3600000};
inline constexpr std::size_t kDurationBuckets = sizeof kDurationBoundsMs / sizeof kDurationBoundsMs[0] + 1;

void CountAccepted(Service service);
void CountRefused(Refusal why);
void CountLogin(LoginMethod method);
void CountLoginFailure(LoginMethod method, LoginFailure why);
void CountAutologout(Service service);
void CountRetrieved();
void CountMessageBytesSent(std::int64_t bytes);
void CountDeleted(std::int64_t messages);
void CountDelivery(DeliveryResult result, std::int64_t bytes);
void CountTlsHandshake(bool succeeded, TlsVersion version);
void CountSessionEnd(std::int64_t duration_ms);
// "TLSv1.2" and "TLSv1.3" as the TLS library names them; anything else is Other.
TlsVersion TlsVersionNamed(const char* name);

// Sessions running now: held by the session while it lives.
enum class Gauge { Pop3Sessions, LmtpSessions, TlsSessions };
class GaugeHold {
public:
    GaugeHold() = default;
    explicit GaugeHold(Gauge gauge) { Take(gauge); }
    ~GaugeHold() { Give(); }
    GaugeHold(const GaugeHold&) = delete;
    GaugeHold& operator=(const GaugeHold&) = delete;
    void Take(Gauge gauge);
    void Give();

private:
    int held_ = -1;  // the Gauge held, -1 none
};

// The sum of every shard at one moment, as the text format writes it.
struct Totals {
    std::int64_t Accepted[kServices] = {};
    std::int64_t Refused[kRefusals] = {};
    std::int64_t Logins[kLoginMethods] = {};
    std::int64_t LoginFailures[kLoginMethods][kLoginFailures] = {};
    std::int64_t Sessions[3] = {};  // by Gauge
    std::int64_t Autologouts[kServices] = {};
    std::int64_t Retrieved = 0;
    std::int64_t MessageBytesSent = 0;
    std::int64_t Deleted = 0;
    std::int64_t Deliveries[kDeliveryResults] = {};
    std::int64_t DeliveredBytes = 0;
    std::int64_t Handshakes[2][kTlsVersions] = {};        // [0] succeeded, [1] failed
    std::int64_t DurationBuckets[kDurationBuckets] = {};  // each bucket alone, not cumulative
    std::int64_t DurationSumMs = 0;
};
Totals Sum();

}  // namespace metrics
