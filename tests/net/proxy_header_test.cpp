// The PROXY protocol header parser: well-formed and malformed headers of both
// versions, fed whole, followed by the client's own bytes, and cut at every byte.
#include "net/proxy_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace {

// Builds PROXY headers of both versions and checks what ParseProxyHeader makes of them: status,
// bytes consumed, addresses and the reason for a refusal. V2 assembles the binary form from this
// signature, while GoodHeaders and MalformedHeaders supply tables that the tests feed in whole and
// cut short. Each call gets the bytes from the header's start again, so a growing input is simply
// parsed anew. The length 12 is spelled out because the signature contains a NUL, where a plain C
// string would end.
const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

// Takes ints so that byte values above 127 can stand in a braced list without a narrowing error;
// the cast keeps the low eight bits.
std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int value : values) bytes += static_cast<char>(value);
    return bytes;
}

std::string Repeat(const std::string& piece, int count) {
    std::string result;
    for (int i = 0; i < count; ++i) result += piece;
    return result;
}

// A version 2 header: the version and command byte, the family byte, then the
// block, whose length is given unless stated.
std::string V2(int command, int family, const std::string& block, long length = -1) {
    // A length that differs from the block's size makes a header that announces more bytes than it
    // carries, as the cases with 1009 and 0xFFFF do.
    std::size_t size = length < 0 ? block.size() : static_cast<std::size_t>(length);
    // The length goes in as two bytes, high byte first: 1009 is 0x03F1 and becomes 0x03, 0xF1.
    // Signature, command, family and length make 16 bytes ahead of the block.
    return kSignature + Bytes({command, family, static_cast<int>(size >> 8), static_cast<int>(size & 0xFF)}) + block;
}

// Source 192.0.2.10:56324, destination 198.51.100.1:110.
const std::string kV4Block = Bytes({192, 0, 2, 10, 198, 51, 100, 1, 0xDC, 0x04, 0, 110});
// Source 2001:db8::1:1 port 65535, destination 2001:db8::2 port 0.
const std::string kV6Block = Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}) +
                             Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}) +
                             Bytes({0xFF, 0xFF, 0, 0});
// Eight groups of four digits and seven colons, 39 characters. Two of them with "PROXY UNKNOWN ",
// two five-digit ports, three spaces between the fields and CR LF give 14 + 78 + 10 + 3 + 2 = 107
// bytes.
const std::string kFullIPv6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

// Compares addresses by their formatted text, so the spelling in the header does not matter:
// 2001:DB8::2 in the input is expected as "2001:db8::2".
std::string Text(const platform::NetAddress& address) {
    return std::string(platform::FormatAddress(address).Text) + " " + std::to_string(address.Port);
}

// A header and what parsing it must yield. For Local the two address fields are left empty and are
// not compared.
struct Good {
    const char* name;
    std::string header;
    int version;
    ProxyCommand command;
    const char* source;       // "address port", Proxy only
    const char* destination;  // "address port", Proxy only
};

// The longest v2 case fills the limit exactly: 16 fixed bytes, 12 of addresses, then a TLV with 3
// bytes of its own and a value of 0x03E1 = 993, together 1024. The UNIX family is accepted here
// because the command is Local; the same family with the PROXY command is among the malformed
// headers.
std::vector<Good> GoodHeaders() {
    return {
        {"v1 TCP4", "PROXY TCP4 192.0.2.10 198.51.100.1 56324 110\r\n", 1, ProxyCommand::Proxy, "192.0.2.10 56324",
         "198.51.100.1 110"},
        {"v1 TCP6", "PROXY TCP6 2001:db8::1:1 2001:DB8::2 65535 0\r\n", 1, ProxyCommand::Proxy, "2001:db8::1:1 65535",
         "2001:db8::2 0"},
        {"v1 TCP6 at its longest", "PROXY TCP6 " + kFullIPv6 + " " + kFullIPv6 + " 65535 65535\r\n", 1,
         ProxyCommand::Proxy, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535",
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535"},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", 1, ProxyCommand::Local, "", ""},
        {"v1 UNKNOWN at 107 bytes", "PROXY UNKNOWN " + kFullIPv6 + " " + kFullIPv6 + " 65535 65535\r\n", 1,
         ProxyCommand::Local, "", ""},
        {"v2 LOCAL of a health check", V2(0x20, 0x00, ""), 2, ProxyCommand::Local, "", ""},
        {"v2 LOCAL with addresses", V2(0x20, 0x11, kV4Block), 2, ProxyCommand::Local, "", ""},
        {"v2 LOCAL of a UNIX socket", V2(0x20, 0x31, std::string(216, 'u')), 2, ProxyCommand::Local, "", ""},
        {"v2 TCP4", V2(0x21, 0x11, kV4Block), 2, ProxyCommand::Proxy, "192.0.2.10 56324", "198.51.100.1 110"},
        {"v2 TCP6", V2(0x21, 0x21, kV6Block), 2, ProxyCommand::Proxy, "2001:db8::1:1 65535", "2001:db8::2 0"},
        {"v2 TCP4 with TLVs", V2(0x21, 0x11, kV4Block + Bytes({0x04, 0, 3, 0, 0, 0, 0x05, 0, 2, 'i', 'd', 0xE0, 0, 0})),
         2, ProxyCommand::Proxy, "192.0.2.10 56324", "198.51.100.1 110"},
        {"v2 at its longest", V2(0x21, 0x11, kV4Block + Bytes({0x04, 0x03, 0xE1}) + std::string(0x3E1, '\0')), 2,
         ProxyCommand::Proxy, "192.0.2.10 56324", "198.51.100.1 110"},
    };
}

