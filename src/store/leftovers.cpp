// Finding and removing the temporary files of deliveries whose writer is gone.
#include "store/leftovers.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/decimal.h"
#include "base/limits.h"
#include "platform/console.h"
#include "platform/durable_file.h"
#include "platform/fs.h"
#include "store/delivery_name.h"
#include "store/mailbox_name.h"

namespace {

constexpr std::int64_t kDayMicroseconds = 86400LL * 1000 * 1000;
constexpr std::size_t kStampDigits = 16;

// Digits up to the first other character; false when there are none.
bool ReadDigits(const char** at, std::int64_t* value, std::size_t max_digits) {
    std::uint64_t number = 0;
    std::size_t used = 0;
    if (!ReadDecimalDigits(*at, max_digits, &number, &used)) return false;
    *at += used;
    *value = static_cast<std::int64_t>(number);
    return true;
}

bool Expect(const char** at, const char* text) {
    std::size_t length = std::strlen(text);
    if (std::strncmp(*at, text, length) != 0) return false;
    *at += length;
    return true;
}

void ReportRemoved(const char* path) {
    char line[limits::kConsoleLineSize];
    int length = std::snprintf(line, sizeof line, "Removed %.300s, left by a delivery that did not finish.\n", path);
    platform::WriteOut(line, static_cast<std::size_t>(length));
    platform::FlushOut();
}

}  // namespace

bool ParseTemporaryDeliveryName(const char* name, TemporaryDeliveryName* parts) {
    const char* at = name;
    std::int64_t stamp = 0;
    std::int64_t pid = 0;
    std::int64_t counter = 0;
    if (!Expect(&at, "..") || !ReadDigits(&at, &stamp, kStampDigits) || at - name != 2 + kStampDigits) return false;
    if (!Expect(&at, ".P") || !ReadDigits(&at, &pid, 10) || !Expect(&at, "Q") || !ReadDigits(&at, &counter, 20) ||
        !Expect(&at, "."))
        return false;
    parts->Stamp = stamp;
    parts->ProcessId = static_cast<long>(pid);
    parts->Host = at;
    return true;
}

bool IsStaleDelivery(const TemporaryDeliveryName& parts, std::int64_t now_microseconds, const char* this_host,
                     bool (*process_runs)(long pid)) {
    if (now_microseconds - parts.Stamp > kDayMicroseconds) return true;
    return std::strcmp(parts.Host, this_host) == 0 && !process_runs(parts.ProcessId);
}

void RemoveIfStaleDelivery(const char* mailbox_directory, const char* name) {
    TemporaryDeliveryName parts;
    if (name[0] != '.' || name[1] != '.' || !ParseTemporaryDeliveryName(name, &parts)) return;
    if (!IsStaleDelivery(parts, platform::NowMicroseconds(), DeliveryHostName(), platform::ProcessRuns)) return;
    char path[limits::kPathSize];
    int length = std::snprintf(path, sizeof path, "%s%c%s", mailbox_directory, platform::kPathSeparator, name);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) return;
    // Only a regular file is such a leftover; a link or anything else stays.
    platform::DirectoryEntry entry;
    if (!platform::StatEntry(mailbox_directory, name, &entry) || entry.Link || entry.Directory || entry.Special) return;
    if (platform::RemoveFile(path)) ReportRemoved(path);
}

void RemoveStaleDeliveries(const char* store_root) {
    std::vector<platform::DirectoryEntry> mailboxes;
    if (platform::ListDirectory(store_root, &mailboxes) != 0) return;
    for (const platform::DirectoryEntry& mailbox : mailboxes) {
        if (!mailbox.Directory || mailbox.Link || mailbox.Name == "." || mailbox.Name == "..") continue;
        char directory[limits::kPathSize];
        if (!FormMailboxPath(directory, store_root, mailbox.Name.c_str(), mailbox.Name.size())) continue;
        platform::DirectoryScan scan;
        if (scan.Open(directory) != 0) continue;
        bool known_plain_file = false;
        while (const char* name = scan.Next(&known_plain_file)) RemoveIfStaleDelivery(directory, name);
    }
}
