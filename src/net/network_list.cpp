// NetworkList: parsing the CIDR list and matching addresses against it.
#include "net/network_list.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "base/decimal.h"
#include "base/white_space.h"

namespace {

// Narrows the view without copying, so the result lives only as long as the caller's text. Text of
// nothing but blanks comes back empty.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

int AddressBits(platform::AddressFamily family) { return family == platform::AddressFamily::IPv4 ? 32 : 128; }

// True when the first bits of both byte arrays agree.
bool SamePrefix(const std::uint8_t* a, const std::uint8_t* b, int bits) {
    int whole = bits / 8;
    if (std::memcmp(a, b, static_cast<std::size_t>(whole)) != 0) return false;
    int rest = bits % 8;
    // Must return before the masked comparison: for 128 bits whole is 16, one past the last byte
    // of an IPv6 address.
    if (rest == 0) return true;
    // Keeps the top rest bits of the byte the prefix ends in: 20 bits compare two whole bytes,
    // then the third under the mask 0xF0.
    auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

bool HostBitsClear(const platform::NetAddress& address, int bits) {
    int total = AddressBits(address.Family);
    for (int bit = bits; bit < total; ++bit)
        if (address.Bytes[bit / 8] & (0x80 >> (bit % 8))) return false;
    return true;
}

// A decimal prefix length without sign or leading zero; -1 when it is not one.
int ParsePrefixLength(std::string_view digits) {
    if (digits.size() > 1 && digits[0] == '0') return -1;
    std::uint64_t value = 0;
    if (!ParseDecimalDigits(digits, 3, &value)) return -1;
    return static_cast<int>(value);
}

void Refuse(NetworkListError* error, std::size_t entry, std::string_view text, const char* reason) {
    // The entry is shown as far as it fits, with anything unprintable as '?'.
    char shown[49];
    // At most 48 characters are shown, which leaves room for the NUL.
    std::size_t length = text.size() < sizeof shown - 1 ? text.size() : sizeof shown - 1;
    for (std::size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        shown[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    shown[length] = '\0';
    error->Entry = entry;
    std::snprintf(error->Message, sizeof error->Message, "entry %zu \"%s%s\": %s", entry, shown,
                  length < text.size() ? "..." : "", reason);
}

// An IPv4 network written in its IPv4-mapped IPv6 form is kept as the IPv4 network.
Network Normalised(const Network& network) {
    if (!platform::IsIPv4Mapped(network.Base) || network.PrefixBits < 96) return network;
    return Network{platform::Unmapped(network.Base), network.PrefixBits - 96};
}

bool ParseEntry(std::string_view text, std::size_t entry, Network* network, NetworkListError* error) {
    if (text.empty()) {
        Refuse(error, entry, text, "empty entry");
        return false;
    }
    std::size_t slash = text.find('/');
    // Without a slash the position is npos, and substr then takes the whole text.
    std::string_view literal = text.substr(0, slash);
    platform::NetAddress address;
    if (!platform::ParseAddress(literal, &address)) {
        Refuse(error, entry, text, "not an IPv4 or IPv6 address");
        return false;
    }
    // An entry without a prefix length keeps all the bits and so names a single address.
    int bits = AddressBits(address.Family);
    if (slash != std::string_view::npos) {
        int prefix = ParsePrefixLength(text.substr(slash + 1));
        if (prefix < 0 || prefix > bits) {
            Refuse(error, entry, text,
                   bits == 32 ? "prefix length is not a number from 0 to 32"
                              : "prefix length is not a number from 0 to 128");
            return false;
        }
        bits = prefix;
    }
    // Runs before the network is normalised, while the bit count still belongs to the address as
    // it was written.
    if (!HostBitsClear(address, bits)) {
        Refuse(error, entry, text, "the address has bits set past its prefix length");
        return false;
    }
    *network = Normalised(Network{address, bits});
    return true;
}

}  // namespace

// Entries gather in a local list that replaces networks_ only at the end, so a refused text leaves
// the earlier networks in place.
bool NetworkList::Parse(std::string_view text, NetworkListError* error) {
    std::vector<Network> parsed;
    // Blank text is a valid empty list, which contains no address.
    if (!Trimmed(text).empty()) {
        std::size_t entry = 0;
        for (;;) {
            std::size_t comma = text.find(',');
            Network network;
            if (!ParseEntry(Trimmed(text.substr(0, comma)), ++entry, &network, error)) return false;
            parsed.push_back(network);
            if (comma == std::string_view::npos) break;
            text.remove_prefix(comma + 1);
        }
    }
    networks_ = std::move(parsed);
    return true;
}

bool NetworkList::Contains(const platform::NetAddress& address) const {
    // An IPv4 client may be seen in its IPv4-mapped IPv6 form; unmapped, it can match the IPv4
    // networks.
    platform::NetAddress seen = platform::Unmapped(address);
    for (const Network& network : networks_) {
        // The families must agree first, so a prefix of 0 bits matches every address of its own
        // family and none of the other.
        if (network.Base.Family == seen.Family && SamePrefix(network.Base.Bytes, seen.Bytes, network.PrefixBits))
            return true;
    }
    return false;
}
