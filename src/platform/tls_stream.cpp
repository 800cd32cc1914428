// The session's stream: the switch from the plain socket to TLS over it.
#include "platform/tls.h"

namespace platform {

bool Stream::StartTls(const TlsServer& server, int timeout_seconds, std::string* error) {
    auto tls = std::make_unique<TlsConnection>();
    if (!tls->Handshake(server, socket_, timeout_seconds, error)) return false;
    tls_ = std::move(tls);
    return true;
}

void Stream::ShutdownTls() {
    if (tls_ != nullptr) tls_->Shutdown();
}

}  // namespace platform
