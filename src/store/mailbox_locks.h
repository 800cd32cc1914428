// The process-wide set of mailboxes held by logged-in sessions: a mailbox is open
// in at most one session at a time. Names are compared byte for byte.
#pragma once
#include <mutex>
#include <set>
#include <string>
#include <string_view>

class MailboxLocks {
public:
    static MailboxLocks& Instance();

    bool IsLocked(std::string_view name);
    // Tests and inserts under one hold of the mutex: of two sessions logging in to
    // one mailbox at the same moment, exactly one gets true.
    bool TryLock(std::string_view name);
    // A name that is not held is ignored.
    void Unlock(std::string_view name);

private:
    std::mutex mutex_;
    std::set<std::string, std::less<>> held_;
};
