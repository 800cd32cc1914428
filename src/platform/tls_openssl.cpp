// TLS with OpenSSL: the one file of the program that includes its headers.
#include "platform/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/error_text.h"
#include "platform/file.h"
#include "platform/process_user.h"

namespace platform {
namespace {

// The reason of the oldest error in this thread's queue, "" when there is none.
std::string OldestErrorReason() {
    // Peeks only: the entry stays in the queue, so callers can still examine the queue and must
    // empty it themselves.
    unsigned long code = ERR_peek_error();
    if (code == 0) return "";
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) return reason;
    // Some codes have no reason text of their own; the formatted code stands in for it.
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Empties the queue, telling whether an error of the library was in it, and
// the reason code of the first one (for the system library: the system's
// error code of the failed call).
bool TakeErrorsFinding(int library, int* first_reason = nullptr) {
    bool found = false;
    while (unsigned long code = ERR_get_error()) {
        if (found || ERR_GET_LIB(code) != library) continue;
        found = true;
        if (first_reason != nullptr) *first_reason = ERR_GET_REASON(code);
    }
    return found;
}

// "<head> cannot be read: <the system's reason>; it must be readable by user <name>":
// an ACME client writes the key for root alone, and the server runs as a user of its own.
std::string Unreadable(const std::string& head, int code) {
    std::string text = head + " cannot be read";
    if (code != 0) text += std::string(": ") + DescribeError(code).Text;
    std::string user = ProcessUserName();
    if (!user.empty()) text += "; it must be readable by user " + user;
    return text;
}

// Never asks a console for a passphrase: a protected key is refused, and said so.
int RefusePassphrase(char*, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    // A negative length tells OpenSSL that no passphrase was given, so the key load fails. The
    // flag set above lets LoadFailure name the real cause instead of a decoding error.
    return -1;
}

std::string TimeText(const ASN1_TIME* time) {
    BIO* text = BIO_new(BIO_s_mem());
    if (text == nullptr) return "?";
    ASN1_TIME_print(text, time);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied into a string before
    // BIO_free releases it.
    long length = BIO_get_mem_data(text, &data);
    std::string result(data, static_cast<std::size_t>(length > 0 ? length : 0));
    BIO_free(text);
    return result;
}

// Gives a warning, not an error: an expired or not yet valid certificate is still loaded and used.
// Expiry is tested first, and an empty result means there is nothing to say.
std::string ValidityWarning(SSL_CTX* context, const char* certificate_path) {
    // A borrowed pointer: the context keeps ownership, so it is not freed here.
    X509* leaf = SSL_CTX_get0_certificate(context);
    if (leaf == nullptr) return "";
    // The comparison is negative for a time that has passed and positive for one still to come. It
    // gives 0 when the time cannot be read, which matches neither test and so yields no warning.
    if (X509_cmp_current_time(X509_get0_notAfter(leaf)) < 0)
        return std::string("TLS certificate ") + certificate_path + " expired on " + TimeText(X509_get0_notAfter(leaf));
    if (X509_cmp_current_time(X509_get0_notBefore(leaf)) > 0)
        return std::string("TLS certificate ") + certificate_path + " is not valid before " +
               TimeText(X509_get0_notBefore(leaf));
    return "";
}

// Why a certificate or key file did not load, from the error queue.
std::string LoadFailure(const char* what, const char* holding, const char* path, bool passphrase_asked) {
    std::string head = std::string(what) + " " + path;
    if (passphrase_asked) return head + " is protected by a passphrase: store the key without one";
    // A key file that holds no key: the PEM reader finds no BEGIN line, or
    // (OpenSSL 3) no decoder takes what it finds.
    unsigned long first = ERR_peek_error();
    bool no_pem = ERR_GET_REASON(first) == PEM_R_NO_START_LINE ||
                  ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE ||
                  ERR_GET_LIB(first) == ERR_LIB_OSSL_DECODER;
    std::string reason = OldestErrorReason();
    int system_error = 0;
    if (TakeErrorsFinding(ERR_LIB_SYS, &system_error)) return Unreadable(head, system_error);
    if (no_pem) return head + " is not a PEM file holding " + holding;
    return head + " could not be loaded: " + reason;
}

constexpr const char* kCertificateWhat = "TLS certificate";
constexpr const char* kKeyWhat = "TLS private key";

// The key exchange groups, as TLS numbers them: X25519 first (fast, and
// constant-time by its design), then the NIST curves for clients without it.
struct KeyGroup {
    std::uint16_t Id;
    const char* Name;
};
constexpr KeyGroup kKeyGroups[] = {{29, "X25519"}, {23, "P-256"}, {24, "P-384"}};

// "X25519:P-256:P-384", whatever the system's configuration lists.
std::string GroupList() {
    std::string list;
    for (const KeyGroup& group : kKeyGroups) list += (list.empty() ? "" : ":") + std::string(group.Name);
    return list;
}

std::uint16_t TwoBytes(const unsigned char* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

// supported_groups: a two-byte length, then two bytes per group.
bool OffersGroup(const unsigned char* data, std::size_t size, std::uint16_t id) {
    if (size < 2) return false;
    std::size_t end = 2 + TwoBytes(data);
    if (end > size) return false;
    for (std::size_t at = 2; at + 2 <= end; at += 2)
        if (TwoBytes(data + at) == id) return true;
    return false;
}

// OpenSSL 3.0 takes the first key share a TLS 1.3 client sent in any group the
// server allows, and a system configuration may make clients send P-384 first,
// whose key exchange costs the server twenty times what X25519 does. So a
// connection allows only the first group of kKeyGroups that its client offers:
// OpenSSL then takes the client's share in it, or asks for one (a
// HelloRetryRequest, one round trip more) when the client sent none.
int AskForThePreferredKeyShare(SSL* ssl, int*, void*) {
    const unsigned char* offered = nullptr;
    const unsigned char* shares = nullptr;
    std::size_t offered_size = 0, shares_size = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &offered, &offered_size) != 1 ||
        SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_key_share, &shares, &shares_size) != 1)
        return SSL_CLIENT_HELLO_SUCCESS;  // no TLS 1.3 key exchange: the server's order decides
    for (const KeyGroup& group : kKeyGroups) {
        if (!OffersGroup(offered, offered_size, group.Id)) continue;
        SSL_set1_groups_list(ssl, group.Name);
        break;
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

// TLS 1.3 suites are numbered 0x13xx.
bool IsTls13Suite(const SSL_CIPHER* cipher) { return (SSL_CIPHER_get_protocol_id(cipher) >> 8) == 0x13; }

std::size_t CountTls13Suites(SSL_CTX* context) {
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context);
    std::size_t count = 0;
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) count += IsTls13Suite(sk_SSL_CIPHER_value(ciphers, i)) ? 1 : 0;
    return count;
}

