// The wall clock, a monotonic clock for timeouts, and the local time in the C
// library's ctime form.
#pragma once
#include <cstdint>

namespace platform {

std::int64_t Now();

// Milliseconds of a clock that never steps back (not the wall clock): only the
// difference of two readings means anything, for deadlines and idle times.
std::int64_t MonotonicMs();

// "Thu Jan 01 10:00:00 2004\n": the day of month always with two digits. buffer >= 26.
void FormatCtime(std::int64_t time, char* buffer);

}  // namespace platform
