// LoginThrottle.
#include "session/login_throttle.h"

LoginThrottle& LoginThrottle::Instance() {
    static LoginThrottle* throttle = new LoginThrottle;  // session threads use it until the end
    return *throttle;
}

// The address's row; else a free or forgotten row; else the row of the longest
// quiet address among those examined, which is forgotten in its favour.
LoginThrottle::Row* LoginThrottle::FindOrTake(const LimitKey& key, std::int64_t now_ms) {
    std::size_t start = LimitKeyHash()(key) % kRows;
    Row* free_row = nullptr;
    Row* oldest = nullptr;
    for (std::size_t i = 0; i < kProbe; ++i) {
        Row& row = Rows[(start + i) % kRows];
        bool forgotten = row.Failures == 0 || now_ms - row.LastFailureMs > kMemoryMs;
        if (!forgotten && row.Key == key) return &row;
        if (forgotten && free_row == nullptr) free_row = &row;
        if (oldest == nullptr || row.LastFailureMs < oldest->LastFailureMs) oldest = &row;
    }
    Row* taken = free_row != nullptr ? free_row : oldest;
    *taken = Row{key, now_ms, 0};
    return taken;
}

std::int64_t LoginThrottle::FailureDelayMs(const LimitKey& key, std::int64_t first_delay_ms, std::int64_t now_ms) {
    int earlier;
    {
        std::lock_guard<std::mutex> hold(Lock);
        Row* row = FindOrTake(key, now_ms);
        earlier = row->Failures;
        if (row->Failures < 64) ++row->Failures;
        row->LastFailureMs = now_ms;
    }
    std::int64_t delay = first_delay_ms;
    for (int i = 0; i < earlier && delay < kMaxDelayMs; ++i) delay *= 2;
    return delay < kMaxDelayMs ? delay : kMaxDelayMs;
}
