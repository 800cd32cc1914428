// Memory helpers of the retrieval path: copies of a few hundred bytes at most,
// done inline (for a piece of a message a call into the C library costs more than
// the copy itself; only bytes inside the given ranges are read and written), and a
// hint that fetches cache lines ahead of such copies.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform {

inline constexpr std::size_t kStride = 32;

// Whole strides, then one last stride that ends at the end (it may overlap the one
// before); below a stride, two overlapping halves of the largest width that fits.
inline void CopyShort(char* to, const char* from, std::size_t size) {
    if (size > 8 * kStride) {
        std::memcpy(to, from, size);  // not short: the library's copy is the faster one
    } else if (size >= kStride) {
        for (std::size_t done = 0; done + kStride < size; done += kStride) std::memcpy(to + done, from + done, kStride);
        std::memcpy(to + size - kStride, from + size - kStride, kStride);
    } else if (size >= 16) {
        std::memcpy(to, from, 16);
        std::memcpy(to + size - 16, from + size - 16, 16);
    } else if (size >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + size - 8, from + size - 8, 8);
    } else if (size >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + size - 4, from + size - 4, 4);
    } else if (size > 0) {
        to[0] = from[0];
        to[size / 2] = from[size / 2];
        to[size - 1] = from[size - 1];
    }
}

// Buffers that are filled piece by piece and written out in large blocks are
// larger than the core's cache together; asking for the lines a little ahead of
// the copies keeps them from waiting on each one. Never faults, even past the end.
// (The address is formed as a number: it may lie past the end of the buffer.)
inline void PrefetchForWriting(const char* ahead_of) {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(ahead_of) + 1024), 1);
}

}  // namespace platform
