// The TLS layer against an OpenSSL client that verifies the server, over real
// loopback sockets: handshakes, data, faults, bad files, renewal, versions.
#include "platform/process.h"
#include "platform/tls.h"

#include "temporary_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(POP3_TEST_TLS)
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

namespace {

#if !defined(POP3_TEST_TLS)

// Compiles to one of two suites, chosen by POP3_TEST_TLS. Without the macro, this single test asks
// that loading and handshaking refuse and say why. With it, an OpenSSL client mostly runs in a
// second thread while the test thread plays the server: Loopback accepts the connection, a
// TlsServer holds the certificate pair, and a TlsConnection or Stream does the handshake on the
// accepted socket. The client's findings come back in a ClientResult, which may be read only after
// the thread is joined. Renewal tests work on copies, so the certificates shared by the process
// stay as they were made.
TEST(Tls, BuildWithoutTlsSaysSoEverywhere) {
    EXPECT_FALSE(platform::TlsAvailable());
    platform::TlsServer server;
    std::string error, warning;
    EXPECT_FALSE(server.Load("a.pem", "a.key", platform::TlsMinimum::Tls12, &error, &warning));
    EXPECT_NE(error.find("not available"), std::string::npos) << error;
    platform::TlsConnection connection;
    EXPECT_FALSE(connection.Handshake(server, platform::kInvalidSocket, 1, &error));
}

#else

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::TlsMinimum;

// The certificates of make_tls_certs.sh: made once for the run, or (under Wine,
// where the script cannot run) made beforehand and named by POP3_TLS_CERTS.

class MadeCertificates {
public:
    MadeCertificates() {
        // Returning before made_ is set is what keeps the destructor from deleting a folder that
        // was handed in.
        if (const char* given = std::getenv("POP3_TLS_CERTS")) {
            folder_ = given;
            return;
        }
#if defined(POP3_TLS_CERT_SCRIPT)
        // Set before the script runs, so that whatever a failing script leaves behind is still
        // removed.
        made_ = OwnTemporaryFolder("pop3-tls-certs-");
        // The single quotes keep a path with blanks in it as one shell argument.
        std::string command = std::string("sh '") + POP3_TLS_CERT_SCRIPT + "' '" + made_.string() + "'";
        if (std::system(command.c_str()) == 0) folder_ = made_;
#endif
    }
    ~MadeCertificates() {
        std::error_code ignored;
        // The overload with an error code reports a failed removal there; the throwing one could
        // end the process from within a destructor.
        if (!made_.empty()) fs::remove_all(made_, ignored);
    }
    const fs::path& Folder() const { return folder_; }

private:
    fs::path folder_;
    fs::path made_;
};

// The set is made at the first call and removed at process exit. Initialisation of a local static
// is thread-safe, which matters because client threads come here too, through Cert.
fs::path CertificateFolder() {
    static MadeCertificates certificates;
    return certificates.Folder();
}

// With an empty folder this yields the bare name, relative to the working directory, so SetUp
// tests for an empty folder first.
std::string Cert(const std::string& name) { return (CertificateFolder() / name).string(); }

// A listening loopback socket; each Accept gives the server end of one connection.
class Loopback {
public:
    Loopback() {
        platform::NetStartup();
        listener_ = platform::CreateTcpSocket();
        // Port 0 lets the system pick a free port, so test processes running side by side do not
        // collide.
        platform::BindIPv4(listener_, platform::ParseIPv4("127.0.0.1"), 0);
        platform::Listen(listener_, 16);
        platform::NetAddress bound{};
        // The chosen port is known only after the bind, so it is read back here for the clients.
        platform::LocalAddress(listener_, &bound);
        port_ = bound.Port;
    }
    ~Loopback() {
        // The socket has to go before the network layer it belongs to is shut down.
        platform::CloseSocket(listener_);
        platform::NetCleanup();
    }
    std::uint16_t Port() const { return port_; }
    // The caller owns the returned socket and closes it; the peer's address is dropped.
    platform::Socket Accept() {
        platform::NetAddress peer{};
        return platform::Accept(listener_, &peer);
    }

private:
    platform::Socket listener_;
    std::uint16_t port_ = 0;
};

// A connected client socket as an OpenSSL BIO (which closes it when freed).
BIO* ConnectSocket(std::uint16_t port) {
    std::string where = "127.0.0.1:" + std::to_string(port);
    BIO* bio = BIO_new_connect(where.c_str());
    // BIO_new_connect only prepares the BIO; the connection itself is made by BIO_do_connect,
    // which gives 1 on success.
    if (bio != nullptr && BIO_do_connect(bio) <= 0) {
        BIO_free(bio);
        return nullptr;
    }
    return bio;
}

struct ClientOptions {
    int max_version = 0;  // 0: the library's highest
    int min_version = 0;
    std::string send;              // written after the handshake
    std::size_t expect_bytes = 0;  // then read, then "QUIT\r\n" sent and the close awaited
    std::string groups;            // the client's key exchange groups, its first share first
};

struct ClientResult {
    bool handshook = false;
    std::string peer_name;  // the server certificate's common name
    std::string received;
    bool close_notify = false;  // the server's close_notify came after the data
    std::string group;          // the key exchange group negotiated
    std::string error;
};

// A verifying client: the test CA as its only trust anchor, "localhost" as the name wanted.
ClientResult RunClient(std::uint16_t port, const ClientOptions& options) {
    ClientResult result;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(context, Cert("ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    if (options.max_version != 0 && options.max_version < TLS1_2_VERSION) {
        // Old protocols need the lowest security level to be offered at all.
        SSL_CTX_set_security_level(context, 0);
        SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0");
    }
    if (options.min_version != 0) SSL_CTX_set_min_proto_version(context, options.min_version);
    if (options.max_version != 0) SSL_CTX_set_max_proto_version(context, options.max_version);
    if (!options.groups.empty()) SSL_CTX_set1_groups_list(context, options.groups.c_str());
    SSL* ssl = SSL_new(context);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    BIO* bio = ConnectSocket(port);
    if (bio == nullptr) {
        result.error = "connect failed";
    } else {
        SSL_set_bio(ssl, bio, bio);
        result.handshook = SSL_connect(ssl) == 1;
        if (!result.handshook) result.error = "handshake failed";
    }
    if (result.handshook) {
        char name[256] = "";
        X509* peer = SSL_get1_peer_certificate(ssl);
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
        X509_free(peer);
        result.peer_name = name;
        const char* group = OBJ_nid2sn(static_cast<int>(SSL_get_negotiated_group(ssl)));
        if (group != nullptr) result.group = group;
        if (!options.send.empty()) SSL_write(ssl, options.send.data(), static_cast<int>(options.send.size()));
        char buffer[16384];
        while (result.received.size() < options.expect_bytes) {
            int got = SSL_read(ssl, buffer, sizeof buffer);
            if (got <= 0) break;
            result.received.append(buffer, static_cast<std::size_t>(got));
        }
        if (options.expect_bytes > 0) {
            SSL_write(ssl, "QUIT\r\n", 6);
            result.close_notify =
                SSL_read(ssl, buffer, sizeof buffer) == 0 && SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN;
        }
    }
    SSL_free(ssl);  // closes the socket: the server reads its end
    SSL_CTX_free(context);
    ERR_clear_error();
    return result;
}

// Gives each test a listener of its own, while the certificates are shared by the whole process.
class TlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::PrepareProcess();  // TLS writes to a closed peer, as in the server
        // Both checks are needed: the folder is empty when the script failed, and a folder named
        // by the environment may lack the file. A skip in SetUp keeps the test body from running.
        if (CertificateFolder().empty() || !fs::exists(Cert("server.pem")))
            GTEST_SKIP() << "the test certificates could not be made";
    }

