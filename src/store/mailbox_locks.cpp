// MailboxLocks.
#include "store/mailbox_locks.h"

MailboxLocks& MailboxLocks::Instance() {
    // Never destroyed: detached session threads may still use it while the process ends.
    static MailboxLocks* instance = new MailboxLocks;
    return *instance;
}

bool MailboxLocks::IsLocked(std::string_view name) {
    std::lock_guard<std::mutex> hold(mutex_);
    return held_.find(name) != held_.end();
}

bool MailboxLocks::TryLock(std::string_view name) {
    std::lock_guard<std::mutex> hold(mutex_);
    return held_.emplace(name).second;
}

void MailboxLocks::Unlock(std::string_view name) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = held_.find(name);
    if (found != held_.end()) held_.erase(found);
}
