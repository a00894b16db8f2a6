// Address syntax, domain names, look-alike folding and the unwrapping of signed senders on any
// text a client can send: no crash, and each function leaves behind what it promises.
#include <cstddef>
#include <cstdint>
#include <string>

#include "address/address_syntax.h"
#include "fuzz_input.h"

using velmora::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    for (const bool strict : {true, false}) {
        std::string address = text;
        const bool accepted = velmora::CheckAddress(address, strict);
        Require(accepted ? address == text : address.empty());
    }
    velmora::IsBadDomain(text);

    for (const char c : velmora::Transliterate(text))
        Require((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));

    // An unwrapped address is what was inside the wrapping, so always shorter; a refused one
    // stays as it was.
    for (auto* unwrap : {velmora::UnwrapSrs, velmora::UnwrapPrvs, velmora::UnwrapBtv1}) {
        std::string address = text;
        if (unwrap(address))
            Require(address.size() < text.size());
        else
            Require(address == text);
    }

    bool allHex = true;
    for (const unsigned char c : text)
        allHex =
            allHex && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'));
    Require(velmora::IsHexTag(text) == allHex);
    return 0;
}
