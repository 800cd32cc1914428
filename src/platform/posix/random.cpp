// The random source on POSIX: getrandom(), which waits only until the kernel's
// pool is first seeded.
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace platform {

bool FillRandom(void* data, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(data);
    while (size > 0) {
        ssize_t got = getrandom(bytes, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace platform
