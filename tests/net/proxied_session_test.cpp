// Reading a PROXY header from a socket: a header that arrives in pieces, the
// client's own bytes after it handed on whole, a peer that stops or stays silent.
#include "net/proxied_session.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/net.h"
#include "platform/socket_pair.h"

namespace {

platform::NetAddress Literal(const char* text, std::uint16_t port) {
    platform::NetAddress address;
    EXPECT_TRUE(platform::ParseAddress(text, &address)) << text;
    address.Port = port;
    return address;
}

class ProxyReadingTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(platform::ConnectedSocketPair(ends_)); }
    void TearDown() override {
        platform::CloseSocket(ends_[0]);
        platform::CloseSocket(ends_[1]);
    }
    // Sends the bytes in pieces of the given size on a thread of its own, then
    // closes the sending side when asked; reads the header meanwhile.
    ProxyReading SendAndRead(const std::string& bytes, std::size_t piece, bool close_after, int wait_ms = 2000) {
        std::thread sender([&] {
            for (std::size_t at = 0; at < bytes.size(); at += piece) {
                std::size_t size = bytes.size() - at < piece ? bytes.size() - at : piece;
                platform::SendAll(ends_[0], bytes.data() + at, size);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (close_after) platform::ShutdownBoth(ends_[0]);
        });
        ProxyReading reading = ReadProxyHeader(ends_[1], balancer_, wait_ms);
        sender.join();
        return reading;
    }

    platform::Socket ends_[2];
    platform::NetAddress balancer_ = Literal("127.0.0.1", 40000);
};

TEST_F(ProxyReadingTest, AHeaderInPiecesNamesTheClientAndLeavesWhatFollowsInTheSocket) {
    const std::string header = "PROXY TCP6 2001:db8::7 2001:db8::1 4000 110\r\n";
    const std::string client = "USER alice\r\n";
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, header.size() + 12}) {
        ProxyReading reading = SendAndRead(header + client, piece, false);
        ASSERT_EQ(reading.Failure, nullptr) << reading.Failure;
        EXPECT_EQ(reading.Client, Literal("2001:db8::7", 4000));
        // Every byte after the header is the session's to read, even those that
        // came in the header's own segment (a TLS client's first bytes).
        char left[64];
        std::string rest;
        while (rest.size() < client.size()) {
            long got = platform::Receive(ends_[1], left, sizeof left);
            ASSERT_GT(got, 0);
            rest.append(left, static_cast<std::size_t>(got));
        }
        EXPECT_EQ(rest, client) << "piece " << piece;
    }
}

TEST_F(ProxyReadingTest, LocalKeepsTheConnectionsOwnAddress) {
    const std::string local("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16);
    ProxyReading reading = SendAndRead(local, local.size(), false);
    ASSERT_EQ(reading.Failure, nullptr);
    EXPECT_EQ(reading.Client, balancer_);
}

TEST_F(ProxyReadingTest, APeerThatStopsOrStaysSilentIsRefused) {
    ProxyReading cut = SendAndRead("PROXY TCP4 192.0.2.7", 5, true);
    EXPECT_STREQ(cut.Failure, "the connection ended inside the header");
}

TEST_F(ProxyReadingTest, ASilentPeerIsRefusedInTime) {
    auto began = std::chrono::steady_clock::now();
    ProxyReading silent = ReadProxyHeader(ends_[1], balancer_, 150);
    auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_STREQ(silent.Failure, "no whole header in time");
    EXPECT_GE(waited, std::chrono::milliseconds(140));
    EXPECT_LT(waited, std::chrono::milliseconds(2000));
}

TEST_F(ProxyReadingTest, AMalformedHeaderIsRefusedWithTheParsersReason) {
    ProxyReading bad = SendAndRead("PROXY TCP4 192.0.2.700 192.0.2.1 1 2\r\n", 64, false);
    EXPECT_STREQ(bad.Failure, "v1 header: bad source address");
}

}  // namespace
