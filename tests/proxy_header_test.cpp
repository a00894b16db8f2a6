// The header a proxy sends before the client's bytes: both forms, split anywhere, and the headers
// that must close the connection.
#include "session/proxy_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {
namespace {

using State = ProxyHeaderState;

// Builds a binary header: the signature, a byte whose high nibble is 2 and low nibble the command,
// the family byte, the block length as two bytes high first, then the block. With a 12-byte block
// the header takes 16 + 12 = 28 bytes, the length the cases below expect.
std::string Binary(uint8_t command, uint8_t family, const std::string& block) {
    std::string h(kProxyBinarySignature);
    h += static_cast<char>(0x20 | command);
    h += static_cast<char>(family);
    h += static_cast<char>(block.size() >> 8);
    h += static_cast<char>(block.size() & 0xFF);
    return h + block;
}

// Source 192.0.2.7:40000, destination 198.51.100.1:25.
const std::string kTcp4Block("\xC0\x00\x02\x07\xC6\x33\x64\x01\x9C\x40\x00\x19", 12);

// The IPv6 block is 36 bytes: the given 16-byte source, a destination of zeros, then the same two
// ports as the IPv4 block, so a header built on it takes 16 + 36 = 52 bytes.
std::string Tcp6Block(const std::string& source16) {
    return source16 + std::string(16, '\0') + std::string("\x9C\x40\x00\x19", 4);
}

// One expectation per input: the state, how many bytes the header itself takes (the client's bytes
// after it are not counted), whether a client address is named, and which one.
struct Case {
    const char* name;
    std::string bytes;  // the header, then the client's first bytes
    State state;
    size_t length;
    bool namesClient;
    uint32_t client;
};

TEST(ProxyHeaderTest, ReadsTheHeaderAndLeavesTheClientsBytes) {
    const std::string mapped = std::string(10, '\0') + std::string("\xFF\xFF\xC0\x00\x02\x63", 6);
    const std::string tlv("\x04\x00\x03xyz", 6);  // an extension after the addresses: skipped
    // The text TCP4 line is 44 bytes up to and including its CRLF, so the "EHLO x\r\n" after it
    // stays outside the length. UNKNOWN, LOCAL and a family of zero are complete headers that name
    // no client, so the connection's own address stands. The six-byte extension raises 28 to 34.
    const std::vector<Case> cases = {
        {"text TCP4", "PROXY TCP4 192.0.2.7 198.51.100.1 40000 25\r\nEHLO x\r\n", State::Complete,
         44, true, 0xC0000207},
        {"text TCP6 mapped", "PROXY TCP6 ::ffff:192.0.2.99 ::1 40000 25\r\n", State::Complete, 43,
         true, 0xC0000263},
        {"text UNKNOWN keeps the connection's own address", "PROXY UNKNOWN ffff:: x 1 2\r\nQUIT",
         State::Complete, 28, false, 0},
        {"text UNKNOWN alone", "PROXY UNKNOWN\r\n", State::Complete, 15, false, 0},
        {"binary TCP4", Binary(1, 0x11, kTcp4Block) + "EHLO", State::Complete, 28, true,
         0xC0000207},
        {"binary TCP4 with an extension", Binary(1, 0x11, kTcp4Block + tlv), State::Complete, 34,
         true, 0xC0000207},
        {"binary TCP6 mapped", Binary(1, 0x21, Tcp6Block(mapped)), State::Complete, 52, true,
         0xC0000263},
        {"binary LOCAL ignores what it holds", Binary(0, 0x11, kTcp4Block) + "x", State::Complete,
         28, false, 0},
        {"binary LOCAL without addresses", Binary(0, 0x00, ""), State::Complete, 16, false, 0},
        {"binary PROXY of no family", Binary(1, 0x00, ""), State::Complete, 16, false, 0},
    };
    for (const Case& c : cases) {
        const ProxyHeader h = ReadProxyHeader(c.bytes);
        // The problem text is printed so that a failing case shows why it was refused.
        EXPECT_EQ(h.state, c.state) << c.name << ": " << h.problem;
        EXPECT_EQ(h.length, c.length) << c.name;
        EXPECT_EQ(h.namesClient, c.namesClient) << c.name;
        EXPECT_EQ(h.client, c.client) << c.name;
    }
}

TEST(ProxyHeaderTest, EveryCutBeforeTheEndIsIncomplete) {
    for (const std::string& header :
         {std::string("PROXY TCP4 192.0.2.7 198.51.100.1 40000 25\r\n"),
          Binary(1, 0x11, kTcp4Block + std::string("\x04\x00\x01z", 4))}) {
        // The cut runs from 0, the empty input, to one byte short. The binary form is thus cut
        // inside the signature, the fixed fields, the addresses and the four-byte extension.
        for (size_t cut = 0; cut < header.size(); ++cut)
            EXPECT_EQ(ReadProxyHeader(header.substr(0, cut)).state, State::Incomplete)
                << "cut at " << cut << " of " << header.size();
        EXPECT_EQ(ReadProxyHeader(header).state, State::Complete);
    }
}

TEST(ProxyHeaderTest, RefusesWhatIsNoHeaderOrNoIPv4Client) {
    const std::string v6 = std::string("\x20\x01\x0d\xb8", 4) + std::string(12, '\x01');
    // Each input must come back Invalid, with a problem text and no client. "line over the bound"
    // is 14 + 92 + 2 = 108 bytes and ends in CRLF. "no end within the bound" is 114 bytes with no
    // CRLF at all. Both are refused rather than waited on. "binary version 1" puts 1 in the
    // version nibble where Binary writes 2, and the short blocks are one byte under 12 and under
    // 36.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"an SMTP command", "EHLO mx.example\r\n"},
        {"lower case", "proxy TCP4 192.0.2.7 198.51.100.1 40000 25\r\n"},
        {"line feed alone", "PROXY TCP4 192.0.2.7 198.51.100.1 40000 25\n"},
        {"bare CR", "PROXY TCP4 192.0.2.7 198.51.100.1 40000 25\rx\n"},
        {"no end within the bound", "PROXY UNKNOWN " + std::string(100, 'x')},
        {"line over the bound", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n"},
        {"a field missing", "PROXY TCP4 192.0.2.7 198.51.100.1 40000\r\n"},
        {"two blanks", "PROXY TCP4  192.0.2.7 198.51.100.1 40000 25\r\n"},
        {"UDP", "PROXY UDP4 192.0.2.7 198.51.100.1 40000 25\r\n"},
        {"short address", "PROXY TCP4 192.0.2 198.51.100.1 40000 25\r\n"},
        {"octet over 255", "PROXY TCP4 192.0.2.256 198.51.100.1 40000 25\r\n"},
        {"port over 65535", "PROXY TCP4 192.0.2.7 198.51.100.1 65536 25\r\n"},
        {"port with a leading zero", "PROXY TCP4 192.0.2.7 198.51.100.1 040000 25\r\n"},
        {"IPv6 address in TCP4", "PROXY TCP4 ::1 ::1 40000 25\r\n"},
        {"IPv6 client", "PROXY TCP6 2001:db8::1 2001:db8::2 40000 25\r\n"},
        {"binary version 1",
         std::string(kProxyBinarySignature) + "\x11\x11" + std::string("\x00\x0c", 2) + kTcp4Block},
        {"binary unknown command", Binary(2, 0x11, kTcp4Block)},
        {"binary UDP", Binary(1, 0x12, kTcp4Block)},
        {"binary short TCP4 block", Binary(1, 0x11, kTcp4Block.substr(0, 11))},
        {"binary short TCP6 block", Binary(1, 0x21, std::string(35, '\0'))},
        {"binary IPv6 client", Binary(1, 0x21, Tcp6Block(v6))},
    };
    for (const auto& [name, bytes] : cases) {
        const ProxyHeader h = ReadProxyHeader(bytes);
        EXPECT_EQ(h.state, State::Invalid) << name;
        EXPECT_FALSE(h.problem.empty()) << name;
        EXPECT_FALSE(h.namesClient) << name;
    }
}

// Maybe while the bytes could still grow into "PROXY " or the binary signature, the empty input
// included. Yes once either is whole, whatever follows. No at the first byte that differs, as in
// "PROXYX".
TEST(ProxyHeaderTest, TellsAHeaderFromAClientsFirstBytes) {
    const std::vector<std::pair<std::string, ProxyStart>> cases = {
        {"", ProxyStart::Maybe},
        {"PROX", ProxyStart::Maybe},
        {"PROXY ", ProxyStart::Yes},
        {"PROXY garbage\r\n", ProxyStart::Yes},
        {std::string(kProxyBinarySignature.substr(0, 5)), ProxyStart::Maybe},
        {std::string(kProxyBinarySignature) + "!", ProxyStart::Yes},
        {"PROXYX", ProxyStart::No},
        {"EHLO x\r\n", ProxyStart::No},
        {"\r\n\r\nQUIT", ProxyStart::No},
        {"\x16\x03\x01", ProxyStart::No},  // a TLS client's hello
    };
    for (const auto& [bytes, start] : cases) EXPECT_EQ(ProxyHeaderStart(bytes), start) << bytes;
}

}  // namespace
}  // namespace velmora
