// Which file systems may answer from what they saw before, the same on every
// platform but for how the operating system names the file system's kind.
#include <cstdlib>
#include <cstring>

#include "platform/fs.h"
#include "platform/raw_file.h"

namespace platform {

bool MayServeStaleFiles(const char* path) {
    static const bool forced = [] {
        const char* value = std::getenv("POP3SERVER_TEST_STALE_FILES");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return forced || raw::IsRemoteFileSystem(path);
}

}  // namespace platform
