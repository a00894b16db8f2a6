// The content filter's limits and the log note that names an offending header. The filter runs
// over a session's header lines in session/protection.cpp, which needs only these from here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

// A header being unfolded takes no more continuation lines from this length on.
constexpr size_t kHeaderCutLength = 10000;
// Below this largest recipient size limit, HTML mail is refused even without HtmlCheckAnySize.
constexpr int32_t kHtmlSizeLimit = 75000;
// Longer headers are shortened in the log note.
constexpr size_t kNoteLength = 50;

// The log note naming a header: the header itself, or its first 47 characters and "...".
std::string HeaderNote(std::string_view header);

}  // namespace velmora
