// Names that arrive from the network (recipient local parts, AUTH user names) become parts of
// file names in LIST.DIR and NPA.DIR. A name that could step out of its folder is treated as a
// name whose file does not exist.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// False for names holding "/", "\" or NUL, and for the names "." and "..".
bool IsSafeFileStem(std::string_view stem);

// folder + stem + extension when the stem is safe; nothing otherwise. folder ends with "/".
std::optional<std::string> FileInFolder(std::string_view folder, std::string_view stem,
                                        std::string_view extension);

// True when the safe file exists; false for unsafe stems and on any failure of the test.
bool SafeFileExists(std::string_view folder, std::string_view stem, std::string_view extension);

}  // namespace velmora
