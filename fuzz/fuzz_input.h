// Splits one fuzz input into the parts a target feeds to the code under test. Parts are separated
// by a fixed marker rather than length fields, so seeds can be made from real files by joining
// them and the fuzzer can grow or shrink any part without breaking the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_folder.h"

namespace velmora::fuzz {

inline constexpr std::string_view kPartMarker = "\n#~#\n";

// Exactly `count` parts; missing ones are empty and the last takes the rest of the input.
inline std::vector<std::string> SplitInput(const uint8_t* data, size_t size, size_t count) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    while (parts.size() + 1 < count) {
        const size_t at = rest.find(kPartMarker);
        if (at == std::string_view::npos) break;
        parts.emplace_back(rest.substr(0, at));
        rest.remove_prefix(at + kPartMarker.size());
    }
    parts.emplace_back(rest);
    parts.resize(count);
    return parts;
}

// Writes name in the folder as a new file: replacing a file by truncation makes the file system
// flush it at close, which would slow every run down to the disk's pace.
inline std::string WriteFresh(const TempFolder& folder, std::string_view name,
                              std::string_view bytes) {
    std::filesystem::remove(folder.file(name));
    return folder.write(name, bytes);
}

// A broken promise of the code under test: abort, so libFuzzer keeps the input.
inline void Require(bool holds) {
    if (!holds) std::abort();
}

}  // namespace velmora::fuzz
