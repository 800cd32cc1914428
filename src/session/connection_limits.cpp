// ConnectionLimits.
#include "session/connection_limits.h"

// Counts running sessions in all and per client key. One mutex covers both the check and the
// taking of a place, so two threads cannot share the last one. Each successful Admit needs exactly
// one Release.
ConnectionLimits& ConnectionLimits::Instance() {
    static ConnectionLimits* limits = new ConnectionLimits;  // session threads use it until the end
    return *limits;
}

bool ConnectionLimits::Admit(const LimitKey& key, std::int64_t max_in_all, std::int64_t max_per_address) {
    std::lock_guard<std::mutex> hold(Lock);
    if (InAll >= max_in_all) return false;
    std::int64_t& from_address = PerAddress[key];
    if (from_address >= max_per_address) {
        // A count of 0 is refused only when the limit is 0 or less; the entry operator[] just made
        // is removed again.
        if (from_address == 0) PerAddress.erase(key);
        return false;
    }
    ++from_address;
    ++InAll;
    return true;
}

void ConnectionLimits::Release(const LimitKey& key) {
    std::lock_guard<std::mutex> hold(Lock);
    auto entry = PerAddress.find(key);
    if (entry != PerAddress.end() && --entry->second <= 0) PerAddress.erase(entry);
    --InAll;
}

std::int64_t ConnectionLimits::Running() {
    std::lock_guard<std::mutex> hold(Lock);
    return InAll;
}