// The policy's suites and the groups, over whatever the system's OpenSSL
// configuration gave the new context; false with *error for a list that selects
// nothing (the library passes over names it does not know).
bool ApplySuites(SSL_CTX* context, const TlsPolicy& policy, std::string* error) {
    if (SSL_CTX_set_cipher_list(context, policy.Ciphers.c_str()) != 1) {
        *error = "tls_ciphers \"" + policy.Ciphers + "\" selects no TLS 1.2 cipher suite";
        return false;
    }
    if (SSL_CTX_set_ciphersuites(context, policy.Ciphersuites.c_str()) != 1 || CountTls13Suites(context) == 0) {
        *error = "tls_ciphersuites \"" + policy.Ciphersuites + "\" selects no TLS 1.3 cipher suite";
        return false;
    }
    if (SSL_CTX_set1_groups_list(context, GroupList().c_str()) != 1) {
        *error = "TLS could not be set up: " + OldestErrorReason();
        return false;
    }
    SSL_CTX_set_client_hello_cb(context, AskForThePreferredKeyShare, nullptr);
    return true;
}

void ApplyProtocolSettings(SSL_CTX* context, TlsMinimum minimum) {
    SSL_CTX_set_min_proto_version(context, minimum == TlsMinimum::Tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
    // A client that drops the connection without close_notify has simply gone:
    // POP3 knows where its data ends, so no truncation can pass unseen.
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                     SSL_OP_IGNORE_UNEXPECTED_EOF);
    // An idle session keeps no record buffers (about 34 KiB each).
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
    static const unsigned char kSessionContext[] = "pop3";
    SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
    SSL_CTX_set_dh_auto(context, 1);
    // One ticket after a full handshake, not two: a POP3 client resumes one
    // connection at a time, and each ticket is sealed and sent for nothing.
    SSL_CTX_set_num_tickets(context, 1);
}

