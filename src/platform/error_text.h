// The system's own words for an error code, for console lines that say why.
#pragma once

namespace platform {

// Enough for any message of either system; a longer one is cut.
struct ErrorText {
    char Text[200];
};

// The text of an error code as the system gives it (strerror on POSIX for an
// errno value, FormatMessage on Windows for a system or socket error), without
// a final period or line end, so that it can stand inside a sentence.
ErrorText DescribeError(int code);

}  // namespace platform
