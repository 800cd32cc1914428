// Unique-ids of messages: taken from the message's file name, so they stay the
// same across sessions and restarts, and deleting one message changes no other.
#pragma once
#include <cstddef>

#include "base/limits.h"

// Room for the longest id and its NUL.
inline constexpr std::size_t kUniqueIdSize = limits::kMaxUniqueId + 1;

// A file name of 1 to 70 characters in 0x21..0x7E that does not begin with "="
// is its own id; any other name becomes "=" and 16 hex digits of a 64-bit hash,
// so the two forms can never meet.
void UniqueIdOf(const char* file_name, char* id);