// A file that cannot even be examined: missing, or in a directory the process
// may not search (an ACME client's own directories are root's alone).
bool FileIsThere(const char* what, const char* path, std::string* error) {
    FileStamp stamp;
    if (StampFile(path, &stamp)) return true;
    OpenError why = LastOpenError();  // the examination leaves its code as an open does
    std::string head = std::string(what) + " " + path;
    *error = why.Kind == OpenFailure::NoFile ? head + " does not exist" : Unreadable(head, why.Code);
    return false;
}

// A context for the pair, or nullptr with *error.
SSL_CTX* NewContext(const char* certificate_path, const char* key_path, const TlsPolicy& policy, std::string* error,
                    std::string* warning) {
    if (!FileIsThere(kCertificateWhat, certificate_path, error) || !FileIsThere(kKeyWhat, key_path, error))
        return nullptr;
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) {
        *error = "TLS could not be set up: " + OldestErrorReason();
        ERR_clear_error();
        return nullptr;
    }
    ApplyProtocolSettings(context, policy.Minimum);
    if (!ApplySuites(context, policy, error)) {
        ERR_clear_error();
        SSL_CTX_free(context);
        return nullptr;
    }
    bool asked = false;
    SSL_CTX_set_default_passwd_cb(context, RefusePassphrase);
    SSL_CTX_set_default_passwd_cb_userdata(context, &asked);
    bool loaded = false;
    if (SSL_CTX_use_certificate_chain_file(context, certificate_path) != 1) {
        *error = LoadFailure(kCertificateWhat, "a certificate", certificate_path, false);
    } else if (SSL_CTX_use_PrivateKey_file(context, key_path, SSL_FILETYPE_PEM) != 1) {
        if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH)
            *error = std::string(kKeyWhat) + " " + key_path + " does not match the certificate " + certificate_path;
        else *error = LoadFailure(kKeyWhat, "a private key", key_path, asked);
    } else if (SSL_CTX_check_private_key(context) != 1) {
        *error = std::string(kKeyWhat) + " " + key_path + " does not match the certificate " + certificate_path;
    } else {
        loaded = true;
    }
    ERR_clear_error();
    SSL_CTX_set_default_passwd_cb_userdata(context, nullptr);
    if (!loaded) {
        SSL_CTX_free(context);
        return nullptr;
    }
    *warning = ValidityWarning(context, certificate_path);
    return context;
}

// A missing file stamps as all zero: its coming back is a change too.
FileStamp StampOrNone(const std::string& path) {
    FileStamp stamp;
    if (!StampFile(path.c_str(), &stamp)) stamp = FileStamp{};
    return stamp;
}

}  // namespace

bool TlsAvailable() { return true; }

struct TlsServer::State {
    explicit State(int interval_ms) : RenewalIntervalMs(interval_ms) {}
    ~State() { SSL_CTX_free(Context); }

    // The context new connections take; connections hold their own reference.
    SSL_CTX* TakeContext() {
        std::lock_guard<std::mutex> hold(ContextLock);
        // The reference is taken under the lock: otherwise Replace could free the context between
        // reading the pointer and counting it. The caller must release it with SSL_CTX_free.
        if (Context != nullptr) SSL_CTX_up_ref(Context);
        return Context;
    }
    void Replace(SSL_CTX* fresh) {
        // Takes ownership of the fresh context. The old one is released after the lock is dropped;
        // this gives up the server's reference only, so connections made from it carry on with the
        // old certificate until they end.
        SSL_CTX* old;
        {
            std::lock_guard<std::mutex> hold(ContextLock);
            old = Context;
            Context = fresh;
        }
        SSL_CTX_free(old);
    }

    const int RenewalIntervalMs;
    mutable std::mutex ContextLock;
    SSL_CTX* Context = nullptr;
    // Lets Loaded answer without a lock. It turns true at the first successful load and does not
    // go back.
    std::atomic<bool> HasContext{false};

    std::mutex RenewalLock;  // one thread at a time looks at the files
    std::atomic<std::int64_t> NextCheckMs{0};
    std::string CertificatePath;
    std::string KeyPath;
    TlsPolicy Policy;
    FileStamp CertificateSeen;
    FileStamp KeySeen;
};

