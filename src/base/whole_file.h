// Reading a file whole, telling a missing file from one that is there but cannot be read.
#pragma once

#include <string>

namespace velmora {

enum class FileRead { Read, Missing, Unreadable };

// Reads path into *content. On failure *error (when given) holds the system's description.
FileRead ReadWholeFile(const std::string& path, std::string* content, std::string* error = nullptr);

}  // namespace velmora
