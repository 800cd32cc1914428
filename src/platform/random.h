// The operating system's random source.
#pragma once
#include <cstddef>

namespace platform {

// Fills data[size] with random bytes fit for salts and keys (getrandom on Linux,
// BCryptGenRandom on Windows); false when the source fails.
bool FillRandom(void* data, std::size_t size);

}  // namespace platform
