// The text conversion goes through inet_aton, so the short, octal and hexadecimal forms read as
// the classic inet_addr reads them.
#include "base/ipv4.h"

#include <arpa/inet.h>

#include "base/ipv4_parse.h"

namespace velmora {

std::optional<uint32_t> ParseInetAddr(std::string_view text) {
    // inet_aton needs a terminated string; a NUL inside the text ends it there, as it would for
    // the classic call.
    const std::string terminated(text);
    in_addr converted{};
    if (::inet_aton(terminated.c_str(), &converted) == 0) return std::nullopt;
    return ntohl(converted.s_addr);
}

uint32_t InetAddr(std::string_view text) {
    return ParseInetAddr(text).value_or(0xFFFFFFFFu);
}

std::string DottedQuad(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace velmora
