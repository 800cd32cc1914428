// Forming the final name of a delivered message, and the host part it carries.
#include "store/delivery_name.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/durable_file.h"

namespace {

constexpr std::size_t kHostSize = 65;

}  // namespace

// The host part of a name: letters, digits, '-' and '.'; anything else becomes '_'.
const char* DeliveryHostName() {
    static const char* host = [] {
        static char name[kHostSize];
        platform::MachineName(name, sizeof name);
        for (char* c = name; *c != '\0'; ++c) {
            bool kept = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '-' ||
                        *c == '.';
            if (!kept) *c = '_';
        }
        return name;
    }();
    return host;
}

bool FormDeliveryName(char* name, std::size_t size, std::size_t max_length, std::int64_t stamp, long pid,
                      std::uint64_t counter, const char* host) {
    int fixed = std::snprintf(name, size, "%016" PRId64 ".P%ldQ%" PRIu64 ".", stamp, pid, counter);
    if (fixed < 0 || static_cast<std::size_t>(fixed) >= size || static_cast<std::size_t>(fixed) >= max_length)
        return false;
    std::size_t room = max_length - static_cast<std::size_t>(fixed);
    if (size - 1 - static_cast<std::size_t>(fixed) < room) room = size - 1 - static_cast<std::size_t>(fixed);
    std::size_t host_length = std::strlen(host);
    if (host_length > room) host_length = room;
    std::memcpy(name + fixed, host, host_length);
    name[static_cast<std::size_t>(fixed) + host_length] = '\0';
    return true;
}
