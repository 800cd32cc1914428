// Addresses of either family: literal parsing, the text form, and sockets that
// bind, listen and accept with them (POSIX here, Win32 under Wine).
#include "platform/net.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

// Runs one literal through parsing and formatting, so the table below checks both steps at once. A
// refused literal comes back as "(refused)", which matches no row's expected text, and the
// unfilled address is not formatted.
std::string Shown(const char* literal) {
    platform::NetAddress address;
    if (!platform::ParseAddress(literal, &address)) return "(refused)";
    return platform::FormatAddress(address).Text;
}

TEST(NetAddress, LiteralsShowInTheirStandardForm) {
    struct Case {
        const char* literal;
        const char* shown;
    };
    // Two rows traced: "1:0:0:2::3" stands for 1,0,0,2,0,0,0,3, so the run of three zeros takes
    // the "::" and the run of two is written out, giving "1:0:0:2::3" again. In "::ffff:c000:201"
    // the last two groups are the bytes c0 00 02 01, which is 192.0.2.1.
    const Case cases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"::", "::"},
        {"::1", "::1"},
        {"2001:DB8::A", "2001:db8::a"},                              // lower case
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},  // no leading zeros, "::"
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},            // one zero group stays
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},               // the first of equal runs
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},                     // the longest run
        {"fe80::", "fe80::"},
        {"1:0:0:2::3", "1:0:0:2::3"},  // the later run is longer
        {"1::", "1::"},
        {"::1:2", "::1:2"},  // not the old IPv4-compatible form
        {"::10.0.0.1", "::a00:1"},
        {"0:1:0:1:0:1:0:1", "0:1:0:1:0:1:0:1"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"::ffff:192.0.2.1", "192.0.2.1"},  // an IPv4 client seen through IPv6
        {"::ffff:c000:201", "192.0.2.1"},
    };
    // Shown returns a std::string, so this compares characters and not pointers; the literal is
    // printed to tell which row failed.
    for (const Case& c : cases) EXPECT_EQ(Shown(c.literal), c.shown) << c.literal;
}

TEST(NetAddress, OnlyLiteralsParse) {
    // Near misses of both families: missing or extra parts, leading zeros, hex, surrounding
    // blanks, a prefix length, a zone, brackets, nine groups and a second "::". The short form
    // "127.1" is refused here although ParseIPv4 accepts it.
    const char* refused[] = {"",         "localhost", "1.2.3",      "1.2.3.4.5", "01.2.3.4",
                             "1.2.3.04", "256.1.1.1", "0x7f.0.0.1", "127.1",     " 1.2.3.4",
                             "1.2.3.4 ", "1.2.3.4/8", "::1%lo",     "[::1]",     "1:2:3:4:5:6:7:8:9",
                             "1::2::3",  "12345::1",  "::g"};
    for (const char* text : refused) {
        platform::NetAddress address;
        // The marker value shows whether a failing parse wrote to the caller's port before giving
        // up.
        address.Port = 7;
        EXPECT_FALSE(platform::ParseAddress(text, &address)) << text;
        EXPECT_EQ(address.Port, 7) << "untouched on failure: " << text;
    }
}

TEST(NetAddress, TextWithoutTerminatorParsesOnlyWhole) {
    platform::NetAddress address;
    // The view ends right after "2001:db8::1", which is 11 characters. A parser that ran on to the
    // terminator would meet " and more" and refuse it.
    EXPECT_TRUE(platform::ParseAddress(std::string_view("2001:db8::1 and more", 11), &address));
    EXPECT_STREQ(platform::FormatAddress(address).Text, "2001:db8::1");
    // The seven bytes hold a NUL after "::1". Code that treats the text as a C string would stop
    // there and accept it, so the whole length has to be checked.
    EXPECT_FALSE(platform::ParseAddress(std::string_view("::1\0::2", 7), &address));
    // Here the ninth byte is a NUL that the view counts as text, so even a trailing one makes the
    // literal invalid.
    EXPECT_FALSE(platform::ParseAddress(std::string_view("10.0.0.1\0", 9), &address));
    EXPECT_FALSE(platform::ParseAddress(std::string_view(), &address));
    // The longest text form of an IPv6 address has 45 characters, so 46 is the first length that
    // is too long whatever it contains.
    EXPECT_FALSE(platform::ParseAddress(std::string(46, '1'), &address));
}

