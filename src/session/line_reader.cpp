// The line framing of the session engine, apart from what the lines mean.
#include "session/line_reader.h"

namespace velmora {

LineRead AppendInput(std::string& buffer, std::string_view data) {
    if (buffer.size() > kInputLimit) return LineRead::Overflow;
    buffer.append(data);
    return LineRead::NeedMore;
}

LineRead NextLine(const std::string& buffer, size_t pos, size_t* end) {
    const size_t crlf = buffer.find("\r\n", pos);
    if (crlf == std::string::npos) return LineRead::NeedMore;
    *end = crlf + 2;
    return LineRead::Line;
}

}  // namespace velmora
