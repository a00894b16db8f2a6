// Both forms are read from whatever prefix has arrived: one that may still become a header asks
// for more, one that cannot is refused at once.
#include "session/proxy_header.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace velmora {

namespace {

// The text form begins "PROXY ". The binary form has a 16-byte fixed part: the signature, a
// version/command byte, a family/transport byte and a two-byte length.
constexpr std::string_view kTextStart = "PROXY ";
constexpr size_t kBinaryFixed = 16;
// The binary header's version nibble and commands.
constexpr uint8_t kVersion2 = 0x20;
constexpr uint8_t kCommandLocal = 0x00;
constexpr uint8_t kCommandProxy = 0x01;
// Address family and transport, high and low nibble.
constexpr uint8_t kUnspec = 0x00;
constexpr uint8_t kTcp4 = 0x11;
constexpr uint8_t kTcp6 = 0x21;
constexpr uint8_t kUnixStream = 0x31;
// TCP4 needs two 4-byte addresses and two 2-byte ports, which is 12 bytes. TCP6 needs two 16-byte
// addresses and the ports, which is 36 bytes.
constexpr size_t kTcp4Block = 12;
constexpr size_t kTcp6Block = 36;
// ::ffff:0:0/96, the IPv4 addresses written as IPv6 ones.
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Answers built here are Invalid or Complete. A default ProxyHeader, returned as {} below, is the
// answer that asks for more bytes.
ProxyHeader Invalid(std::string problem) {
    ProxyHeader h;
    h.state = ProxyHeaderState::Invalid;
    h.problem = std::move(problem);
    return h;
}

ProxyHeader Complete(size_t length) {
    ProxyHeader h;
    h.state = ProxyHeaderState::Complete;
    h.length = length;
    return h;
}

ProxyHeader Client(size_t length, uint32_t client) {
    ProxyHeader h = Complete(length);
    h.namesClient = true;
    h.client = client;
    return h;
}

// bytes is a beginning of whole, or whole a beginning of bytes.
bool Agrees(std::string_view bytes, std::string_view whole) {
    const size_t n = std::min(bytes.size(), whole.size());
    return bytes.substr(0, n) == whole.substr(0, n);
}

uint32_t BigEndian32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// An IPv6 address that is an IPv4 one written as IPv6 gives that address.
bool FromMapped(const unsigned char* p, uint32_t* client) {
    if (std::memcmp(p, kMappedPrefix.data(), kMappedPrefix.size()) != 0) return false;
    *client = BigEndian32(p + kMappedPrefix.size());
    return true;
}

// Splits at each single blank and keeps empty fields, so "PROXY  TCP4 ..." with a doubled blank
// misses the count of six.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        const size_t blank = line.find(' ', start);
        fields.push_back(line.substr(start, blank - start));
        if (blank == std::string_view::npos) return fields;
        start = blank + 1;
    }
}

// Accepts 1 to 5 digits without a leading zero, up to 65535: "0" passes, "08080" and "70000" fail.
bool IsPort(std::string_view text) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

// The copy gives inet_pton the NUL-terminated text it needs.
bool ParseAddress(int family, std::string_view text, unsigned char* out) {
    if (text.empty() || text.size() > 45) return false;
    const std::string z(text);
    return ::inet_pton(family, z.c_str(), out) == 1;
}

