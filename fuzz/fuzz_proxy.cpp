// PROXY protocol header parser: any bytes at the start of a connection. The input
// is copied to a heap block of exactly its size, so AddressSanitizer stops any
// read past what the parser was given.
//
// Properties: no crash or memory fault; NeedMore only below the header size
// limit; Bad always with a reason and still Bad when more bytes follow; Done only
// for a header that an independent check finds well-formed (v1: one CR LF-ended
// line of at most 107 bytes with exactly the fields of its protocol; v2: the
// signature, version 2, the length that the header says, whole TLVs), with the
// same result for the header alone and NeedMore one byte short of it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scratch.h"
#include "net/proxy_header.h"

namespace {

// The length is given by hand because the fifth byte is NUL: built from the bare literal, the view
// would end after 4 bytes and the comparison in CheckV2 would cover only those.
const std::string_view kSignature{"\r\n\r\n\0\r\nQUIT\n", 12};

// Splits at every single space, so two spaces in a row yield an empty field: "a  b" gives "a", ""
// and "b". That makes a doubled space show up as a wrong field count in CheckV1. The result has at
// least one field, and the views point into the caller's text.
std::vector<std::string_view> SplitOnSpaces(std::string_view text) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        std::size_t space = text.find(' ', start);
        fields.push_back(text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
        if (space == std::string_view::npos) return fields;
        start = space + 1;
    }
}

void CheckAddressField(std::string_view field, const platform::NetAddress& parsed, platform::AddressFamily family) {
    std::string text(field);
    platform::NetAddress expected;
    if (!platform::ParseAddress(text.c_str(), &expected) || expected.Family != family)
        fuzzing::Fail("v1: accepted an address that is not a literal of the family", text);
    // The field holds no port, so the parsed one is taken over and the comparison below turns on
    // the rest of the address. CheckPortField judges the port.
    expected.Port = parsed.Port;
    if (!(expected == parsed)) fuzzing::Fail("v1: address differs from its field", text);
    // Looks at the whole view, whereas ParseAddress got a C string that ends at the first NUL;
    // bytes after a NUL inside the field are caught only here.
    if (field.find_first_not_of("0123456789abcdefABCDEF.:") != std::string_view::npos)
        fuzzing::Fail("v1: address field holds other characters", text);
}

// Compares text, not numbers: to_string writes no sign and no leading zeros, so "0110" fails
// against port 110. A value cut down to 16 bits fails too: "65646" would be stored as 110.
void CheckPortField(std::string_view field, std::uint16_t port) {
    if (field != std::to_string(port)) fuzzing::Fail("v1: port is not its field in plain decimal", std::string(field));
}

void CheckV1(std::string_view header, const ProxyHeader& result) {
    if (header.size() > kMaxProxyV1Header) fuzzing::Fail("v1: longer than 107 bytes");
    if (header.substr(0, 6) != "PROXY ") fuzzing::Fail("v1: does not begin with PROXY and a space");
    // The prefix check above has to come first: it guarantees at least 6 bytes, so size() - 2
    // cannot wrap around.
    if (header.substr(header.size() - 2) != "\r\n") fuzzing::Fail("v1: does not end in CR LF");
    std::string_view line = header.substr(0, header.size() - 2);
    if (line.find_first_of("\r\n") != std::string_view::npos) fuzzing::Fail("v1: CR or LF inside the line");
    std::vector<std::string_view> fields = SplitOnSpaces(line);
    // fields[1] exists because the line still begins with "PROXY " here. UNKNOWN returns before
    // the field count, so whatever follows it on the line is accepted.
    if (fields[1] == "UNKNOWN") {
        if (result.Command != ProxyCommand::Local) fuzzing::Fail("v1: UNKNOWN taken as relayed");
        return;
    }
    bool v4 = fields[1] == "TCP4";
    if (!v4 && fields[1] != "TCP6") fuzzing::Fail("v1: unknown protocol accepted", std::string(fields[1]));
    if (fields.size() != 6) fuzzing::Fail("v1: wrong number of fields");
    if (result.Command != ProxyCommand::Proxy) fuzzing::Fail("v1: TCP header taken as local");
    auto family = v4 ? platform::AddressFamily::IPv4 : platform::AddressFamily::IPv6;
    CheckAddressField(fields[2], result.Source, family);
    CheckAddressField(fields[3], result.Destination, family);
    CheckPortField(fields[4], result.Source.Port);
    CheckPortField(fields[5], result.Destination.Port);
}

// Each byte goes through uint8_t first, since a plain char may be signed and 0xFF would spread its
// sign bit over the result. Bytes 01 02 give 258. The caller makes sure that at + 1 is inside the
// view.
std::size_t BigEndian16(std::string_view bytes, std::size_t at) {
    return static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[at])) << 8 |
           static_cast<std::uint8_t>(bytes[at + 1]);
}