TEST(NetAddress, ParsedBytesAreInNetworkOrder) {
    platform::NetAddress v4, v6;
    ASSERT_TRUE(platform::ParseAddress("10.1.2.3", &v4));
    EXPECT_EQ(v4.Family, platform::AddressFamily::IPv4);
    // ParseIPv4's result goes straight into IPv4Address, so this holds only if the two agree on
    // byte order with ParseAddress.
    EXPECT_EQ(v4, platform::IPv4Address(platform::ParseIPv4("10.1.2.3"), 0));
    EXPECT_EQ(v4.Bytes[0], 10);
    EXPECT_EQ(v4.Bytes[3], 3);
    // An IPv4 address takes the first four bytes; the one after them has to be zero and not left
    // over.
    EXPECT_EQ(v4.Bytes[4], 0);
    ASSERT_TRUE(platform::ParseAddress("2001:db8::ff01", &v6));
    EXPECT_EQ(v6.Family, platform::AddressFamily::IPv6);
    EXPECT_EQ(v6.Bytes[0], 0x20);
    EXPECT_EQ(v6.Bytes[1], 0x01);
    // The last group, ff01, is split high byte first: 0xff in byte 14 and 0x01 in byte 15.
    EXPECT_EQ(v6.Bytes[14], 0xff);
    EXPECT_EQ(v6.Bytes[15], 0x01);
}

TEST(NetAddress, MappedAddressesUnmapToIPv4) {
    platform::NetAddress mapped, plain, other;
    ASSERT_TRUE(platform::ParseAddress("::ffff:10.0.0.1", &mapped));
    ASSERT_TRUE(platform::ParseAddress("10.0.0.1", &plain));
    ASSERT_TRUE(platform::ParseAddress("::10.0.0.1", &other));
    // Both addresses get the same port, so the unmapped one should match the plain one in port as
    // well as in bytes.
    mapped.Port = 110;
    plain.Port = 110;
    EXPECT_TRUE(platform::IsIPv4Mapped(mapped));
    EXPECT_EQ(platform::Unmapped(mapped), plain);
    EXPECT_FALSE(platform::IsIPv4Mapped(other));
    EXPECT_EQ(platform::Unmapped(other), other);
    EXPECT_FALSE(platform::IsIPv4Mapped(plain));
}

// The listener's IPv4 calls keep the C library's inet_addr rules.
TEST(NetAddress, ParseIPv4KeepsInetAddrRules) {
    // Under the inet_addr rules the last of two parts fills the remaining 24 bits, so "127.1"
    // means 127.0.0.1.
    EXPECT_EQ(platform::ParseIPv4("127.1"), platform::ParseIPv4("127.0.0.1"));
    EXPECT_EQ(platform::ParseIPv4("no address"), 0xFFFFFFFFu);
    EXPECT_EQ(platform::ParseIPv4(""), 0xFFFFFFFFu);
}

// Keeps the sockets that Listening creates and closes them after the test, so a test that stops
// early at an ASSERT still gives its ports back.
class NetSockets : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(platform::NetStartup(), 0); }
    void TearDown() override {
        // Sockets are closed before NetCleanup, because on Windows socket calls need the network
        // library to be still started.
        for (platform::Socket s : sockets_) platform::CloseSocket(s);
        platform::NetCleanup();
    }
    // Port 0 lets the system pick a free port. A refused bind or listen is reported through the
    // return value and does not fail the test, so callers can check for refusal as well as
    // success.
    platform::Socket Listening(const char* literal, std::uint16_t port) {
        platform::NetAddress address;
        EXPECT_TRUE(platform::ParseAddress(literal, &address)) << literal;
        address.Port = port;
        platform::Socket s = platform::CreateTcpSocket(address.Family);
        EXPECT_NE(s, platform::kInvalidSocket);
        // Recorded before binding, so that a socket whose bind or listen fails is closed too.
        sockets_.push_back(s);
        if (!platform::BindAddress(s, address) || !platform::Listen(s, 8)) return platform::kInvalidSocket;
        return s;
    }
    std::vector<platform::Socket> sockets_;
};

