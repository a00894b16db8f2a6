// The settings-file reader and writer on any file text: reads stay within the caller's buffer,
// and a value written under any section and key is the value read back afterwards.
//
// Input: section, key, value and the file, separated by the part marker; the first byte of the
// section part picks the buffer size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ini_profile.h"
#include "fuzz_input.h"
#include "support/temp_folder.h"

using velmora::fuzz::Require;

namespace {

// Names the reader can find again: no blanks around them, no "[", "]", "=", ";" or line ends.
bool PlainName(const std::string& text) {
    if (text.empty()) return false;
    for (const unsigned char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_'))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static velmora::TempFolder folder;
    const std::vector<std::string> parts = velmora::fuzz::SplitInput(data, size, 4);
    std::string section = parts[0];
    const size_t bufferSize = section.empty() ? 0 : static_cast<unsigned char>(section[0]);
    if (!section.empty()) section.erase(0, 1);
    const std::string& key = parts[1];
    const std::string& value = parts[2];
    const std::string path = velmora::fuzz::WriteFresh(folder, "FUZZ.INI", parts[3]);

    Require(velmora::ProfileRead(path, section, key, bufferSize).size() + 1 <=
            std::max<size_t>(bufferSize, 1));

    const std::vector<std::string> names = velmora::ProfileKeyList(path, section, bufferSize);
    if (!names.empty()) {
        size_t listed = names.size() - 1;  // the NULs between the names
        for (const std::string& name : names) listed += name.size();
        Require(listed + 2 <= bufferSize);
    }

    if (PlainName(section) && PlainName(key) && PlainName(value)) {
        Require(velmora::ProfileWrite(path, section, key, value));
        Require(velmora::ProfileRead(path, section, key, 4096) == value);
    }
    return 0;
}
