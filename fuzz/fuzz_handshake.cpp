// The TLS handshake phase: any bytes a client sends before the session begins,
// then the end of its sending.
//
// Property: the handshake fails (no input can finish it, since nothing reads
// the server's replies), ends well within its deadline because the input ends,
// and the connection then refuses to read or write. Sanitizers watch memory.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/tls.h"
#include "scratch.h"

namespace {

// A throw-away key and self-signed certificate, made at start: the fuzzer ships none.
void WriteTestPair(const std::string& certificate_path, const std::string& key_path) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    if (key == nullptr || certificate == nullptr) fuzzing::Fail("no key or certificate could be made");
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(certificate, name);
    if (X509_sign(certificate, key, EVP_sha256()) == 0) fuzzing::Fail("the certificate could not be signed");
    FILE* out = std::fopen(certificate_path.c_str(), "w");
    if (out == nullptr || PEM_write_X509(out, certificate) != 1) fuzzing::Fail("cannot write", certificate_path);
    std::fclose(out);
    out = std::fopen(key_path.c_str(), "w");
    if (out == nullptr || PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fuzzing::Fail("cannot write", key_path);
    std::fclose(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
}

platform::TlsServer& Server() {
    static platform::TlsServer* server = [] {
        std::string scratch = fuzzing::MakeScratchDirectory("handshake", false);
        std::string certificate = scratch + "/cert.pem", key = scratch + "/key.pem";
        WriteTestPair(certificate, key);
        auto* made = new platform::TlsServer;
        std::string error, warning;
        if (!made->Load(certificate.c_str(), key.c_str(), platform::TlsMinimum::Tls12, &error, &warning))
            fuzzing::Fail("the test pair did not load", error);
        return made;
    }();
    return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    platform::TlsServer& server = Server();
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) fuzzing::Fail("socketpair failed");
    // The whole input waits in the socket, then the client's end of sending.
    int buffer = 1 << 20;
    setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    std::size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(ends[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    shutdown(ends[1], SHUT_WR);

    platform::TlsConnection connection;
    std::string error;
    auto began = std::chrono::steady_clock::now();
    if (connection.Handshake(server, ends[0], 5, &error)) fuzzing::Fail("a handshake finished without a client");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (seconds > 4) fuzzing::Fail("the handshake waited for input that had ended", error);
    if (error.empty()) fuzzing::Fail("a failed handshake gave no reason");
    char byte;
    if (connection.Read(&byte, 1) != -1 || connection.Write("x", 1)) fuzzing::Fail("a failed connection carried data");
    close(ends[0]);
    close(ends[1]);
    return 0;
}
