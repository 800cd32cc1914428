// The shards of the counts and their sum.
#include "metrics/metrics.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace metrics {
namespace {

// Totals is nothing but int64 fields: a shard is the same layout in atomics,
// so that one loop sums every field and a new field needs no code of its own.
constexpr std::size_t kFields = sizeof(Totals) / sizeof(std::int64_t);
static_assert(sizeof(Totals) == kFields * sizeof(std::int64_t));
static_assert(std::is_trivially_copyable_v<Totals>);
static_assert(sizeof(std::atomic<std::int64_t>) == sizeof(std::int64_t));

constexpr std::size_t kShards = 16;
constexpr std::size_t kCacheLine = 64;

struct alignas(kCacheLine) Shard {
    std::atomic<std::int64_t> Fields[kFields];
};

// Zero-initialised as a static; never destroyed, since detached threads count
// until the process ends.
Shard g_shards[kShards];
std::atomic<std::size_t> g_next_shard{0};

Shard& OwnShard() {
    thread_local Shard* shard = &g_shards[g_next_shard.fetch_add(1, std::memory_order_relaxed) % kShards];
    return *shard;
}

void Add(std::size_t field, std::int64_t amount) {
    OwnShard().Fields[field].fetch_add(amount, std::memory_order_relaxed);
}

template <typename Enum>
std::size_t Index(Enum value) {
    return static_cast<std::size_t>(value);
}

}  // namespace

// The index of a member of Totals among its int64 fields.
#define METRICS_FIELD(member) (offsetof(Totals, member) / sizeof(std::int64_t))

void CountAccepted(Service service) { Add(METRICS_FIELD(Accepted) + Index(service), 1); }
void CountRefused(Refusal why) { Add(METRICS_FIELD(Refused) + Index(why), 1); }
void CountLogin(LoginMethod method) { Add(METRICS_FIELD(Logins) + Index(method), 1); }
void CountLoginFailure(LoginMethod method, LoginFailure why) {
    Add(METRICS_FIELD(LoginFailures) + Index(method) * kLoginFailures + Index(why), 1);
}
void CountAutologout(Service service) { Add(METRICS_FIELD(Autologouts) + Index(service), 1); }
void CountRetrieved() { Add(METRICS_FIELD(Retrieved), 1); }
void CountMessageBytesSent(std::int64_t bytes) { Add(METRICS_FIELD(MessageBytesSent), bytes); }
void CountDeleted(std::int64_t messages) {
    if (messages != 0) Add(METRICS_FIELD(Deleted), messages);
}
void CountDelivery(DeliveryResult result, std::int64_t bytes) {
    Add(METRICS_FIELD(Deliveries) + Index(result), 1);
    if (result == DeliveryResult::Delivered) Add(METRICS_FIELD(DeliveredBytes), bytes);
}
void CountTlsHandshake(bool succeeded, TlsVersion version) {
    Add(METRICS_FIELD(Handshakes) + (succeeded ? 0 : kTlsVersions) + Index(version), 1);
}

void CountSessionEnd(std::int64_t duration_ms) {
    std::size_t bucket = 0;
    while (bucket + 1 < kDurationBuckets && duration_ms > kDurationBoundsMs[bucket]) ++bucket;
    Add(METRICS_FIELD(DurationBuckets) + bucket, 1);
    Add(METRICS_FIELD(DurationSumMs), duration_ms);
}

TlsVersion TlsVersionNamed(const char* name) {
    if (std::strcmp(name, "TLSv1.2") == 0) return TlsVersion::Tls12;
    if (std::strcmp(name, "TLSv1.3") == 0) return TlsVersion::Tls13;
    return TlsVersion::Other;
}

void GaugeHold::Take(Gauge gauge) {
    if (held_ >= 0) return;
    held_ = static_cast<int>(gauge);
    Add(METRICS_FIELD(Sessions) + Index(gauge), 1);
}

void GaugeHold::Give() {
    if (held_ < 0) return;
    Add(METRICS_FIELD(Sessions) + static_cast<std::size_t>(held_), -1);
    held_ = -1;
}

#undef METRICS_FIELD

// A gauge's shards may each be off by the sessions that moved between threads'
// shards, but their sum is exact once the counts are in.
Totals Sum() {
    std::int64_t sums[kFields] = {};
    for (const Shard& shard : g_shards) {
        for (std::size_t i = 0; i < kFields; ++i) sums[i] += shard.Fields[i].load(std::memory_order_relaxed);
    }
    Totals totals;
    std::memcpy(&totals, sums, sizeof totals);
    return totals;
}

}  // namespace metrics