    // The expectation prints the loader's message; the returned value lets the caller stop with
    // ASSERT_TRUE, since a fatal assertion here would leave only this helper.
    static bool LoadPair(platform::TlsServer* server, const std::string& certificate, const std::string& key,
                         TlsMinimum minimum = TlsMinimum::Tls12) {
        std::string error, warning;
        bool loaded = server->Load(certificate.c_str(), key.c_str(), minimum, &error, &warning);
        EXPECT_TRUE(loaded) << error;
        return loaded;
    }

    // One connection: the client in a thread, the server's handshake here.
    ClientResult Connect(const platform::TlsServer& server, const ClientOptions& options = {},
                         std::string* protocol = nullptr) {
        ClientResult result;
        // The listener has been open since the fixture was built, so the client may connect before
        // Accept is reached; the connection then waits in the backlog. The lambda writes result by
        // reference, so it must not be read before the join.
        std::thread client([&] { result = RunClient(loopback_.Port(), options); });
        platform::Socket s = loopback_.Accept();
        platform::TlsConnection connection;
        std::string error;
        bool done = connection.Handshake(server, s, 10, &error);
        if (done && protocol != nullptr) *protocol = connection.Protocol();
        if (done) {
            char buffer[64];
            // Reads on until the client closes, so the server's end stays open while the client is
            // still at work.
            while (connection.Read(buffer, sizeof buffer) > 0) {}
        }
        client.join();
        platform::CloseSocket(s);
        return result;
    }

