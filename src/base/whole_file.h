// Reading a file whole, telling a missing file from one that is there but cannot be read, and
// walking its lines: the one reader of the small settings and state files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

enum class FileRead { Read, Missing, Unreadable };

// Reads path into *content. On failure *error (when given) holds the system's description.
FileRead ReadWholeFile(const std::string& path, std::string* content, std::string* error = nullptr);

// The lines of a text, each without its LF and a CR before it; a last line without LF counts,
// an empty text has no lines.
std::vector<std::string> SplitLines(std::string_view text);

// Whether anything of that name exists (a missing folder on the way answers false).
bool FileExists(const std::string& path);

}  // namespace velmora
