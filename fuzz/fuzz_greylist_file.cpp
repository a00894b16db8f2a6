// The start-up loader of SMTP.GRY, the greylisting keys, on any file bytes: no crash, and the
// table holds the file's little-endian keys in order, a short last one padded with zero bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "protect/greylist.h"
#include "started_server.h"

using velmora::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmora::EngineHarness& h = velmora::fuzz::StartedServer();
    velmora::fuzz::WriteFresh(h.folder, "SMTP.GRY",
                              std::string(reinterpret_cast<const char*>(data), size));
    velmora::Greylist& grey = h.server.greylist;
    grey.Load();

    const size_t keys = (size + 3) / 4;
    Require(static_cast<size_t>(grey.Count()) ==
            std::min(keys, static_cast<size_t>(grey.Capacity())));
    for (int i = 0; i < grey.Count(); ++i) {
        uint32_t key = 0;
        for (size_t b = 0; b < 4 && 4 * static_cast<size_t>(i) + b < size; ++b)
            key |= static_cast<uint32_t>(data[4 * static_cast<size_t>(i) + b]) << (8 * b);
        Require(grey.KeyAt(i) == key);
    }
    return 0;
}
