// The Windows-1252 case tables are written out, since the C library's depend on the locale; the
// number readers take what settings files hold (leading blanks, text after the number).
#include "base/text_util.h"

#include <charconv>
#include <cmath>

namespace velmora {

// For example, "a, b ,c,d" at "," into 3 places gives "a", "b" and "c", and "d" is dropped once
// the places are full. "a" alone fills the first place and leaves two empty. An empty sep puts the
// whole trimmed text in the first place.
std::vector<std::string> SplitList(std::string_view text, std::string_view sep, size_t places) {
    std::vector<std::string> out(places);
    if (places == 0) return out;
    size_t filled = 0;
    size_t start = 0;
    while (filled < places) {
        size_t pos = sep.empty() ? std::string_view::npos : text.find(sep, start);
        if (pos == std::string_view::npos) {
            out[filled++] = Trim(text.substr(start));
            break;
        }
        out[filled++] = Trim(text.substr(start, pos - start));
        start = pos + sep.size();
    }
    return out;
}

char UpperAnsi(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 'a' && u <= 'z') return static_cast<char>(u - 32);
    // The small letters 224 to 254 lie 32 above their capitals, except 247, which has no case. The
    // four letters whose pairs lie apart are mapped one by one.
    if (u >= 224 && u <= 254 && u != 247) return static_cast<char>(u - 32);
    switch (u) {
        case 154:
            return static_cast<char>(138);
        case 156:
            return static_cast<char>(140);
        case 158:
            return static_cast<char>(142);
        case 255:
            return static_cast<char>(159);
        default:
            return c;
    }
}

char LowerAnsi(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 'A' && u <= 'Z') return static_cast<char>(u + 32);
    // This mirrors UpperAnsi: 192 to 222, except 215, move up 32, and the four scattered capitals
    // go to their own small letters.
    if (u >= 192 && u <= 222 && u != 215) return static_cast<char>(u + 32);
    switch (u) {
        case 138:
            return static_cast<char>(154);
        case 140:
            return static_cast<char>(156);
        case 142:
            return static_cast<char>(158);
        case 159:
            return static_cast<char>(255);
        default:
            return c;
    }
}

std::string ToUpperAnsi(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = UpperAnsi(c);
    return out;
}

std::string ToLowerAnsi(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = LowerAnsi(c);
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    // Both sides are upper-cased byte by byte, so texts of different lengths never match.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (UpperAnsi(a[i]) != UpperAnsi(b[i])) return false;
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

size_t FindNoCase(std::string_view text, std::string_view needle, size_t from) {
    if (needle.size() > text.size()) return std::string_view::npos;
    // A from past the end, or a needle longer than the rest of the text, gives npos. An empty
    // needle is found at from.
    for (size_t i = from; i + needle.size() <= text.size(); ++i)
        if (EqualsNoCase(text.substr(i, needle.size()), needle)) return i;
    return std::string_view::npos;
}

std::string BlankControls(std::string_view text) {
    // Only bytes below 32 change; 127 and the bytes of the upper half pass through.
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 32) c = ' ';
    return out;
}

std::string Trim(std::string_view text) {
    size_t b = text.find_first_not_of(' ');
    if (b == std::string_view::npos) return {};
    size_t e = text.find_last_not_of(' ');
    return std::string(text.substr(b, e - b + 1));
}

double LeadingNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    // The sign is read here and only the digits after it are converted, so "+5" and "-5" take the
    // same path.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const size_t start = i;
    bool any = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) any = true;
    if (i < text.size() && text[i] == '.') {
        ++i;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) any = true;
    }
    // A sign or point with no digit, as in "-." or "abc", gives 0. Digits stop at any other
    // character, so "3e5" reads as 3.
    if (!any) return 0;
    // Converted in one step: adding up digit by digit drifts (0.7 would not come out as 0.7).
    double value = 0;
    const std::from_chars_result converted =
        std::from_chars(text.data() + start, text.data() + i, value, std::chars_format::fixed);
    // A value too large for a double becomes infinity, which RoundToInt32 then refuses.
    if (converted.ec == std::errc::result_out_of_range) value = HUGE_VAL;
    return negative ? -value : value;
}

std::optional<int32_t> RoundToInt32(double value) {
    double r = std::nearbyint(value);  // the default rounding mode is half to even
    // The range test is negated so that NaN, which fails every comparison, also gives nullopt. 2.5
    // rounds to 2 and 3.5 to 4.
    if (!(r >= -2147483648.0 && r <= 2147483647.0)) return std::nullopt;
    return static_cast<int32_t>(r);
}

int32_t LeadingInt32(std::string_view text, int32_t fallback) {
    // For example, " 12.5 kg" gives 12 and "5000000000" gives fallback.
    return RoundToInt32(LeadingNumber(text)).value_or(fallback);
}

}  // namespace velmora
