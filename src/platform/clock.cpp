// Wall-clock time and the ctime form, formatted here because the C library pads
// the day of month with a blank where a zero is wanted; the text is the same on
// every platform.
#include "platform/clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace platform {

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::int64_t MonotonicMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void FormatCtime(std::int64_t time, char* buffer) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t when = static_cast<std::time_t>(time);
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &when);
#else
    localtime_r(&when, &local);
#endif
    // Four digits of the year, as long as the year has four.
    std::snprintf(buffer, 26, "%s %s %02d %02d:%02d:%02d %04d\n", kDays[local.tm_wday % 7], kMonths[local.tm_mon % 12],
                  local.tm_mday % 100, local.tm_hour % 100, local.tm_min % 100, local.tm_sec % 100,
                  (local.tm_year + 1900) % 10000);
}

}  // namespace platform
