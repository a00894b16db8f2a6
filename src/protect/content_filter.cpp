// The content filter's own texts; the header verdicts are applied by session/protection.cpp.
#include "protect/content_filter.h"

#include "base/text_util.h"

namespace velmora {

std::string HeaderNote(std::string_view header) {
    if (header.size() <= kNoteLength) return std::string(header);
    return std::string(header.substr(0, kNoteLength - 3)) + "...";
}

}  // namespace velmora
