// ParseProxyHeader: the two header formats of the PROXY protocol, checked strictly.
#include "net/proxy_header.h"

#include <cstdint>
#include <cstring>

#include "base/decimal.h"

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::size_t kV2FixedPart = 16;
constexpr std::size_t kV4Block = 2 * 4 + 2 * 2;
constexpr std::size_t kV6Block = 2 * 16 + 2 * 2;

ProxyHeader Bad(int version, const char* reason) {
    ProxyHeader header;
    header.Status = ProxyStatus::Bad;
    header.Version = version;
    header.Reason = reason;
    return header;
}

ProxyHeader NeedMore(int version) {
    ProxyHeader header;
    header.Version = version;
    return header;
}

ProxyHeader Done(int version, std::size_t consumed) {
    ProxyHeader header;
    header.Status = ProxyStatus::Done;
    header.Version = version;
    header.Consumed = consumed;
    return header;
}

// True when what has arrived so far agrees with the front of expected.
bool StartsLike(std::string_view bytes, std::string_view expected) {
    std::size_t count = bytes.size() < expected.size() ? bytes.size() : expected.size();
    return bytes.substr(0, count) == expected.substr(0, count);
}

// ---- version 1: "PROXY TCP4|TCP6 source destination source-port destination-port\r\n"

// The field up to the next space (or the end); the rest after that space.
std::string_view TakeField(std::string_view* rest) {
    std::size_t space = rest->find(' ');
    std::string_view field = rest->substr(0, space);
    rest->remove_prefix(space == std::string_view::npos ? rest->size() : space + 1);
    return field;
}

bool ParseV1Address(std::string_view field, platform::AddressFamily family, platform::NetAddress* address) {
    return platform::ParseAddress(field, address) && address->Family == family;
}

// Decimal 0 to 65535, no sign and no leading zero.
bool ParseV1Port(std::string_view field, std::uint16_t* port) {
    if (field.size() > 1 && field[0] == '0') return false;
    std::uint64_t value = 0;
    if (!ParseDecimalDigits(field, 5, &value) || value > 0xFFFF) return false;
    *port = static_cast<std::uint16_t>(value);
    return true;
}

// The line without its CR LF, after "PROXY ".
ProxyHeader ParseV1Fields(std::string_view rest, std::size_t consumed) {
    std::string_view protocol = TakeField(&rest);
    // For UNKNOWN the sender may leave the addresses out, and whatever follows is ignored.
    if (protocol == "UNKNOWN") return Done(1, consumed);
    platform::AddressFamily family;
    if (protocol == "TCP4") family = platform::AddressFamily::IPv4;
    else if (protocol == "TCP6") family = platform::AddressFamily::IPv6;
    else return Bad(1, "v1 header: unknown protocol");
    ProxyHeader header = Done(1, consumed);
    header.Command = ProxyCommand::Proxy;
    if (!ParseV1Address(TakeField(&rest), family, &header.Source)) return Bad(1, "v1 header: bad source address");
    if (!ParseV1Address(TakeField(&rest), family, &header.Destination))
        return Bad(1, "v1 header: bad destination address");
    if (!ParseV1Port(TakeField(&rest), &header.Source.Port)) return Bad(1, "v1 header: bad source port");
    // The destination port is the last field: any space after it is one too many.
    if (!ParseV1Port(rest, &header.Destination.Port)) return Bad(1, "v1 header: bad destination port");
    return header;
}

ProxyHeader ParseV1(std::string_view bytes) {
    if (!StartsLike(bytes, kV1Prefix.substr(0, 5))) return Bad(0, "no PROXY header");
    if (!StartsLike(bytes, kV1Prefix)) return Bad(1, "v1 header: no space after PROXY");
    std::size_t window = bytes.size() < kMaxProxyV1Header ? bytes.size() : kMaxProxyV1Header;
    for (std::size_t i = 0; i < window; ++i) {
        if (bytes[i] == '\n') {
            if (i == 0 || bytes[i - 1] != '\r') return Bad(1, "v1 header: line feed without carriage return");
            // i > kV1Prefix.size() here: the prefix holds no line feed, and no CR before one.
            return ParseV1Fields(bytes.substr(kV1Prefix.size(), i - 1 - kV1Prefix.size()), i + 1);
        }
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] != '\n')
            return Bad(1, "v1 header: carriage return without line feed");
    }
    if (bytes.size() >= kMaxProxyV1Header) return Bad(1, "v1 header: no CR LF within 107 bytes");
    return NeedMore(1);
}

// ---- version 2: signature, version and command, family and transport, length, addresses, TLVs

enum V2Command : std::uint8_t { kLocal = 0x0, kProxy = 0x1 };
enum V2Family : std::uint8_t { kUnspec = 0x0, kInet = 0x1, kInet6 = 0x2, kUnix = 0x3 };
enum V2Transport : std::uint8_t { kStream = 0x1, kDgram = 0x2 };