    Loopback loopback_;
};

TEST_F(TlsTest, VerifiedHandshakeCarriesDataBothWaysAndEndsWithCloseNotify) {
    platform::TlsServer server;
    ASSERT_TRUE(LoadPair(&server, Cert("server.pem"), Cert("server.key")));

    std::string reply(300000, 'x');  // several records
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>('a' + i % 26);
    ClientResult result;
    ClientOptions options;
    options.send = "USER x\r\n";
    options.expect_bytes = reply.size();
    std::thread client([&] { result = RunClient(loopback_.Port(), options); });

    platform::Stream stream(loopback_.Accept());
    std::string error;
    ASSERT_TRUE(stream.StartTls(server, 10, &error)) << error;
    EXPECT_TRUE(stream.IsTls());
    EXPECT_STREQ(stream.Tls()->Protocol(), "TLSv1.3");
    EXPECT_NE(std::string(stream.Tls()->Cipher()), "");
    char buffer[4];  // smaller than the record: the rest stays for the next read
    auto receive = [&](std::size_t size) {
        std::string got;
        while (got.size() < size) {
            long n = stream.Receive(buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    };
    EXPECT_EQ(receive(options.send.size()), options.send);
    EXPECT_TRUE(stream.SendAll(reply.data(), reply.size()));
    EXPECT_EQ(receive(6), "QUIT\r\n");
    stream.ShutdownTls();
    EXPECT_EQ(stream.Receive(buffer, sizeof buffer), 0);  // the client closed without close_notify
    client.join();
    stream.Close();

    ASSERT_TRUE(result.handshook) << result.error;
    EXPECT_EQ(result.peer_name, "localhost");
    EXPECT_TRUE(result.received == reply) << "received " << result.received.size() << " bytes";
    EXPECT_TRUE(result.close_notify);
}

// The first bytes of a real ClientHello, for a client that is cut off in it.
std::string ClientHelloStart() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    // Memory BIOs stand in for a socket: with nothing to read in one, SSL_connect writes its hello
    // into the other and returns.
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl);  // wants to read: the hello is in out
    char* data = nullptr;
    long length = BIO_get_mem_data(out, &data);
    // Half the hello leaves a record whose header promises more bytes than arrive, so a server has
    // to wait for the rest. The bytes are copied because data points into out, which SSL_free
    // releases.
    std::string hello(data, static_cast<std::size_t>(length / 2));
    SSL_free(ssl);
    SSL_CTX_free(context);
    // OpenSSL's error queue belongs to the thread, and this thread goes on to run server
    // handshakes; a stale entry could be taken for their error.
    ERR_clear_error();
    return hello;
}

// One way for a client to spoil the handshake, with a piece of text that the server's error must
// contain.
struct FaultCase {
    const char* name;
    std::string sent;  // then the client waits (stall) or closes
    bool close_after;
    const char* error_part;
};