void CheckV2Addresses(std::string_view header, const ProxyHeader& result) {
    auto family = static_cast<std::uint8_t>(header[13]);
    if (family != 0x11 && family != 0x21) fuzzing::Fail("v2: relayed header of a family other than TCP");
    std::size_t size = family == 0x11 ? 4 : 16;
    // Two addresses and two 2-byte ports: 12 bytes for IPv4, 36 for IPv6, so the header has at
    // least 28 or 52 bytes.
    std::size_t block = 2 * size + 4;
    if (header.size() < 16 + block) fuzzing::Fail("v2: addresses past the length");
    auto expected = family == 0x11 ? platform::AddressFamily::IPv4 : platform::AddressFamily::IPv6;
    if (result.Source.Family != expected || result.Destination.Family != expected) fuzzing::Fail("v2: family");
    if (std::memcmp(result.Source.Bytes, header.data() + 16, size) != 0 ||
        std::memcmp(result.Destination.Bytes, header.data() + 16 + size, size) != 0)
        fuzzing::Fail("v2: address bytes differ from the header");
    if (result.Source.Port != BigEndian16(header, 16 + 2 * size) ||
        result.Destination.Port != BigEndian16(header, 18 + 2 * size))
        fuzzing::Fail("v2: ports differ from the header");
    // A TLV is a type byte, a 2-byte length and the value. The 3-byte test runs first so that the
    // length can be read, and at never passes the end, so the subtraction cannot wrap. After IPv4
    // addresses, a TLV with a 5-byte value moves at from 28 to 36; an empty value still advances
    // it by 3.
    for (std::size_t at = 16 + block; at != header.size();) {
        if (header.size() - at < 3 || BigEndian16(header, at + 1) > header.size() - at - 3)
            fuzzing::Fail("v2: TLVs do not fill the header exactly");
        at += 3 + BigEndian16(header, at + 1);
    }
}

void CheckV2(std::string_view header, const ProxyHeader& result) {
    // The 16-byte minimum covers every fixed offset read below, up to the length at 14 and 15.
    if (header.size() < 16 || header.substr(0, 12) != kSignature) fuzzing::Fail("v2: no signature");
    auto command = static_cast<std::uint8_t>(header[12]);
    if (command >> 4 != 2) fuzzing::Fail("v2: version other than 2 accepted");
    if ((command & 0x0F) > 1) fuzzing::Fail("v2: unknown command accepted");
    if (header.size() != 16 + BigEndian16(header, 14)) fuzzing::Fail("v2: consumed differs from the length field");
    auto family = static_cast<std::uint8_t>(header[13]);
    if (family >> 4 > 3 || (family & 0x0F) > 2) fuzzing::Fail("v2: unknown family or transport accepted");
    bool relayed = (command & 0x0F) == 1;
    if (relayed != (result.Command == ProxyCommand::Proxy)) fuzzing::Fail("v2: command differs from the header");
    // For a local header the address block and TLVs are not examined; only the fixed part and the
    // total length count.
    if (relayed) CheckV2Addresses(header, result);
}

// Reason is left out of the comparison.
bool SameResult(const ProxyHeader& a, const ProxyHeader& b) {
    return a.Status == b.Status && a.Consumed == b.Consumed && a.Version == b.Version && a.Command == b.Command &&
           a.Source == b.Source && a.Destination == b.Destination;
}

void CheckDone(std::string_view input, const ProxyHeader& result) {
    // Must come before the rest: a zero Consumed would make header.size() - 1 wrap below, and one
    // past the input would make the copy read outside it.
    if (result.Consumed == 0 || result.Consumed > input.size()) fuzzing::Fail("consumed outside the input");
    if (*result.Reason != '\0') fuzzing::Fail("reason given with a whole header");
    std::string_view header = input.substr(0, result.Consumed);
    if (result.Version == 1) CheckV1(header, result);
    else if (result.Version == 2) CheckV2(header, result);
    else fuzzing::Fail("header of no version");
    // The header alone gives the same, one byte short of it is not yet a header.
    std::unique_ptr<char[]> exact(new char[result.Consumed]);
    std::memcpy(exact.get(), header.data(), header.size());
    // In a block of its own size, a read past the header reaches AddressSanitizer; in the full
    // input, trailing bytes could hide it.
    if (!SameResult(ParseProxyHeader(std::string_view(exact.get(), header.size())), result))
        fuzzing::Fail("the header alone parses differently");
    if (ParseProxyHeader(std::string_view(exact.get(), header.size() - 1)).Status != ProxyStatus::NeedMore)
        fuzzing::Fail("one byte short of a header is not NeedMore");
}

void CheckBadStaysBad(std::string_view input) {
    std::string longer(input);
    // The added line ends complete an unfinished v1 line, so a refusal given early must hold once
    // the line is whole. Only the status is compared, as the reason may change.
    longer += "\r\n\r\n";
    if (ParseProxyHeader(longer).Status != ProxyStatus::Bad) fuzzing::Fail("a refused header accepted with more bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<char[]> exact(new char[size]);
    // With no input, data may be null, which memcpy does not allow even for zero bytes.
    if (size > 0) std::memcpy(exact.get(), data, size);
    std::string_view input(exact.get(), size);

    ProxyHeader result = ParseProxyHeader(input);
    switch (result.Status) {
        case ProxyStatus::NeedMore:
            // At the limit the parser must have decided, so a caller that gathers bytes while told
            // NeedMore never has to hold more than kMaxProxyHeader.
            if (size >= kMaxProxyHeader) fuzzing::Fail("NeedMore past the header size limit");
            break;
        case ProxyStatus::Bad:
            if (result.Reason == nullptr || *result.Reason == '\0') fuzzing::Fail("refused without a reason");
            CheckBadStaysBad(input);
            break;
        case ProxyStatus::Done: CheckDone(input, result); break;
    }
    return 0;
}
