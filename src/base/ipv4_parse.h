// The IPv4 text conversion with its failure kept apart from the address 255.255.255.255.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora {

// The inet_addr conversion in host byte order; nullopt when the text is not an address.
std::optional<uint32_t> ParseInetAddr(std::string_view text);

}  // namespace velmora
