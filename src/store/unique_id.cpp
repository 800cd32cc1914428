// Unique-ids from file names.
#include "store/unique_id.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Takes a file name over as its own id when IsOwnId accepts it, and otherwise formats the Fnv1a64
// hash of its bytes, so the id depends on nothing but the name.
bool IsOwnId(const char* name, std::size_t length) {
    if (length == 0 || length > kUniqueIdSize - 1 || name[0] == '=') return false;
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x21 || c > 0x7E) return false;
    }
    return true;
}

std::uint64_t Fnv1a64(const char* text, std::size_t length) {
    std::uint64_t hash = 14695981039346656037ull;
    for (std::size_t i = 0; i < length; ++i) {
        hash ^= static_cast<unsigned char>(text[i]);
        hash *= 1099511628211ull;
    }
    return hash;
}

}  // namespace

void UniqueIdOf(const char* file_name, char* id) {
    std::size_t length = std::strlen(file_name);
    if (IsOwnId(file_name, length)) {
        // The NUL is copied too; IsOwnId has capped length at kUniqueIdSize - 1, so it fits.
        std::memcpy(id, file_name, length + 1);
        return;
    }
    std::snprintf(id, kUniqueIdSize, "=%016llx", static_cast<unsigned long long>(Fnv1a64(file_name, length)));
}
