// IPv4 addresses as 32-bit integers in host byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The classic inet_addr conversion (also its short forms such as 10.1 and 0x0A000001), in host
// byte order; a text that is not an address gives 0xFFFFFFFF.
uint32_t InetAddr(std::string_view text);
// Dotted decimal text of an address.
std::string DottedQuad(uint32_t address);

// The Trusted list in force whenever the stored text is shorter than kMinTrustedLength: the
// private and loop-back networks. Both the [SMTP] key reader and the trusted lookup apply it.
inline constexpr std::string_view kDefaultTrusted =
    "10.0.0.0/8 192.168.0.0/16 127.0.0.0/8 169.254.0.0/16 172.16.0.0/12";
inline constexpr size_t kMinTrustedLength = 7;

}  // namespace velmora
