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

}  // namespace velmora
