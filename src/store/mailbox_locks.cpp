// MailboxLocks and MailboxHold.
#include "store/mailbox_locks.h"

#include <cstdio>

#include "base/limits.h"
#include "platform/console.h"
#include "platform/resource_error.h"
#include "store/mailbox_name.h"

namespace {

bool IdentifyMailbox(const char* main_path, const char* name, std::size_t length, platform::FileIdentity* mailbox) {
    char path[limits::kPathSize];
    return FormMailboxPath(path, main_path, name, length) && platform::IdentifyDirectory(path, mailbox);
}

// "Locking the mailbox NAME in the store failed: " and why, on standard error.
void ReportLockFailure(const char* name, std::size_t length, const char* why, long error) {
    char line[limits::kPathSize + 96];
    int name_length = static_cast<int>(length < limits::kPathSize ? length : limits::kPathSize);
    if (why != nullptr)
        std::snprintf(line, sizeof line, "Locking the mailbox %.*s in the store failed: %s", name_length, name, why);
    else
        std::snprintf(line, sizeof line, "Locking the mailbox %.*s in the store failed: error %ld", name_length, name,
                      error);
    platform::WriteErrLine(line);
}

}  // namespace

MailboxLocks& MailboxLocks::Instance() {
    // Never destroyed: detached session threads may still use it while the process ends.
    static MailboxLocks* instance = new MailboxLocks;
    return *instance;
}

bool MailboxLocks::IsLocked(const platform::FileIdentity& mailbox) {
    std::lock_guard<std::mutex> hold(mutex_);
    return held_.find(mailbox) != held_.end();
}

bool MailboxLocks::TryLock(const platform::FileIdentity& mailbox) {
    std::lock_guard<std::mutex> hold(mutex_);
    return held_.insert(mailbox).second;
}

void MailboxLocks::Unlock(const platform::FileIdentity& mailbox) {
    std::lock_guard<std::mutex> hold(mutex_);
    held_.erase(mailbox);
}

bool IsMailboxLocked(const char* main_path, const char* name, std::size_t length) {
    platform::FileIdentity mailbox;
    return IdentifyMailbox(main_path, name, length, &mailbox) && MailboxLocks::Instance().IsLocked(mailbox);
}

MailboxHold::Outcome MailboxHold::Take(const char* main_path, const char* name, std::size_t length) {
    Release();
    char path[limits::kPathSize];
    if (!FormMailboxPath(path, main_path, name, length) || !platform::IdentifyDirectory(path, &mailbox_)) {
        // Gone since USER: the same refusal as a lock that cannot be had.
        ReportLockFailure(name, length, "it is no directory now", 0);
        return kFailed;
    }
    if (!MailboxLocks::Instance().TryLock(mailbox_)) return kLocked;
    Outcome outcome = TakeLockFile(path, name, length);
    if (outcome != kHeld) {
        MailboxLocks::Instance().Unlock(mailbox_);
        return outcome;
    }
    held_ = true;
    return kHeld;
}

MailboxHold::Outcome MailboxHold::TakeLockFile(const char* mailbox_path, const char* name, std::size_t length) {
    char path[limits::kPathSize];
    // A mailbox path leaves room for "password.inf", which is longer than the lock file's name.
    static_assert(sizeof kMailboxLockFile <= sizeof "password.inf");
    JoinPath(path, mailbox_path, kMailboxLockFile);
    switch (lock_file_.TryTake(path)) {
        case platform::ExclusiveFileLock::kTaken: return kHeld;
        case platform::ExclusiveFileLock::kHeldElsewhere: return kLocked;
        case platform::ExclusiveFileLock::kFailed: break;
    }
    ReportLockFailure(name, length, nullptr, lock_file_.Error());
    return platform::IsResourceError(lock_file_.Error()) ? kNotNow : kFailed;
}

// The file lock goes before the table's entry, so that a session of this process
// that finds the mailbox free also finds the file free.
void MailboxHold::Release() {
    if (!held_) return;
    lock_file_.Release();
    MailboxLocks::Instance().Unlock(mailbox_);
    held_ = false;
}
