// The process-wide set of mailboxes held by logged-in sessions: a mailbox is open
// in at most one session at a time. Names are compared as the file system tells
// them apart (byte for byte on POSIX; on Windows "Bob" and "bob" are one mailbox).
#pragma once
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/fs.h"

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
    struct NameOrder {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const {
            return platform::CompareFileNames(a, b) < 0;
        }
    };
    std::mutex mutex_;
    std::set<std::string, NameOrder> held_;
};
