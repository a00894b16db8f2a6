// The header a TCP proxy sends before the client's own bytes to name the client it relays (the
// PROXY protocol, text form 1 and binary form 2). Read from the start of a connection's bytes; the
// connection's own address stands where the header names no client (a proxy's health check).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

enum class ProxyHeaderState {
    Incomplete,  // every byte so far belongs to a header that has not ended yet
    Complete,
    Invalid,
};

struct ProxyHeader {
    ProxyHeaderState state = ProxyHeaderState::Incomplete;
    size_t length = 0;         // Complete: the header's bytes; the client's bytes follow
    bool namesClient = false;  // false: LOCAL, UNKNOWN or no address family
    uint32_t client = 0;       // host byte order
    std::string problem;       // Invalid: why, for the log
};

// A text header ends within this many bytes, its CRLF included.
inline constexpr size_t kProxyTextMax = 107;
// Binary headers begin with this signature.
inline constexpr std::string_view kProxyBinarySignature{"\r\n\r\n\0\r\nQUIT\n", 12};

// The header at the start of bytes. Incomplete means that more bytes are needed and that none of
// those given can belong to the client.
ProxyHeader ReadProxyHeader(std::string_view bytes);

// Whether bytes begin a header at all: Maybe while they are shorter than what tells.
enum class ProxyStart { Maybe, Yes, No };
ProxyStart ProxyHeaderStart(std::string_view bytes);

}  // namespace velmora
