// POSIX: a socketpair of the local domain.
#include "platform/socket_pair.h"

#include <sys/socket.h>

namespace platform {

bool ConnectedSocketPair(Socket ends[2]) { return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0; }

}  // namespace platform