// An LF before any CR is refused. A CR as the last byte waits for its LF. Without a CR, the line
// waits until it reaches kProxyTextMax bytes, at which point it is refused.
ProxyHeader ReadText(std::string_view bytes) {
    const size_t cr = bytes.find('\r');
    const size_t lf = bytes.find('\n');
    if (lf != std::string_view::npos && (cr == std::string_view::npos || lf < cr))
        return Invalid("PROXY header line ends without CR");
    if (cr == std::string_view::npos || cr + 1 == bytes.size()) {
        if (bytes.size() >= kProxyTextMax) return Invalid("PROXY header line too long");
        return {};
    }
    if (bytes[cr + 1] != '\n') return Invalid("PROXY header line has a bare CR");
    const size_t length = cr + 2;
    if (length > kProxyTextMax) return Invalid("PROXY header line too long");
    const std::vector<std::string_view> f = Fields(bytes.substr(0, cr));
    // The proxy could not tell the client's address: whatever follows is ignored.
    if (f.size() >= 2 && f[1] == "UNKNOWN") return Complete(length);
    if (f.size() != 6 || (f[1] != "TCP4" && f[1] != "TCP6"))
        return Invalid("PROXY header not of the form PROXY TCP4|TCP6 SRC DST SPORT DPORT");
    if (!IsPort(f[4]) || !IsPort(f[5])) return Invalid("PROXY header with a bad port");
    unsigned char source[16];
    unsigned char destination[16];
    // The destination is parsed only to validate it. Only the source becomes the client.
    if (f[1] == "TCP4") {
        if (!ParseAddress(AF_INET, f[2], source) || !ParseAddress(AF_INET, f[3], destination))
            return Invalid("PROXY header with a bad IPv4 address");
        return Client(length, BigEndian32(source));
    }
    if (!ParseAddress(AF_INET6, f[2], source) || !ParseAddress(AF_INET6, f[3], destination))
        return Invalid("PROXY header with a bad IPv6 address");
    uint32_t client = 0;
    if (!FromMapped(source, &client)) return Invalid("PROXY header names an IPv6 client");
    return Client(length, client);
}

// The length comes from bytes 14 and 15, big-endian. Example: a block of 12 gives a header of 28
// bytes, and the answer waits until all 28 have arrived.
ProxyHeader ReadBinary(std::string_view bytes) {
    if (bytes.size() < kBinaryFixed) return {};
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    if ((b[12] & 0xF0) != kVersion2) return Invalid("PROXY header of an unknown version");
    const uint8_t command = b[12] & 0x0F;
    if (command != kCommandLocal && command != kCommandProxy)
        return Invalid("PROXY header with an unknown command");
    const size_t block = static_cast<size_t>(b[14]) << 8 | b[15];
    const size_t length = kBinaryFixed + block;
    if (bytes.size() < length) return {};
    // A connection the proxy makes itself (a health check); what else it holds is ignored, as
    // are the extensions after the addresses.
    if (command == kCommandLocal) return Complete(length);
    switch (b[13]) {
        case kTcp4:
            if (block < kTcp4Block) return Invalid("PROXY header with a short address block");
            // The first four bytes of the address block are the source address.
            return Client(length, BigEndian32(b + kBinaryFixed));
        case kTcp6: {
            if (block < kTcp6Block) return Invalid("PROXY header with a short address block");
            uint32_t client = 0;
            if (!FromMapped(b + kBinaryFixed, &client))
                return Invalid("PROXY header names an IPv6 client");
            return Client(length, client);
        }
        case kUnspec:
        case kUnixStream:
            return Complete(length);
        default:
            return Invalid("PROXY header for a transport other than TCP");
    }
}

}  // namespace

// The text form needs at least one byte past "PROXY " before it is parsed.
ProxyHeader ReadProxyHeader(std::string_view bytes) {
    if (bytes.empty()) return {};
    if (Agrees(bytes, kProxyBinarySignature)) return ReadBinary(bytes);
    if (Agrees(bytes, kTextStart)) {
        if (bytes.size() <= kTextStart.size()) return {};
        return ReadText(bytes);
    }
    return Invalid("no PROXY header");
}

// Answers Yes once a whole start has arrived, and Maybe while the bytes are still a prefix of one.
// Empty input agrees with both starts, so it is Maybe.
ProxyStart ProxyHeaderStart(std::string_view bytes) {
    for (std::string_view start : {kTextStart, kProxyBinarySignature}) {
        if (!Agrees(bytes, start)) continue;
        return bytes.size() >= start.size() ? ProxyStart::Yes : ProxyStart::Maybe;
    }
    return ProxyStart::No;
}

}  // namespace velmora
