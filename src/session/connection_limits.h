// How many sessions run at once, in all and from one client address: the accept
// loop asks before it starts a session, and the session gives its place back when
// it ends. Memory grows only with the sessions that run.
#pragma once
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "session/limit_key.h"

// Which limits a place counts toward. A trusted balancer's connection counts in
// all from its first byte, and toward its client's address once the header has
// named the client: the balancer is trusted with addresses, never with limits.
enum class LimitScope : unsigned { InAll = 1, Address = 2, Both = 3 };

inline bool Covers(LimitScope scope, LimitScope part) {
    return (static_cast<unsigned>(scope) & static_cast<unsigned>(part)) != 0;
}

class ConnectionLimits {
public:
    static ConnectionLimits& Instance();

    // Takes a place for a new session from this address, in the scope's limits;
    // false (nothing taken) when one of them is reached, and *reached, when
    // given, says which.
    bool Admit(const LimitKey& key, std::int64_t max_in_all, std::int64_t max_per_address,
               LimitScope scope = LimitScope::Both, LimitScope* reached = nullptr);
    void Release(const LimitKey& key, LimitScope scope = LimitScope::Both);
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
    explicit ConnectionPlace(const LimitKey& key, LimitScope scope = LimitScope::Both)
        : key_(key), scope_(static_cast<unsigned>(scope)) {}
    ~ConnectionPlace() {
        if (scope_ != 0) ConnectionLimits::Instance().Release(key_, static_cast<LimitScope>(scope_));
    }
    ConnectionPlace(const ConnectionPlace&) = delete;
    ConnectionPlace& operator=(const ConnectionPlace&) = delete;

    // A place in all, admitted before a balancer's header, that now also holds
    // the place of the client the header named.
    void AddAddress(const LimitKey& key) {
        key_ = key;
        scope_ |= static_cast<unsigned>(LimitScope::Address);
    }

private:
    LimitKey key_{};
    unsigned scope_ = 0;  // the LimitScope bits held; 0: none
};