TlsServer::TlsServer(int renewal_interval_ms) : state_(std::make_unique<State>(renewal_interval_ms)) {}
TlsServer::~TlsServer() = default;

bool TlsServer::Load(const char* certificate_path, const char* key_path, const TlsPolicy& policy, std::string* error,
                     std::string* warning) {
    std::lock_guard<std::mutex> hold(state_->RenewalLock);
    error->clear();
    warning->clear();
    // Stamped before reading: a change during the load is seen at the next check.
    FileStamp certificate_seen = StampOrNone(certificate_path);
    FileStamp key_seen = StampOrNone(key_path);
    SSL_CTX* context = NewContext(certificate_path, key_path, policy, error, warning);
    if (context == nullptr) return false;
    state_->CertificatePath = certificate_path;
    state_->KeyPath = key_path;
    state_->Policy = policy;
    state_->CertificateSeen = certificate_seen;
    state_->KeySeen = key_seen;
    state_->NextCheckMs.store(MonotonicMs() + state_->RenewalIntervalMs, std::memory_order_relaxed);
    state_->Replace(context);
    state_->HasContext.store(true, std::memory_order_release);
    return true;
}

bool TlsServer::Loaded() const { return state_->HasContext.load(std::memory_order_acquire); }

// The renewal of a changed pair from disk: due once per renewal interval, one
// thread at a time, a reload only when a file's stamp changed.
TlsRenewal TlsServer::CheckRenewal(std::string* note) {
    State& state = *state_;
    std::int64_t now = MonotonicMs();
    if (!Loaded() || now < state.NextCheckMs.load(std::memory_order_relaxed)) return TlsRenewal::Unchanged;
    std::unique_lock<std::mutex> hold(state.RenewalLock, std::try_to_lock);
    if (!hold.owns_lock() || now < state.NextCheckMs.load(std::memory_order_relaxed)) return TlsRenewal::Unchanged;
    state.NextCheckMs.store(now + state.RenewalIntervalMs, std::memory_order_relaxed);

    FileStamp certificate_now = StampOrNone(state.CertificatePath);
    FileStamp key_now = StampOrNone(state.KeyPath);
    if (certificate_now == state.CertificateSeen && key_now == state.KeySeen) return TlsRenewal::Unchanged;
    // Seen, whatever the outcome: a pair that failed is tried again only when it changes again.
    state.CertificateSeen = certificate_now;
    state.KeySeen = key_now;
    std::string error, warning;
    SSL_CTX* context = NewContext(state.CertificatePath.c_str(), state.KeyPath.c_str(), state.Policy, &error, &warning);
    if (context == nullptr) {
        *note = "changed TLS files not loaded, the previous certificate stays in use: " + error;
        return TlsRenewal::Kept;
    }
    state.Replace(context);
    *note = warning;
    return TlsRenewal::Renewed;
}

// Owns the SSL object. Read, Write and Shutdown depend on Established, which is true only after a
// complete handshake with the socket back in blocking mode.
struct TlsConnection::State {
    ~State() { SSL_free(Ssl); }
    SSL* Ssl = nullptr;
    bool Established = false;
    bool ShutDown = false;
    std::string ReadFailure;
};

TlsConnection::TlsConnection() : state_(std::make_unique<State>()) {}
TlsConnection::~TlsConnection() = default;

namespace {

// Why a handshake step failed, from SSL_get_error and the error queue.
std::string HandshakeFailure(int code) {
    // The reason is copied before the queue is cleared. A system-call error with an empty queue
    // means the client went away, not that the protocol failed.
    std::string reason = OldestErrorReason();
    ERR_clear_error();
    if (code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL && reason.empty()))
        return "TLS handshake failed: the client closed the connection";
    if (reason.empty()) return "TLS handshake failed";
    return "TLS handshake failed: " + reason;
}

}  // namespace

