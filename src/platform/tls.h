// TLS for the sessions: the server's certificate and key, renewed from their
// files while the server runs, connections over an already connected socket,
// and the stream a session reads and writes, plain or TLS. No type of the TLS
// library shows here; without one (TlsAvailable() false) every call fails and
// says so.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/limits.h"
#include "platform/net.h"

namespace platform {

// False in a build without a TLS library.
bool TlsAvailable();

enum class TlsMinimum { Tls12, Tls13 };

// What connections may negotiate: the oldest version, and the suites of TLS 1.2
// (a cipher list) and of TLS 1.3 (suite names), both in OpenSSL's syntax and in
// the server's order of preference. A minimum alone gives the default suites.
struct TlsPolicy {
    TlsPolicy(TlsMinimum minimum = TlsMinimum::Tls12) : Minimum(minimum) {}
    TlsMinimum Minimum;
    std::string Ciphers = limits::kTls12Ciphers;
    std::string Ciphersuites = limits::kTls13Ciphersuites;
};

enum class TlsRenewal {
    Unchanged,  // nothing to say (not due, files unchanged, or another thread checks)
    Renewed,    // the changed files were loaded: new connections get them
    Kept,       // the changed files did not load: the pair loaded before stays
};

// A server certificate chain and its private key, with the protocol settings:
// TLS 1.2 (or 1.3) and later only, the policy's suites in the server's order,
// the key exchange groups X25519, P-256 and P-384 in that order (whatever the
// system's OpenSSL configuration names), no compression, no renegotiation asked
// for by the client, session tickets on.
// Thread-safe: any number of threads may start connections while one renews.
class TlsServer {
public:
    // renewal_interval_ms: how often CheckRenewal looks at the files at most.
    explicit TlsServer(int renewal_interval_ms = 1000);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    // Loads the chain (PEM, the server's certificate first) and the key (PEM,
    // without a passphrase). False with one line in *error for a file that is
    // missing or unreadable, not PEM, a key that does not match the
    // certificate, a cipher list that selects no suite of its version, or a
    // build without TLS; nothing is replaced then. A
    // certificate that has expired or is not valid yet loads, with a line in
    // *warning (left empty otherwise).
    bool Load(const char* certificate_path, const char* key_path, const TlsPolicy& policy, std::string* error,
              std::string* warning);
    bool Loaded() const;

    // Cheap enough to call for every connection: at most once a second it
    // compares the two files' stamps (time, size, identity) with those seen at
    // the last load, and when they changed loads them anew. Renewed or Kept is
    // given once per change, with the line for the console in *note (Kept: the
    // reason; Renewed: the expiry warning, if any, else empty).
    TlsRenewal CheckRenewal(std::string* note);

private:
    friend class TlsConnection;
    struct State;
    std::unique_ptr<State> state_;
};

// The server side of one TLS connection over a connected socket. The socket
// stays the caller's: it is neither shut down nor closed here. Writes to a
// peer that has gone raise SIGPIPE on POSIX: the process ignores it
// (PrepareProcess in platform/process.h).
class TlsConnection {
public:
    TlsConnection();
    ~TlsConnection();
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    // Runs the handshake with the pair the server holds now; the socket is
    // non-blocking meanwhile and blocking again afterwards. The first byte read
    // is the next one the socket holds: bytes the caller received before are
    // never seen here. False with one line in *error when the handshake fails
    // (not TLS, a plain-text client, a protocol refused, the peer closed) or
    // does not end within timeout_seconds.
    bool Handshake(const TlsServer& server, Socket s, int timeout_seconds, std::string* error);

    // After the handshake. Read: >0 bytes read, 0 the peer closed (with or
    // without close_notify), -1 failure, kTimedOut when the socket's receive
    // wait passed first. Write: every byte, false on failure.
    long Read(char* buffer, std::size_t size);
    bool Write(const char* data, std::size_t size);
    // Why the last Read gave -1: the library's reason ("decryption failed or bad
    // record mac"), or the socket's error; "" when nothing failed.
    const char* ReadFailure() const;
    // Sends close_notify (once) without waiting for the peer's; reads may go on.
    void Shutdown();

    // "TLSv1.3", "TLS_AES_256_GCM_SHA384"; "" before the handshake.
    const char* Protocol() const;
    const char* Cipher() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// What a session reads from and writes to: the socket itself, or TLS over it
// once StartTls succeeded. The plain path is an inline branch to the socket calls.
class Stream {
public:
    // The stream owns the socket from here on: it is closed by Close or with the stream.
    explicit Stream(Socket s) : socket_(s) {}
    ~Stream() { Close(); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    long Receive(char* buffer, std::size_t size) {
        return tls_ == nullptr ? platform::Receive(socket_, buffer, size) : tls_->Read(buffer, size);
    }
    bool SendAll(const char* data, std::size_t size) {
        return tls_ == nullptr ? platform::SendAll(socket_, data, size) : tls_->Write(data, size);
    }

    // Turns the stream into TLS: for POP3S at once, for STLS after its "+OK"
    // reply went out. For STLS the caller must first throw away every byte it
    // has received but not yet used (its line buffer): a client's bytes sent
    // before the handshake are never commands of the protected session. False
    // with *error when the handshake failed; the stream is then unusable, and
    // the caller closes the connection.
    bool StartTls(const TlsServer& server, int timeout_seconds, std::string* error);
    bool IsTls() const { return tls_ != nullptr; }
    const TlsConnection* Tls() const { return tls_.get(); }

    // close_notify where TLS runs; the socket stays open.
    void ShutdownTls();
    Socket Handle() const { return socket_; }
    bool IsOpen() const { return socket_ != kInvalidSocket; }
    // Closes the socket and forgets it, so that its number, which the system may
    // give to another connection at once, never gets this stream's bytes; false
    // when the system reported a failure (the socket is gone all the same).
    bool Close() {
        if (socket_ == kInvalidSocket) return true;
        bool closed = CloseSocket(socket_);
        socket_ = kInvalidSocket;
        return closed;
    }

private:
    Socket socket_;
    std::unique_ptr<TlsConnection> tls_;
};

}  // namespace platform
