// TLS in a build without a TLS library: nothing loads, no handshake succeeds.
#include "platform/tls.h"

namespace platform {
namespace {
// Handed out by both Load and Handshake as the error, and by ReadFailure as a pointer.
constexpr const char* kNoTls = "TLS is not available: this program was built without OpenSSL";
}

bool TlsAvailable() { return false; }

// Empty, but make_unique and the defaulted destructor below need a complete type.
struct TlsServer::State {};

TlsServer::TlsServer(int) : state_(std::make_unique<State>()) {}
TlsServer::~TlsServer() = default;

bool TlsServer::Load(const char*, const char*, const TlsPolicy&, std::string* error, std::string* warning) {
    *error = kNoTls;
    warning->clear();
    return false;
}

bool TlsServer::Loaded() const { return false; }

// The note is left untouched, as it is in the OpenSSL build when nothing changed.
TlsRenewal TlsServer::CheckRenewal(std::string*) { return TlsRenewal::Unchanged; }

struct TlsConnection::State {};

TlsConnection::TlsConnection() : state_(std::make_unique<State>()) {}
TlsConnection::~TlsConnection() = default;

bool TlsConnection::Handshake(const TlsServer&, Socket, int, std::string* error) {
    *error = kNoTls;
    return false;
}

// A failure rather than 0, which the OpenSSL build returns for a connection the client closed.
long TlsConnection::Read(char*, std::size_t) { return -1; }
bool TlsConnection::Write(const char*, std::size_t) { return false; }
const char* TlsConnection::ReadFailure() const { return kNoTls; }
void TlsConnection::Shutdown() {}
const char* TlsConnection::Protocol() const { return ""; }
const char* TlsConnection::Cipher() const { return ""; }

}  // namespace platform
