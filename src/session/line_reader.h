// Framing of a session's input: bytes are buffered until a CR LF ends a line. The reader only
// answers; the engine decides when to take lines, so a session that waits for a result keeps
// its further input buffered until it resumes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

constexpr size_t kInputLimit = 65535;

enum class LineRead {
    Line,      // a line ends within the buffer
    NeedMore,  // no complete line yet
    Overflow,  // the unread bytes outgrew the limit: the client never ends its lines
};

// Appends a read to the buffer; Overflow (nothing appended) when the buffer already held more
// than kInputLimit bytes, else NeedMore.
LineRead AppendInput(std::string& buffer, std::string_view data);
// The next line from pos: Line with *end just past its CR LF, or NeedMore.
LineRead NextLine(const std::string& buffer, size_t pos, size_t* end);

}  // namespace velmora
