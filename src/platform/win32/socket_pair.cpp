// Windows has no socketpair: a loopback listener on a free port, one connection
// to it, and the listener closed again.
#include "platform/socket_pair.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace platform {
namespace {

// Makes two connected TCP sockets within one thread: binding to port 0 lets Windows pick the port,
// getsockname writes it back into the same address, and ConnectedSocketPair connects there.
bool ListenOnLoopback(SOCKET listener, sockaddr_in* where) {
    where->sin_family = AF_INET;
    where->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    where->sin_port = 0;
    int length = sizeof *where;
    return bind(listener, reinterpret_cast<sockaddr*>(where), sizeof *where) == 0 &&
           getsockname(listener, reinterpret_cast<sockaddr*>(where), &length) == 0 && listen(listener, 1) == 0;
}

}  // namespace

bool ConnectedSocketPair(Socket ends[2]) {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return false;
    sockaddr_in where{};
    SOCKET client = INVALID_SOCKET, server = INVALID_SOCKET;
    if (ListenOnLoopback(listener, &where)) {
        client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // The listener's backlog completes the connect before accept is called, so these blocking
        // calls need no second thread.
        if (client != INVALID_SOCKET && connect(client, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0)
            server = accept(listener, nullptr, nullptr);
    }
    closesocket(listener);
    // Any failed step above leaves server invalid, so this one test covers them all; client may
    // already be open.
    if (server == INVALID_SOCKET) {
        if (client != INVALID_SOCKET) closesocket(client);
        return false;
    }
    // Written only on success; the caller must then close both ends.
    ends[0] = static_cast<Socket>(client);
    ends[1] = static_cast<Socket>(server);
    return true;
}

}  // namespace platform
