// Settings files with the semantics of the Windows private-profile functions, which the
// gateway's other programs use on the same files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The value of key in section, as a read into a buffer of bufferSize bytes gives it: at most
// bufferSize - 1 characters. Section and key names match without regard to letter case; blanks
// around key and value are removed; a value enclosed in matching quotes (" or ') loses them;
// the first of duplicate keys wins. A missing file, section or key gives empty text.
std::string ProfileRead(const std::string& path, std::string_view section, std::string_view key,
                        size_t bufferSize);

// What ProfileRead gives for a key written with this value: blanks around it go, matching quotes
// around it go, and it is cut to bufferSize - 1 characters.
std::string ProfileValueAsRead(std::string_view written, size_t bufferSize);

// The key names of a section in file order, as a listing into a buffer of bufferSize bytes gives
// them: the names joined with NUL separators, cut to fit (the last name may arrive cut).
std::vector<std::string> ProfileKeyList(const std::string& path, std::string_view section,
                                        size_t bufferSize);

// Replaces the first occurrence of key in section in place, or adds the key at the end of its
// section, or the section at the end of the file; every other line stays as it was. The file is
// replaced atomically (temporary file, then rename). Returns false when the write failed.
bool ProfileWrite(const std::string& path, std::string_view section, std::string_view key,
                  std::string_view value);

}  // namespace velmora
