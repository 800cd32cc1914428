// ReportListingFailure.
#include "store/listing_failure.h"

#include <cstdio>

#include "platform/console.h"

void ReportListingFailure(int code) {
    char line[64];
    // 33 characters of text, at most ten digits and the newline fit, so length is never cut.
    int length = std::snprintf(line, sizeof line, "FindFirstFile failed with error: %u\n", static_cast<unsigned>(code));
    platform::WriteOut(line, static_cast<std::size_t>(length));
    platform::FlushOut();
}
