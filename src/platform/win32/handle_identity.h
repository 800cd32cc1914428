// Which file an open handle's information names, for every place that looks at one.
#pragma once
#include <cstdint>
#include <windows.h>

#include "platform/fs.h"

namespace platform {

inline FileIdentity IdentityOfHandleInfo(const BY_HANDLE_FILE_INFORMATION& info) {
    return FileIdentity{info.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace platform
