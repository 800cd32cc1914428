// Failed logins per client address: each further failure within the memory time
// waits longer before its reply. The table has a fixed number of rows, so an
// attacker with many addresses can only push older rows out, never grow it.
#pragma once
#include <cstdint>
#include <mutex>

#include "session/limit_key.h"

class LoginThrottle {
public:
    static LoginThrottle& Instance();

    // Counts one more failure of the address at now_ms and gives the delay before
    // its reply: first_delay_ms, doubled for every earlier failure still
    // remembered, at most kMaxDelayMs.
    std::int64_t FailureDelayMs(const LimitKey& key, std::int64_t first_delay_ms, std::int64_t now_ms);

    // A failure is remembered this long after the last one of its address.
    static constexpr std::int64_t kMemoryMs = 10 * 60 * 1000;
    static constexpr std::int64_t kMaxDelayMs = 60 * 1000;

private:
    struct Row {
        LimitKey Key;
        std::int64_t LastFailureMs;
        std::int32_t Failures;  // 0: a free row
    };
    // Rows examined for one address: its place and the few after it.
    static constexpr std::size_t kProbe = 8;
    static constexpr std::size_t kRows = 4096;

    Row* FindOrTake(const LimitKey& key, std::int64_t now_ms);

    std::mutex Lock;
    Row Rows[kRows] = {};
};
