// Two connected stream sockets in this process, for driving a session without a
// listener (tests, fuzzing).
#pragma once

#include "platform/net.h"

namespace platform {

// Fills ends[0] and ends[1]; false on failure (nothing is left open then).
bool ConnectedSocketPair(Socket ends[2]);

}  // namespace platform