// A failed ASSERT leaves just this helper, skipping the checks that mean nothing without a parsed
// header; the calling loop carries on with its next case.
void ExpectGood(const Good& good, const ProxyHeader& header, std::size_t consumed) {
    ASSERT_EQ(header.Status, ProxyStatus::Done) << header.Reason;
    EXPECT_EQ(header.Consumed, consumed);
    EXPECT_EQ(header.Version, good.version);
    EXPECT_EQ(header.Command, good.command);
    if (good.command == ProxyCommand::Proxy) {
        EXPECT_EQ(Text(header.Source), good.source);
        EXPECT_EQ(Text(header.Destination), good.destination);
    }
}

TEST(ProxyHeader, WellFormedHeadersParseWholeAndBeforeTheClientsBytes) {
    for (const Good& good : GoodHeaders()) {
        SCOPED_TRACE(good.name);
        // Checks the table itself: a header over the limit could not be expected to parse.
        ASSERT_LE(good.header.size(), kMaxProxyHeader);
        ExpectGood(good, ParseProxyHeader(good.header), good.header.size());
        // A client that speaks at once: its bytes stay for the session.
        ExpectGood(good, ParseProxyHeader(good.header + "CAPA\r\nPROXY UNKNOWN\r\n"), good.header.size());
    }
}

TEST(ProxyHeader, EveryCutOfAWellFormedHeaderNeedsMore) {
    for (const Good& good : GoodHeaders()) {
        // Stops one byte short of the full header, the only length at which it may be Done, and
        // starts with no bytes at all.
        for (std::size_t cut = 0; cut < good.header.size(); ++cut) {
            ProxyHeader header = ParseProxyHeader(std::string_view(good.header).substr(0, cut));
            EXPECT_EQ(header.Status, ProxyStatus::NeedMore) << good.name << ", cut at " << cut << ": " << header.Reason;
        }
    }
}

TEST(ProxyHeader, V1AtItsLongestIs107Bytes) {
    std::string longest = "PROXY UNKNOWN " + kFullIPv6 + " " + kFullIPv6 + " 65535 65535\r\n";
    ASSERT_EQ(longest.size(), kMaxProxyV1Header);
    EXPECT_EQ(ParseProxyHeader(longest).Status, ProxyStatus::Done);
    // Index 14 is just past "PROXY UNKNOWN ", so the extra letter lengthens the first address and
    // pushes the line to 108 bytes. The protocol word stays intact, which leaves the length as the
    // thing refused.
    longest.insert(14, "f");
    EXPECT_EQ(ParseProxyHeader(longest).Status, ProxyStatus::Bad);
}

// The reason is the parser's exact text, so rewording a message there means changing it here.
struct Malformed {
    const char* name;
    std::string header;
    const char* reason;
};