bool TlsConnection::Handshake(const TlsServer& server, Socket s, int timeout_seconds, std::string* error) {
    SSL_CTX* context = server.state_->TakeContext();
    if (context == nullptr) {
        *error = "TLS is not set up: no certificate loaded";
        return false;
    }
    SSL_free(state_->Ssl);
    state_->Established = false;
    state_->Ssl = SSL_new(context);
    SSL_CTX_free(context);  // the connection holds its own reference
    // A SOCKET fits an int: OpenSSL itself stores it so on Windows.
    if (state_->Ssl == nullptr || SSL_set_fd(state_->Ssl, static_cast<int>(s)) != 1) {
        *error = "TLS could not be set up: " + OldestErrorReason();
        ERR_clear_error();
        return false;
    }
    if (!SetBlocking(s, false)) {
        *error = "TLS handshake failed: the socket could not be made non-blocking";
        return false;
    }
    std::int64_t deadline = MonotonicMs() + static_cast<std::int64_t>(timeout_seconds) * 1000;
    bool done = false;
    for (;;) {
        ERR_clear_error();
        int result = SSL_accept(state_->Ssl);
        if (result == 1) {
            done = true;
            break;
        }
        int code = SSL_get_error(state_->Ssl, result);
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
            *error = HandshakeFailure(code);
            break;
        }
        std::int64_t left = deadline - MonotonicMs();
        SocketWait waited =
            left <= 0 ? SocketWait::TimedOut : WaitForSocket(s, code == SSL_ERROR_WANT_WRITE, static_cast<int>(left));
        if (waited == SocketWait::TimedOut) {
            *error = "TLS handshake timed out after " + std::to_string(timeout_seconds) + " s";
            break;
        }
        if (waited == SocketWait::Failed) {
            *error = "TLS handshake failed: waiting on the socket failed";
            break;
        }
    }
    if (!SetBlocking(s, true) && done) {
        *error = "TLS handshake done, but the socket could not be made blocking again";
        done = false;
    }
    state_->Established = done;
    return done;
}

// Returns the number of bytes read, 0 when the client closed, kTimedOut when nothing came in time,
// or -1 for a failure, whose reason is then kept for ReadFailure.
long TlsConnection::Read(char* buffer, std::size_t size) {
    if (!state_->Established) return -1;
    ERR_clear_error();
    std::size_t got = 0;
    if (SSL_read_ex(state_->Ssl, buffer, size, &got) == 1) return static_cast<long>(got);
    int code = SSL_get_error(state_->Ssl, 0);
    // Fetched before the calls below can overwrite it; it is used only when the error queue offers
    // no reason.
    int socket_error = LastNetError();
    // Closed means either a proper close_notify or an end at the socket that left no library error
    // behind.
    bool closed = code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0);
    if (!closed && code != SSL_ERROR_WANT_READ) {
        state_->ReadFailure = OldestErrorReason();
        if (state_->ReadFailure.empty()) state_->ReadFailure = "error " + std::to_string(socket_error);
    }
    ERR_clear_error();
    // The socket's receive wait passed: the caller may read again later.
    if (code == SSL_ERROR_WANT_READ) return kTimedOut;
    return closed ? 0 : -1;
}

bool TlsConnection::Write(const char* data, std::size_t size) {
    if (!state_->Established) return false;
    // Goes on until everything is written: if 1000 of 1500 bytes go out, the next round sends the
    // remaining 500. An empty write succeeds without calling OpenSSL, and false may come after
    // part of the data was sent.
    while (size > 0) {
        ERR_clear_error();
        std::size_t written = 0;
        if (SSL_write_ex(state_->Ssl, data, size, &written) != 1) {
            ERR_clear_error();
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

void TlsConnection::Shutdown() {
    // At most one close_notify is sent, and none before a handshake has succeeded.
    if (!state_->Established || state_->ShutDown) return;
    state_->ShutDown = true;
    ERR_clear_error();
    // Called once, so it sends this side's close_notify without waiting for the client's answer.
    SSL_shutdown(state_->Ssl);
    ERR_clear_error();
}

// The pointer leads into the stored string and holds until a later failed Read replaces the text
// or the connection is destroyed.
const char* TlsConnection::ReadFailure() const { return state_->ReadFailure.c_str(); }

// Empty until Handshake has made an SSL object.
const char* TlsConnection::Protocol() const { return state_->Ssl == nullptr ? "" : SSL_get_version(state_->Ssl); }

const char* TlsConnection::Cipher() const {
    if (state_->Ssl == nullptr) return "";
    const char* name = SSL_get_cipher_name(state_->Ssl);
    return name == nullptr ? "" : name;
}

}  // namespace platform
