// ConnectionLimits.
#include "session/connection_limits.h"

// Counts running sessions in all and per client key. One mutex covers both the check and the
// taking of a place, so two threads cannot share the last one. Each successful Admit needs exactly
// one Release.
ConnectionLimits& ConnectionLimits::Instance() {
    static ConnectionLimits* limits = new ConnectionLimits;  // session threads use it until the end
    return *limits;
}

bool ConnectionLimits::Admit(const LimitKey& key, std::int64_t max_in_all, std::int64_t max_per_address,
                             LimitScope scope, LimitScope* reached) {
    std::lock_guard<std::mutex> hold(Lock);
    bool in_all = Covers(scope, LimitScope::InAll);
    if (in_all && InAll >= max_in_all) {
        if (reached != nullptr) *reached = LimitScope::InAll;
        return false;
    }
    if (Covers(scope, LimitScope::Address)) {
        std::int64_t& from_address = PerAddress[key];
        if (from_address >= max_per_address) {
            if (from_address == 0) PerAddress.erase(key);
            if (reached != nullptr) *reached = LimitScope::Address;
            return false;
        }
        ++from_address;
    }
    if (in_all) ++InAll;
    return true;
}

void ConnectionLimits::Release(const LimitKey& key, LimitScope scope) {
    std::lock_guard<std::mutex> hold(Lock);
    if (Covers(scope, LimitScope::Address)) {
        auto entry = PerAddress.find(key);
        if (entry != PerAddress.end() && --entry->second <= 0) PerAddress.erase(entry);
    }
    if (Covers(scope, LimitScope::InAll)) --InAll;
}

std::int64_t ConnectionLimits::Running() {
    std::lock_guard<std::mutex> hold(Lock);
    return InAll;
}