// Cases at a limit miss it by little: a v2 length of 1009 makes 16 + 1009 = 1025 bytes, one too
// many. Such lengths are refused from the announced number, without waiting for the bytes. The
// case with a NUL passes its length, 28, since the text would otherwise end at the NUL. An unknown
// family is refused even for LOCAL, whose addresses go unused.
std::vector<Malformed> MalformedHeaders() {
    const std::string v4 = "192.0.2.10 198.51.100.1";
    std::string bad_signature = V2(0x21, 0x11, kV4Block);
    // Changes the U of QUIT. The eight bytes before it still match, so the input has already set
    // out as version 2 and is refused for its signature, not as having no PROXY header.
    bad_signature[8] = 'q';
    return {
        {"no header at all", "USER alice\r\n", "no PROXY header"},
        {"v1 word misspelt", "PROXI TCP4 " + v4 + " 1 2\r\n", "no PROXY header"},
        {"v1 without a space", "PROXY\r\n", "v1 header: no space after PROXY"},
        {"v1 without CR LF", "PROXY TCP4 " + v4 + " 1 2\n", "v1 header: line feed without carriage return"},
        {"v1 with a lone CR", "PROXY TCP4 " + v4 + " 1 2\rUSER", "v1 header: carriage return without line feed"},
        {"v1 too long", "PROXY UNKNOWN " + std::string(93, 'a') + "\r\n", "v1 header: no CR LF within 107 bytes"},
        {"v1 at 108 bytes", "PROXY UNKNOWN " + kFullIPv6 + " " + kFullIPv6 + " 65535 655350\r\n",
         "v1 header: no CR LF within 107 bytes"},
        {"v1 unknown protocol", "PROXY TCP5 " + v4 + " 1 2\r\n", "v1 header: unknown protocol"},
        {"v1 lower-case protocol", "PROXY tcp4 " + v4 + " 1 2\r\n", "v1 header: unknown protocol"},
        {"v1 two spaces", "PROXY  TCP4 " + v4 + " 1 2\r\n", "v1 header: unknown protocol"},
        {"v1 UNKNOWN run on", "PROXY UNKNOWNX\r\n", "v1 header: unknown protocol"},
        {"v1 no addresses", "PROXY TCP4\r\n", "v1 header: bad source address"},
        {"v1 octet too big", "PROXY TCP4 192.0.2.256 198.51.100.1 1 2\r\n", "v1 header: bad source address"},
        {"v1 leading zero", "PROXY TCP4 192.0.2.01 198.51.100.1 1 2\r\n", "v1 header: bad source address"},
        {"v1 short form", "PROXY TCP4 127.1 198.51.100.1 1 2\r\n", "v1 header: bad source address"},
        {"v1 IPv6 as TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", "v1 header: bad source address"},
        {"v1 IPv4 as TCP6", "PROXY TCP6 ::1 192.0.2.1 1 2\r\n", "v1 header: bad destination address"},
        {"v1 name", "PROXY TCP4 192.0.2.10 localhost 1 2\r\n", "v1 header: bad destination address"},
        {"v1 zone", "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n", "v1 header: bad source address"},
        {"v1 NUL in an address", std::string("PROXY TCP6 ::1\0::2 ::1 1 2\r\n", 28), "v1 header: bad source address"},
        {"v1 port too big", "PROXY TCP4 " + v4 + " 65536 2\r\n", "v1 header: bad source port"},
        {"v1 port leading zero", "PROXY TCP4 " + v4 + " 01 2\r\n", "v1 header: bad source port"},
        {"v1 port signed", "PROXY TCP4 " + v4 + " +1 2\r\n", "v1 header: bad source port"},
        {"v1 port missing", "PROXY TCP4 " + v4 + " 1\r\n", "v1 header: bad destination port"},
        {"v1 extra field", "PROXY TCP4 " + v4 + " 1 2 3\r\n", "v1 header: bad destination port"},
        {"v1 trailing space", "PROXY TCP4 " + v4 + " 1 2 \r\n", "v1 header: bad destination port"},
        {"v2 bad signature", bad_signature, "v2 header: bad signature"},
        {"v2 version 1", V2(0x11, 0x11, kV4Block), "v2 header: unsupported version"},
        {"v2 version 3", V2(0x31, 0x11, kV4Block), "v2 header: unsupported version"},
        {"v2 unknown command", V2(0x22, 0x11, kV4Block), "v2 header: unknown command"},
        {"v2 unknown command F", V2(0x2F, 0x00, ""), "v2 header: unknown command"},
        {"v2 UNIX family", V2(0x21, 0x31, std::string(216, 'u')), "v2 header: UNIX family not supported"},
        {"v2 PROXY with UNSPEC", V2(0x21, 0x00, ""), "v2 header: PROXY without an address family"},
        {"v2 PROXY INET without transport", V2(0x21, 0x10, kV4Block), "v2 header: PROXY without an address family"},
        {"v2 UDP", V2(0x21, 0x12, kV4Block), "v2 header: not a TCP connection"},
        {"v2 unknown family", V2(0x21, 0x41, kV4Block), "v2 header: unknown address family"},
        {"v2 LOCAL unknown family", V2(0x20, 0x41, ""), "v2 header: unknown address family"},
        {"v2 unknown transport", V2(0x21, 0x13, kV4Block), "v2 header: unknown transport"},
        {"v2 IPv4 length short", V2(0x21, 0x11, kV4Block.substr(0, 11)),
         "v2 header: length too short for its addresses"},
        {"v2 IPv6 length short", V2(0x21, 0x21, kV4Block), "v2 header: length too short for its addresses"},
        {"v2 longer than the limit", V2(0x21, 0x11, kV4Block, 1009), "v2 header: longer than 1024 bytes"},
        {"v2 length at its maximum", V2(0x20, 0x00, "", 0xFFFF), "v2 header: longer than 1024 bytes"},
        {"v2 truncated TLV", V2(0x21, 0x11, kV4Block + Bytes({0x04, 0})), "v2 header: truncated TLV"},
        {"v2 TLV past the end", V2(0x21, 0x11, kV4Block + Bytes({0x05, 0, 10, 'a', 'b', 'c', 'd', 'e'})),
         "v2 header: TLV longer than the header"},
        {"v2 TLV one byte past the end", V2(0x21, 0x11, kV4Block + Bytes({0x05, 0, 4, 'a', 'b', 'c'})),
         "v2 header: TLV longer than the header"},
        {"v2 second TLV past the end", V2(0x21, 0x11, kV4Block + Bytes({0x04, 0, 0, 0x05, 0x01, 0})),
         "v2 header: TLV longer than the header"},
    };
}

