// How many sessions run at once, in all and from one client address: the accept
// loop asks before it starts a session, and the session gives its place back when
// it ends. Memory grows only with the sessions that run.
#pragma once
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "session/limit_key.h"

class ConnectionLimits {
public:
    static ConnectionLimits& Instance();

    // Takes a place for a new session from this address; false (nothing taken)
    // when either limit is reached.
    bool Admit(const LimitKey& key, std::int64_t max_in_all, std::int64_t max_per_address);
    void Release(const LimitKey& key);
    std::int64_t Running();

private:
    std::mutex Lock;
    std::unordered_map<LimitKey, std::int64_t, LimitKeyHash> PerAddress;
    std::int64_t InAll = 0;
};

// A session's place, given back when the session ends, whichever way.
class ConnectionPlace {
public:
    ConnectionPlace() = default;
    explicit ConnectionPlace(const LimitKey& key) : key_(key), held_(true) {}
    ~ConnectionPlace() {
        if (held_) ConnectionLimits::Instance().Release(key_);
    }
    ConnectionPlace(const ConnectionPlace&) = delete;
    ConnectionPlace& operator=(const ConnectionPlace&) = delete;

private:
    LimitKey key_{};
    bool held_ = false;
};
