// Which file a stat names, for every place that looks at one.
#pragma once
#include <cstdint>
#include <sys/stat.h>

#include "platform/fs.h"

namespace platform {

inline FileIdentity IdentityOfStat(const struct stat& info) {
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace platform
