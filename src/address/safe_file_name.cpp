// The one check every file named after a name from the network passes: ".", "..", a slash, a
// backslash or a NUL make the stem unsafe.
#include "address/safe_file_name.h"

#include "base/whole_file.h"

namespace velmora {

bool IsSafeFileStem(std::string_view stem) {
    if (stem == "." || stem == "..") return false;
    return stem.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::string> FileInFolder(std::string_view folder, std::string_view stem,
                                        std::string_view extension) {
    if (!IsSafeFileStem(stem)) return std::nullopt;
    return std::string(folder) + std::string(stem) + std::string(extension);
}

bool SafeFileExists(std::string_view folder, std::string_view stem, std::string_view extension) {
    const std::optional<std::string> path = FileInFolder(folder, stem, extension);
    if (!path) return false;
    return FileExists(*path);
}

}  // namespace velmora
