// Leftovers of deliveries that never finished: a writer killed between creating
// its temporary ".." file and renaming it (a delivery agent past the MTA's time
// limit, a server killed during LMTP) leaves the file for ever, since no maildrop
// counts it. Such a file is removed once its writer is known to be gone.
//
// A temporary name is ".." followed by the delivery's final name,
// "<time>.P<pid>Q<n>.<host>" (see delivery.h). Its writer is gone when the host
// is this machine and no process with that id runs, or when the time in the name
// is more than a day ago (a writer on another machine, or a cut host name). A
// file of a delivery still running, here or on another machine, is never touched.
#pragma once
#include <cstdint>

struct TemporaryDeliveryName {
    std::int64_t Stamp = 0;  // microseconds since 1970
    long ProcessId = 0;
    const char* Host = "";  // points into the name
};

// Splits a temporary name; false for any other name.
bool ParseTemporaryDeliveryName(const char* name, TemporaryDeliveryName* parts);

// The rule above, with the clock, this machine's name and the process test given.
bool IsStaleDelivery(const TemporaryDeliveryName& parts, std::int64_t now_microseconds, const char* this_host,
                     bool (*process_runs)(long pid));

// When `name` in the mailbox directory is a stale temporary file, removes it and
// says so in one console line. Cheap for every other name.
void RemoveIfStaleDelivery(const char* mailbox_directory, const char* name);

// At start: every mailbox directory of the store, looked through once.
void RemoveStaleDeliveries(const char* store_root);
