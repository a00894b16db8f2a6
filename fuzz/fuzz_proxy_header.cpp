// The PROXY header reader on any bytes a listed proxy (or anyone claiming to be one) can send: no
// crash, a complete header lies within the bytes and reads the same on its own, every shorter cut
// of it asks for more, and more bytes never turn a complete or refused header into another one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "session/proxy_header.h"

using velmora::ProxyHeaderState;
using velmora::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const velmora::ProxyHeader h = velmora::ReadProxyHeader(bytes);
    switch (h.state) {
        case ProxyHeaderState::Complete: {
            Require(h.length > 0 && h.length <= size);
            const velmora::ProxyHeader alone = velmora::ReadProxyHeader(bytes.substr(0, h.length));
            Require(alone.state == ProxyHeaderState::Complete && alone.length == h.length &&
                    alone.namesClient == h.namesClient && alone.client == h.client);
            Require(velmora::ReadProxyHeader(bytes.substr(0, h.length - 1)).state ==
                    ProxyHeaderState::Incomplete);
            Require(velmora::ProxyHeaderStart(bytes) == velmora::ProxyStart::Yes);
            break;
        }
        case ProxyHeaderState::Incomplete:
            Require(size < 16 + 65535 &&
                    velmora::ProxyHeaderStart(bytes) != velmora::ProxyStart::No);
            break;
        case ProxyHeaderState::Invalid:
            Require(!h.problem.empty() && !h.namesClient);
            if (size > 0) {
                const velmora::ProxyHeader shorter =
                    velmora::ReadProxyHeader(bytes.substr(0, size - 1));
                Require(shorter.state != ProxyHeaderState::Complete);
            }
            break;
    }
    return 0;
}
