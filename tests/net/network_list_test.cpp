// The list of trusted networks: what parses, which entry a bad list names, and
// which addresses each network holds.
#include "net/network_list.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Parses comma-separated network lists and checks which addresses they hold, how prefix lengths
// behave at their edges, and what a refused text reports. Address and Parsed turn literals into
// values for the tests; a literal that does not parse is recorded as a failure, but the test goes
// on.
platform::NetAddress Address(const char* literal) {
    platform::NetAddress address;
    EXPECT_TRUE(platform::ParseAddress(literal, &address)) << literal;
    address.Port = 4242;  // ports never matter
    return address;
}

NetworkList Parsed(const char* text) {
    NetworkList list;
    NetworkListError error;
    EXPECT_TRUE(list.Parse(text, &error)) << text << ": " << error.Message;
    return list;
}

TEST(NetworkList, MatchesAddressesInsideEachNetworkOnly) {
    NetworkList list = Parsed(" 10.0.0.0/8,127.0.0.1 ,\t::1, fd00::/8, 192.168.4.0/22, 2001:db8:1::/48 ");
    EXPECT_EQ(list.Networks().size(), 6u);
    struct Case {
        const char* address;
        bool inside;
    };
    const Case cases[] = {
        {"10.0.0.0", true},
        {"10.255.255.255", true},
        {"11.0.0.0", false},
        {"9.255.255.255", false},
        {"127.0.0.1", true},
        {"127.0.0.2", false},
        {"::1", true},
        {"::2", false},
        {"fd12:3456::1", true},
        {"fe00::1", false},
        {"192.168.4.1", true},
        {"192.168.7.255", true},
        {"192.168.8.0", false},
        {"192.168.3.255", false},
        {"2001:db8:1:ffff::1", true},
        {"2001:db8:2::1", false},
        {"::ffff:10.1.2.3", true},  // an IPv4 client seen through IPv6
        {"::ffff:127.0.0.1", true},
        {"::a00:1", false},  // IPv4-compatible is not IPv4
    };
    for (const Case& c : cases) EXPECT_EQ(list.Contains(Address(c.address)), c.inside) << c.address;
}

// A /0 holds every address of its own family and none of the other. The /33 splits the third group
// at its top bit, so 7fff is in and 8000 is out; the /25 covers last octets 128 to 255. In the
// mapped network 96 of the 120 bits are the IPv4 prefix, which leaves a /24.
TEST(NetworkList, EdgesOfThePrefixLengths) {
    NetworkList any4 = Parsed("0.0.0.0/0");
    EXPECT_TRUE(any4.Contains(Address("203.0.113.9")));
    EXPECT_FALSE(any4.Contains(Address("2001:db8::1")));
    NetworkList any6 = Parsed("::/0");
    EXPECT_TRUE(any6.Contains(Address("2001:db8::1")));
    EXPECT_FALSE(any6.Contains(Address("203.0.113.9")));
    NetworkList odd = Parsed("2001:db8::/33, 198.51.100.128/25, ::ffff:192.0.2.0/120");
    EXPECT_TRUE(odd.Contains(Address("2001:db8:7fff::1")));
    EXPECT_FALSE(odd.Contains(Address("2001:db8:8000::1")));
    EXPECT_TRUE(odd.Contains(Address("198.51.100.200")));
    EXPECT_FALSE(odd.Contains(Address("198.51.100.127")));
    EXPECT_TRUE(odd.Contains(Address("192.0.2.77")));  // written as a mapped network, kept as IPv4
}

// Blank text parses successfully and matches no address, unlike a blank entry beside a comma,
// which is an error.
TEST(NetworkList, EmptyTextIsAnEmptyList) {
    EXPECT_TRUE(Parsed("").Empty());
    EXPECT_TRUE(Parsed("  \t ").Empty());
    EXPECT_FALSE(Parsed("").Contains(Address("127.0.0.1")));
}

// Entries are counted from 1, and the message quotes the entry without the blanks around it. The
// control character \x01 appears as "?" there.
TEST(NetworkList, BadEntriesAreNamedAndLeaveTheListAsItWas) {
    struct Case {
        const char* text;
        std::size_t entry;
        const char* message;
    };
    const Case cases[] = {
        {"10.0.0.0/8, localhost", 2, "entry 2 \"localhost\": not an IPv4 or IPv6 address"},
        {"10.0.0.1/8", 1, "entry 1 \"10.0.0.1/8\": the address has bits set past its prefix length"},
        {"fd00::1/8", 1, "entry 1 \"fd00::1/8\": the address has bits set past its prefix length"},
        {"::1, 10.0.0.0/33", 2, "entry 2 \"10.0.0.0/33\": prefix length is not a number from 0 to 32"},
        {"::/129", 1, "entry 1 \"::/129\": prefix length is not a number from 0 to 128"},
        {"10.0.0.0/08", 1, "entry 1 \"10.0.0.0/08\": prefix length is not a number from 0 to 32"},
        {"10.0.0.0/", 1, "entry 1 \"10.0.0.0/\": prefix length is not a number from 0 to 32"},
        {"10.0.0.0/-1", 1, "entry 1 \"10.0.0.0/-1\": prefix length is not a number from 0 to 32"},
        {"10.0.0.0/8/8", 1, "entry 1 \"10.0.0.0/8/8\": prefix length is not a number from 0 to 32"},
        {"127.0.0.1,, ::1", 2, "entry 2 \"\": empty entry"},
        {"127.0.0.1,", 2, "entry 2 \"\": empty entry"},
        {"10.0.0.0 /8", 1, "entry 1 \"10.0.0.0 /8\": not an IPv4 or IPv6 address"},
        {"10.0.0.0/8 127.0.0.1", 1, "entry 1 \"10.0.0.0/8 127.0.0.1\": prefix length is not a number from 0 to 32"},
        {"127.1", 1, "entry 1 \"127.1\": not an IPv4 or IPv6 address"},
        {"\x01::1", 1, "entry 1 \"?::1\": not an IPv4 or IPv6 address"},
    };
    for (const Case& c : cases) {
        NetworkList list = Parsed("192.0.2.1");
        NetworkListError error;
        EXPECT_FALSE(list.Parse(c.text, &error)) << c.text;
        EXPECT_EQ(error.Entry, c.entry) << c.text;
        EXPECT_STREQ(error.Message, c.message);
        EXPECT_TRUE(list.Contains(Address("192.0.2.1"))) << c.text;
        EXPECT_EQ(list.Networks().size(), 1u) << c.text;
    }
}

TEST(NetworkList, ALongBadEntryIsShortenedInTheMessage) {
    NetworkList list;
    NetworkListError error;
    std::string entry(300, 'x');
    ASSERT_FALSE(list.Parse(entry, &error));
    // Of the 300 characters 48 are quoted, then "..." marks the cut.
    EXPECT_EQ(std::string(error.Message), "entry 1 \"" + std::string(48, 'x') + "...\": not an IPv4 or IPv6 address");
}

}  // namespace
