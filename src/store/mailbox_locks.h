// Who holds a mailbox: the process-wide table of mailbox directories held by
// logged-in sessions, and a session's hold on its mailbox, which takes the
// table's lock and the lock file inside the mailbox (respected by every server
// process on the store), so that a mailbox is open in one session at a time.
#pragma once
#include <cstddef>
#include <mutex>
#include <set>

#include "platform/file_lock.h"
#include "platform/fs.h"

// Keyed by the directory's identity, not its name: two names of one directory
// (a link; letter case on Windows) are one mailbox.
class MailboxLocks {
public:
    static MailboxLocks& Instance();

    bool IsLocked(const platform::FileIdentity& mailbox);
    // Tests and inserts under one hold of the mutex: of two sessions logging in to
    // one mailbox at the same moment, exactly one gets true.
    bool TryLock(const platform::FileIdentity& mailbox);
    // A mailbox that is not held is ignored.
    void Unlock(const platform::FileIdentity& mailbox);

private:
    std::mutex mutex_;
    std::set<platform::FileIdentity> held_;
};

// A session of this process holds the mailbox <main_path>/<name>. False also for
// a name that names no directory.
bool IsMailboxLocked(const char* main_path, const char* name, std::size_t length);

// The name of the lock file in every mailbox directory. It begins with "..", so
// the maildrop never counts it as a message; it is never removed.
inline constexpr const char kMailboxLockFile[] = "..pop3.lock";

// One session's hold on its mailbox, released at the latest when it is destroyed.
class MailboxHold {
public:
    enum Outcome {
        kHeld,    // this hold has the mailbox
        kLocked,  // a session of this or another process has it
        kFailed,  // the lock file could not be had (reported on the console)
        kNotNow,  // the lock file could not be opened for want of descriptors or memory (reported too)
    };

    MailboxHold() = default;
    ~MailboxHold() { Release(); }
    MailboxHold(const MailboxHold&) = delete;
    MailboxHold& operator=(const MailboxHold&) = delete;

    // The process's lock first, then the lock file: a second session of this
    // process never touches the file, whose lock the process already has.
    Outcome Take(const char* main_path, const char* name, std::size_t length);
    void Release();
    bool Held() const { return held_; }

private:
    Outcome TakeLockFile(const char* mailbox_path, const char* name, std::size_t length);

    platform::FileIdentity mailbox_;
    platform::ExclusiveFileLock lock_file_;
    bool held_ = false;
};
