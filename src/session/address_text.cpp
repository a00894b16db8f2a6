// The text forms of addresses the engine reads and writes: the bare address of an argument or a
// header value, the folded recipient list of the log and a size as the 552 replies give it.
#include "session/address_text.h"

#include "base/text_util.h"

namespace velmora {

std::string StripAddress(std::string_view text) {
    size_t lt = text.find('<');
    if (lt != std::string_view::npos) text = text.substr(lt + 1);
    size_t gt = text.find('>');
    if (gt != std::string_view::npos) text = text.substr(0, gt);
    std::string a = Trim(text);
    while (!a.empty() && a.back() == '.') a.pop_back();
    if (a.size() >= 256 || a.find(' ') != std::string::npos) return {};
    return a;
}

std::string RemoveQuoted(std::string_view input) {
    std::string text(input);
    auto removePair = [&text](char open, char close) {
        size_t a = text.find(open);
        if (a == std::string::npos) return false;
        size_t b = text.find(close, a + 1);
        if (b == std::string::npos) {
            // An unmatched quote takes the character after it along; an unmatched "(" the rest.
            text.erase(a, open == '(' ? std::string::npos : 2);
        } else {
            text.erase(a, b - a + 1);
        }
        return true;
    };
    while (removePair('"', '"') || removePair('\'', '\'') || removePair('(', ')')) {
    }
    return text;
}

void AppendRecipient(std::string& list, std::string_view address) {
    if (list.empty()) {
        list = address;
        return;
    }
    const size_t cr = list.rfind('\r');
    const size_t p = cr == std::string::npos ? 1 : cr + 1;
    if (list.size() - p + address.size() < 66) {
        list += ", ";
    } else {
        list += ",\r\n\t";
    }
    list += address;
}

std::string SizeText(int64_t n) {
    if (n >= 8388609) return std::to_string(n / 1048576) + " MB";
    if (n >= 4096) return std::to_string(n / 1024) + " KB";
    return std::to_string(n) + " bytes";
}

}  // namespace velmora