std::uint8_t Byte(std::string_view bytes, std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); }

std::size_t BigEndian16(std::string_view bytes, std::size_t at) {
    return static_cast<std::size_t>(Byte(bytes, at)) << 8 | Byte(bytes, at + 1);
}

// Checks the version and command byte; nullptr when it is sound.
const char* CheckVersionAndCommand(std::uint8_t value) {
    if (value >> 4 != 2) return "v2 header: unsupported version";
    if ((value & 0x0F) > kProxy) return "v2 header: unknown command";
    return nullptr;
}

// Checks the family and transport byte for the command; nullptr when it is sound.
const char* CheckFamily(std::uint8_t command, std::uint8_t value) {
    std::uint8_t family = value >> 4, transport = value & 0x0F;
    if (family > kUnix) return "v2 header: unknown address family";
    if (transport > kDgram) return "v2 header: unknown transport";
    // LOCAL ignores the family (health checks send UNSPEC), PROXY needs a TCP address.
    if (command == kLocal) return nullptr;
    if (family == kUnix) return "v2 header: UNIX family not supported";
    if (family == kUnspec || transport == 0) return "v2 header: PROXY without an address family";
    if (transport != kStream) return "v2 header: not a TCP connection";
    return nullptr;
}

std::size_t AddressBlockSize(std::uint8_t command, std::uint8_t familyByte) {
    if (command == kLocal) return 0;
    return familyByte >> 4 == kInet ? kV4Block : kV6Block;
}

// Walks the type-length-value fields past the addresses; nullptr when they fill the header exactly.
const char* CheckTlvs(std::string_view bytes, std::size_t at, std::size_t end) {
    while (at < end) {
        if (end - at < 3) return "v2 header: truncated TLV";
        std::size_t length = BigEndian16(bytes, at + 1);
        if (length > end - at - 3) return "v2 header: TLV longer than the header";
        at += 3 + length;
    }
    return nullptr;
}

void ReadAddresses(std::string_view bytes, std::uint8_t familyByte, ProxyHeader* header) {
    bool v4 = familyByte >> 4 == kInet;
    std::size_t size = v4 ? 4 : 16;
    header->Source.Family = header->Destination.Family =
        v4 ? platform::AddressFamily::IPv4 : platform::AddressFamily::IPv6;
    std::size_t at = kV2FixedPart;
    std::memcpy(header->Source.Bytes, bytes.data() + at, size);
    std::memcpy(header->Destination.Bytes, bytes.data() + at + size, size);
    header->Source.Port = static_cast<std::uint16_t>(BigEndian16(bytes, at + 2 * size));
    header->Destination.Port = static_cast<std::uint16_t>(BigEndian16(bytes, at + 2 * size + 2));
}

ProxyHeader ParseV2(std::string_view bytes) {
    if (!StartsLike(bytes, kV2Signature)) return Bad(2, "v2 header: bad signature");
    if (bytes.size() <= 12) return NeedMore(2);
    if (const char* wrong = CheckVersionAndCommand(Byte(bytes, 12))) return Bad(2, wrong);
    std::uint8_t command = Byte(bytes, 12) & 0x0F;
    if (bytes.size() <= 13) return NeedMore(2);
    if (const char* wrong = CheckFamily(command, Byte(bytes, 13))) return Bad(2, wrong);
    if (bytes.size() < kV2FixedPart) return NeedMore(2);
    std::size_t total = kV2FixedPart + BigEndian16(bytes, 14);
    static_assert(kMaxProxyHeader == 1024, "the reason below names the limit");
    if (total > kMaxProxyHeader) return Bad(2, "v2 header: longer than 1024 bytes");
    std::size_t addresses = AddressBlockSize(command, Byte(bytes, 13));
    if (total < kV2FixedPart + addresses) return Bad(2, "v2 header: length too short for its addresses");
    if (bytes.size() < total) return NeedMore(2);
    // LOCAL: the whole block is skipped, as the protocol says; nothing in it is used.
    if (command == kLocal) return Done(2, total);
    if (const char* wrong = CheckTlvs(bytes, kV2FixedPart + addresses, total)) return Bad(2, wrong);
    ProxyHeader header = Done(2, total);
    header.Command = ProxyCommand::Proxy;
    ReadAddresses(bytes, Byte(bytes, 13), &header);
    return header;
}

}  // namespace

ProxyHeader ParseProxyHeader(std::string_view bytes) {
    if (bytes.empty()) return NeedMore(0);
    if (bytes[0] == kV2Signature[0]) return ParseV2(bytes);
    if (bytes[0] == kV1Prefix[0]) return ParseV1(bytes);
    return Bad(0, "no PROXY header");
}