// Without IPv6-only, "::" also takes the IPv4 port on Linux and the second bind fails.
TEST_F(NetSockets, AnyIPv6AndAnyIPv4ShareAPort) {
    platform::Socket v6 = Listening("::", 0);
    ASSERT_NE(v6, platform::kInvalidSocket);
    platform::NetAddress bound;
    // The port was chosen by the system, so it has to be read back before the IPv4 socket can ask
    // for the same one.
    ASSERT_TRUE(platform::LocalAddress(v6, &bound));
    EXPECT_EQ(bound.Family, platform::AddressFamily::IPv6);
    ASSERT_NE(bound.Port, 0);
    EXPECT_NE(Listening("0.0.0.0", bound.Port), platform::kInvalidSocket) << platform::LastNetError();
}

TEST_F(NetSockets, BroadcastIsRefusedAsByBindIPv4) {
    // The literal itself parses, and Listening would report a parse failure, so the refusal has to
    // come from binding or listening.
    EXPECT_EQ(Listening("255.255.255.255", 0), platform::kInvalidSocket);
}

#if !defined(_WIN32)
// A client of the family connects to the listener; the accepted peer is that client.
void ExpectAcceptedPeer(platform::Socket listener, const char* literal) {
    platform::NetAddress target;
    ASSERT_TRUE(platform::LocalAddress(listener, &target));
    // sockaddr_storage is large and aligned enough for either family, and zeroing it clears the
    // IPv6 flow and scope fields that are not set below.
    sockaddr_storage where{};
    socklen_t length;
    bool ipv6 = target.Family == platform::AddressFamily::IPv6;
    int family = ipv6 ? AF_INET6 : AF_INET;
    if (ipv6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&where);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(target.Port);
        inet_pton(AF_INET6, literal, &v6->sin6_addr);
        length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&where);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(target.Port);
        inet_pton(AF_INET, literal, &v4->sin_addr);
        length = sizeof *v4;
    }
    int client = socket(family, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&where), length), 0);
    sockaddr_storage mine{};
    socklen_t mine_length = sizeof mine;
    // The client's port is picked during connect, so it can be read only afterwards.
    getsockname(client, reinterpret_cast<sockaddr*>(&mine), &mine_length);
    std::uint16_t client_port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&mine)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&mine)->sin_port);

    platform::NetAddress peer;
    // A marker that Accept has to overwrite with the client's real port.
    peer.Port = 1;
    platform::Socket accepted = platform::Accept(listener, &peer);
    ASSERT_NE(accepted, platform::kInvalidSocket);
    EXPECT_EQ(peer.Family, target.Family);
    // A client that connects to a loopback address gets that same address as its source, so the
    // peer's text equals the literal it connected to.
    EXPECT_STREQ(platform::FormatAddress(peer).Text, literal);
    EXPECT_EQ(peer.Port, client_port);
    platform::CloseSocket(accepted);
    close(client);
}

TEST_F(NetSockets, AcceptGivesThePeerOfEitherFamily) {
    platform::Socket v6 = Listening("::1", 0);
    ASSERT_NE(v6, platform::kInvalidSocket);
    ExpectAcceptedPeer(v6, "::1");
    platform::Socket v4 = Listening("127.0.0.1", 0);
    ASSERT_NE(v4, platform::kInvalidSocket);
    ExpectAcceptedPeer(v4, "127.0.0.1");
}
#endif

}  // namespace
