// ReportListingFailure and the lines for mailboxes and messages that cannot be had.
#include "store/listing_failure.h"

#include <cstdio>

#include "base/limits.h"
#include "platform/console.h"
#include "platform/error_text.h"

void ReportListingFailure(int code) {
    char line[64];
    // 33 characters of text, at most ten digits and the newline fit, so length is never cut.
    int length = std::snprintf(line, sizeof line, "FindFirstFile failed with error: %u\n", static_cast<unsigned>(code));
    platform::WriteOut(line, static_cast<std::size_t>(length));
    platform::FlushOut();
}

namespace {

int NameLength(std::size_t length) { return static_cast<int>(length < limits::kPathSize ? length : limits::kPathSize); }

}  // namespace

void ReportMailboxAccessFailure(const char* name, std::size_t length, const char* how, int code) {
    if (code == 0 || platform::OpenErrorOf(code).Kind == platform::OpenFailure::NoFile) return;
    char line[limits::kPathSize + sizeof(platform::ErrorText) + 64];
    std::snprintf(line, sizeof line, "The mailbox %.*s cannot be %s: %s.", NameLength(length), name, how,
                  platform::DescribeError(code).Text);
    platform::WriteErrLine(line);
}

void ReportUnreadableMessage(const char* name, std::size_t length, const char* file_name, platform::OpenError why) {
    if (why.Kind == platform::OpenFailure::NoFile) return;
    char line[2 * limits::kPathSize + sizeof(platform::ErrorText) + 64];
    std::snprintf(line, sizeof line, "Message %s of mailbox %.*s cannot be read: %s.", file_name, NameLength(length),
                  name, platform::DescribeError(why.Code).Text);
    platform::WriteErrLine(line);
}