TEST_F(TlsTest, FaultyHandshakesFailWithinTheirTimeout) {
    platform::TlsServer server;
    ASSERT_TRUE(LoadPair(&server, Cert("server.pem"), Cert("server.key")));
    // The garbage entry gives its length, 12, because it holds zero bytes: built from the bare
    // literal, the string would end after 3.
    const FaultCase cases[] = {
        {"silent client", "", false, "timed out"},
        {"plain command", "USER x\r\n", false, "failed"},
        {"garbage", std::string("\x16\x03\x01\x00\x05\xff\xff\xff\xff\xff\x00\x00", 12), false, "failed"},
        {"cut in the hello", ClientHelloStart(), true, "failed"},
        {"stall in the hello", ClientHelloStart(), false, "timed out"},
        {"closed at once", "", true, "closed"},
    };
    // In seconds, as the comparison with the measured time below shows.
    constexpr int kTimeout = 1;
    for (const FaultCase& fault : cases) {
        SCOPED_TRACE(fault.name);
        // Written by this thread and polled by the client's, hence atomic.
        std::atomic<bool> server_done{false};
        std::thread client([&] {
            BIO* bio = ConnectSocket(loopback_.Port());
            if (!fault.sent.empty()) BIO_write(bio, fault.sent.data(), static_cast<int>(fault.sent.size()));
            while (!fault.close_after && !server_done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            BIO_free(bio);
        });
        platform::Socket s = loopback_.Accept();
        platform::TlsConnection connection;
        std::string error;
        // Taken after Accept, so the time the client needs to connect is not counted.
        Clock::time_point began = Clock::now();
        EXPECT_FALSE(connection.Handshake(server, s, kTimeout, &error));
        double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        // Set only once Handshake has returned. A stalling client that closed sooner would turn
        // the expected timeout into a closed connection; one never told would keep join waiting.
        server_done = true;
        client.join();
        EXPECT_NE(error.find(fault.error_part), std::string::npos) << error;
        // The limit covers the handshake as a whole: with a timeout of 1 it must be over in less
        // than 1.5 seconds.
        EXPECT_LT(seconds, kTimeout + 0.5);
        char byte;
        // A failed handshake must leave a connection that carries no data in either direction.
        EXPECT_EQ(connection.Read(&byte, 1), -1);
        EXPECT_FALSE(connection.Write("x", 1));
        platform::CloseSocket(s);
    }
}

// File names within the certificate folder, and text expected in the refusal.
struct LoadCase {
    const char* certificate;
    const char* key;
    const char* error_part;
};

// A good pair is loaded first and each bad Load must leave it in place, which the real handshake
// at the end proves. The missing.pem pair is listed twice because its one message has to contain
// both texts.
TEST_F(TlsTest, BadFilesAreRefusedWithOneClearLineAndKeepThePairLoaded) {
    const LoadCase cases[] = {
        {"missing.pem", "server.key", "TLS certificate"},
        {"missing.pem", "server.key", "does not exist"},
        {"server.pem", "missing.key", "TLS private key"},
        {"notpem.pem", "server.key", "is not a PEM file holding a certificate"},
        {"server.pem", "server.pem", "is not a PEM file holding a private key"},
        {"server.pem", "other.key", "does not match"},
        {"server.pem", "encrypted.key", "passphrase"},
    };
    platform::TlsServer server;
    ASSERT_TRUE(LoadPair(&server, Cert("server.pem"), Cert("server.key")));
    for (const LoadCase& bad : cases) {
        SCOPED_TRACE(std::string(bad.certificate) + " + " + bad.key);
        std::string error, warning;
        EXPECT_FALSE(
            server.Load(Cert(bad.certificate).c_str(), Cert(bad.key).c_str(), TlsMinimum::Tls12, &error, &warning));
        EXPECT_NE(error.find(bad.error_part), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    EXPECT_TRUE(server.Loaded());
    EXPECT_EQ(Connect(server).peer_name, "localhost");
}

// Expiry is a warning and not an error, so Load succeeds. No connection is tried, as a verifying
// client would refuse the certificate. The second Load reuses the same string and must empty it,
// or the old warning would seem to apply to the good pair.
TEST_F(TlsTest, ExpiredCertificateLoadsWithAWarning) {
    platform::TlsServer server;
    std::string error, warning;
    ASSERT_TRUE(
        server.Load(Cert("expired.pem").c_str(), Cert("expired.key").c_str(), TlsMinimum::Tls12, &error, &warning))
        << error;
    EXPECT_NE(warning.find("expired on"), std::string::npos) << warning;
    ASSERT_TRUE(
        server.Load(Cert("server.pem").c_str(), Cert("server.key").c_str(), TlsMinimum::Tls12, &error, &warning));
    EXPECT_EQ(warning, "");
}

// Runs the server on copies in live_, which a test may overwrite or break at will.
class TlsRenewalTest : public TlsTest {
protected:
    void SetUp() override {
        // A skip in the base returns only from the base's SetUp: the folder below is still
        // created, the test body is left out, and TearDown removes the folder.
        TlsTest::SetUp();
        live_ = OwnTemporaryFolder("pop3-tls-renewal-");
        fs::remove_all(live_);
        fs::create_directories(live_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(live_, ignored);
    }
    // Copies a pair over the live files, as a renewal that rewrites them in place does.
    void Install(const std::string& certificate, const std::string& key) {
        fs::copy_file(Cert(certificate), live_ / "cert.pem", fs::copy_options::overwrite_existing);
        // Between the two copies the folder holds a certificate and key that do not match, so a
        // check must not run until Install returns.
        fs::copy_file(Cert(key), live_ / "key.pem", fs::copy_options::overwrite_existing);
    }
    std::string Live(const char* name) const { return (live_ / name).string(); }
    // Sleeps 70 ms for an interval of 50, so the next check is surely due.
    static void WaitPastInterval() { std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs + 20)); }

    static constexpr int kIntervalMs = 50;
    fs::path live_;
};

TEST_F(TlsRenewalTest, ChangedFilesReachNewConnectionsAndABrokenPairKeepsTheOld) {
    Install("server.pem", "server.key");
    platform::TlsServer server(kIntervalMs);
    ASSERT_TRUE(LoadPair(&server, Live("cert.pem"), Live("key.pem")));
    std::string note;
    WaitPastInterval();
    EXPECT_EQ(server.CheckRenewal(&note), platform::TlsRenewal::Unchanged);
    const auto checked = Clock::now();
    EXPECT_EQ(Connect(server).peer_name, "localhost");

    Install("renewed.pem", "renewed.key");
    const platform::TlsRenewal early = server.CheckRenewal(&note);
    // A loaded machine may take the whole interval over the connection and the
    // copies; only a check that came sooner must find nothing.
    if (Clock::now() - checked < std::chrono::milliseconds(kIntervalMs)) {
        EXPECT_EQ(early, platform::TlsRenewal::Unchanged) << "checked again before the interval";
    }
    WaitPastInterval();
    if (early != platform::TlsRenewal::Renewed) {
        EXPECT_EQ(server.CheckRenewal(&note), platform::TlsRenewal::Renewed) << note;
    }
    EXPECT_EQ(Connect(server).peer_name, "renewed.localhost");

    // Half a renewal: the key does not belong to the certificate.
    fs::copy_file(Cert("server.pem"), live_ / "cert.pem", fs::copy_options::overwrite_existing);
    WaitPastInterval();
    EXPECT_EQ(server.CheckRenewal(&note), platform::TlsRenewal::Kept);
    EXPECT_NE(note.find("does not match"), std::string::npos) << note;
    WaitPastInterval();
    EXPECT_EQ(server.CheckRenewal(&note), platform::TlsRenewal::Unchanged) << "a failure is told once";
    EXPECT_EQ(Connect(server).peer_name, "renewed.localhost");

    // The other half arrives: now the pair loads.
    fs::copy_file(Cert("server.key"), live_ / "key.pem", fs::copy_options::overwrite_existing);
    WaitPastInterval();
    EXPECT_EQ(server.CheckRenewal(&note), platform::TlsRenewal::Renewed) << note;
    EXPECT_EQ(Connect(server).peer_name, "localhost");
}

// One thread swaps the pair and checks for renewal while this one makes 20 connections. The common
// name is not compared, since either pair may be the current one.
TEST_F(TlsRenewalTest, HandshakesGoOnWhileThePairIsRenewed) {
    Install("server.pem", "server.key");
    platform::TlsServer server(1);
    ASSERT_TRUE(LoadPair(&server, Live("cert.pem"), Live("key.pem")));
    std::atomic<bool> stop{false};
    std::thread renewer([&] {
        for (int round = 0; !stop; ++round) {
            if (round % 2 == 0) Install("renewed.pem", "renewed.key");
            else Install("server.pem", "server.key");
            // Longer than the server's interval of 1 ms, so the check that follows is due. Install
            // has finished by then in this same thread, so the check meets a complete pair.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::string note;
            server.CheckRenewal(&note);
        }
    });
    for (int i = 0; i < 20; ++i) {
        ClientResult result = Connect(server);
        EXPECT_TRUE(result.handshook) << result.error;
    }
    // The renewer uses server, stop and live_ by reference and must have ended before they go
    // away.
    stop = true;
    renewer.join();
}

// A client_max of 0 means the library's highest, as in ClientOptions.
struct VersionCase {
    TlsMinimum server_minimum;
    int client_max;
    const char* protocol;  // nullptr: refused
};

TEST_F(TlsTest, OnlyTheAllowedProtocolVersionsAreNegotiated) {
    const VersionCase cases[] = {
        {TlsMinimum::Tls12, TLS1_1_VERSION, nullptr},
        {TlsMinimum::Tls12, TLS1_2_VERSION, "TLSv1.2"},
        {TlsMinimum::Tls12, 0, "TLSv1.3"},
        {TlsMinimum::Tls13, TLS1_2_VERSION, nullptr},
        {TlsMinimum::Tls13, 0, "TLSv1.3"},
    };
    for (const VersionCase& version : cases) {
        SCOPED_TRACE(std::string(version.server_minimum == TlsMinimum::Tls13 ? "1.3" : "1.2") + " vs client max " +
                     std::to_string(version.client_max));
        platform::TlsServer server;
        ASSERT_TRUE(LoadPair(&server, Cert("server.pem"), Cert("server.key"), version.server_minimum));
        ClientOptions options;
        options.max_version = version.client_max;
        std::string protocol;
        ClientResult result = Connect(server, options, &protocol);
        EXPECT_EQ(result.handshook, version.protocol != nullptr) << result.error;
        if (version.protocol != nullptr) {
            EXPECT_EQ(protocol, version.protocol);
        }
    }
}

struct GroupCase {
    const char* client_groups;  // the first one is the share the client sends
    int client_max;
    const char* group;
};

// Whatever share a client sends first, the key exchange is the server's first
// group that the client offers.
TEST_F(TlsTest, KeyExchangeTakesTheServersFirstGroupTheClientOffers) {
    const GroupCase cases[] = {
        {"P-384:P-521:P-256:X25519", 0, "X25519"},
        {"X25519:P-384", 0, "X25519"},
        {"P-384:P-256", 0, "prime256v1"},
        {"P-384", 0, "secp384r1"},
        {"P-384:P-256:X25519", TLS1_2_VERSION, "X25519"},
    };
    platform::TlsServer server;
    ASSERT_TRUE(LoadPair(&server, Cert("server.pem"), Cert("server.key")));
    for (const GroupCase& group : cases) {
        SCOPED_TRACE(std::string(group.client_groups) + (group.client_max != 0 ? " TLS 1.2" : ""));
        ClientOptions options;
        options.groups = group.client_groups;
        options.max_version = group.client_max;
        ClientResult result = Connect(server, options);
        ASSERT_TRUE(result.handshook) << result.error;
        EXPECT_EQ(result.group, group.group);
    }
}

#endif

}  // namespace