// Fed whole or growing a byte at a time: Bad with the reason once the bytes tell,
// NeedMore before, and never Done or back to NeedMore after.
TEST(ProxyHeader, MalformedHeadersAreRefusedHoweverTheyArrive) {
    for (const Malformed& bad : MalformedHeaders()) {
        SCOPED_TRACE(bad.name);
        ProxyHeader whole = ParseProxyHeader(bad.header);
        EXPECT_EQ(whole.Status, ProxyStatus::Bad);
        EXPECT_STREQ(whole.Reason, bad.reason);
        // Remembers whether the previous, shorter cut was already refused; from then on each
        // longer cut must be refused as well.
        bool refused = false;
        // The last cut is the whole header, which was found Bad above, so the loop need not check
        // that a refusal came at some point.
        for (std::size_t cut = 0; cut <= bad.header.size(); ++cut) {
            ProxyHeader header = ParseProxyHeader(std::string_view(bad.header).substr(0, cut));
            ASSERT_NE(header.Status, ProxyStatus::Done) << "cut at " << cut;
            if (refused) {
                ASSERT_EQ(header.Status, ProxyStatus::Bad) << "cut at " << cut;
            }
            refused = header.Status == ProxyStatus::Bad;
        }
    }
}

// A peer that sends part of a header and stops is held only until the caller's
// deadline: the parser never settles for less.
TEST(ProxyHeader, TruncatedHeadersNeedMoreUntilTheLimit) {
    EXPECT_EQ(ParseProxyHeader("").Status, ProxyStatus::NeedMore);
    // Every field is there, but without CR LF the last port could still go on.
    EXPECT_EQ(ParseProxyHeader("PROXY TCP4 192.0.2.10 198.51.100.1 56324 110").Status, ProxyStatus::NeedMore);
    // 20 bytes hold the 16 fixed ones and 4 of the 12 announced for the addresses.
    EXPECT_EQ(ParseProxyHeader(V2(0x21, 0x11, kV4Block).substr(0, 20)).Status, ProxyStatus::NeedMore);
    // A v2 header announcing its largest allowed size needs all of it.
    std::string largest = V2(0x20, 0x00, std::string(kMaxProxyHeader - 16, 'x'));
    EXPECT_EQ(ParseProxyHeader(std::string_view(largest).substr(0, kMaxProxyHeader - 1)).Status, ProxyStatus::NeedMore);
    // The block of 1008 "x" characters would not pass as TLVs, since the length read from it would
    // run far past the end. It is accepted because the command is LOCAL, so the contents of the
    // block do not count.
    EXPECT_EQ(ParseProxyHeader(largest).Status, ProxyStatus::Done);
    // Without a CR LF a v1 line is refused once 107 bytes are there.
    std::string endless = "PROXY UNKNOWN " + Repeat("ab", 60);
    // The line has 14 + 120 = 134 bytes and no line end. At 106 bytes the parser still waits; the
    // 107th settles it, so a sender cannot keep the line growing beyond that.
    EXPECT_EQ(ParseProxyHeader(endless.substr(0, kMaxProxyV1Header - 1)).Status, ProxyStatus::NeedMore);
    EXPECT_EQ(ParseProxyHeader(endless.substr(0, kMaxProxyV1Header)).Status, ProxyStatus::Bad);
}

}  // namespace
