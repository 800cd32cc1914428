// The key the per-address limits count a client by.
#include "session/limit_key.h"

#include <gtest/gtest.h>

namespace {

// The port is set after parsing, so nothing the parse stores there survives. A literal that fails
// to parse is reported by name and the test goes on.
LimitKey KeyOf(const char* literal, std::uint16_t port = 110) {
    platform::NetAddress address;
    EXPECT_TRUE(platform::ParseAddress(literal, &address)) << literal;
    address.Port = port;
    return LimitKeyOf(address);
}

TEST(LimitKey, OneKeyPerIPv4AddressAndPerIPv6Slash64) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"192.0.2.1", "192.0.2.1", true},
        {"192.0.2.1", "192.0.2.2", false},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},  // one /64
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"2001:db8:1:2::1", "2001:db9:1:2::1", false},
        {"192.0.2.1", "::ffff:192.0.2.1", true},   // the same IPv4 client
        {"192.0.2.1", "::ffff:192.0.2.2", false},  // not one /64 for every IPv4 client
        {"0.0.0.1", "::1", false},                 // families never share a key
        {"0.0.0.0", "::", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KeyOf(c.a) == KeyOf(c.b), c.same) << c.a << " and " << c.b;
        // Equal keys must hash alike or an unordered map would miss them. Unequal keys may still
        // collide, so nothing is asked of their hashes.
        if (c.same) {
            EXPECT_EQ(LimitKeyHash{}(KeyOf(c.a)), LimitKeyHash{}(KeyOf(c.b)));
        }
    }
}

TEST(LimitKey, ThePortNeverCounts) {
    EXPECT_EQ(KeyOf("192.0.2.1", 1), KeyOf("192.0.2.1", 65535));
    // Here the address differs too, but ::1 and ::2 lie in one /64, so the keys must still be
    // equal.
    EXPECT_EQ(KeyOf("2001:db8::1", 1), KeyOf("2001:db8::2", 2));
}

TEST(LimitKey, KeysOrderForMaps) {
    // The first pair differs in its last byte, the second in its second 16-bit group, so both ends
    // of the compared part are tried.
    EXPECT_LT(KeyOf("10.0.0.1"), KeyOf("10.0.0.2"));
    EXPECT_LT(KeyOf("2001:db8::"), KeyOf("2001:db9::"));
}

}  // namespace
