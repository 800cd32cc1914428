// Wiping memory that held a password, a hash or a key once it is no longer needed.
#pragma once
#include <cstddef>

namespace platform {

// Each byte is written through a volatile pointer, so the compiler cannot drop
// the stores as dead, even just before the memory is freed or goes out of scope.
inline void WipeSecret(void* data, std::size_t size) {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

}  // namespace platform
