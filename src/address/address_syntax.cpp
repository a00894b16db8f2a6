// Letters here are ASCII only: an accented letter of the code page never makes an address or a
// domain valid, though the look-alike folding spells a few of them out.
#include "address/address_syntax.h"

#include <vector>

#include "base/text_util.h"

namespace velmora {

namespace {

// Checks and rewrites address text by itself, with no look-ups in any file. CheckAddress first
// tests the domain with IsBadDomain, then the lower-cased local part character by character, and
// empties the address on failure. Transliterate folds look-alike characters for the subject table.
// The three Unwrap functions each remove one kind of signed sender wrapper, and UnwrapPrvs and
// UnwrapBtv1 use IsHexTag to recognise the tag.
bool IsAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

bool CheckAddress(std::string& address, bool strict) {
    const std::string_view specials = strict ? ".-_" : ".-_!&#*=%+~";
    // The search starts at 1, so the local part has at least one character and "@x.com" fails. Any
    // later "@" falls into the domain, where IsBadDomain rejects it.
    const size_t at = address.find('@', 1);
    // A ".." anywhere, in the local part or in the domain, rejects the address.
    bool good = at != std::string::npos && address.find("..") == std::string::npos;
    if (good) good = !IsBadDomain(std::string_view(address).substr(at + 1));
    if (good) {
        // Lower-casing here only lets the a-z test accept capitals; the caller's address keeps its
        // letter case. local is never empty because at is at least 1.
        const std::string local = ToLowerAnsi(std::string_view(address).substr(0, at));
        good = local.front() != '.' && local.back() != '.';
        for (size_t i = 0; good && i < local.size(); ++i) {
            const char c = local[i];
            good = IsDigit(c) || (c >= 'a' && c <= 'z') || specials.find(c) != std::string::npos;
        }
    }
    if (!good) address.clear();
    return good;
}

bool IsBadDomain(std::string_view name) {
    // A hyphen next to a dot means a label starts or ends with "-", as in "a-.com" or "x.-b.com".
    if (name.find(".-") != std::string_view::npos || name.find("-.") != std::string_view::npos)
        return true;
    // The empty test must come before front() and back() are used.
    if (name.empty() || name.front() == '-' || name.back() == '-') return true;
    const size_t lastDot = name.rfind('.');
    // At least one dot is required, so "localhost" is bad.
    if (lastDot == std::string_view::npos) return true;
    for (char c : name)
        if (!IsAsciiLetter(c) && !IsDigit(c) && c != '.' && c != '-') return true;

    const std::string_view last = name.substr(lastDot + 1);
    if (last.size() < 2 || last.size() > 20) return true;
    for (char c : last)
        if (IsDigit(c)) return true;

    size_t start = 0;
    // This walks every label before the last and rejects empty or over-long ones. For
    // "mail.example.org" (lastDot 12) it sees "mail" (0-3) and "example" (5-11), then start
    // becomes 13 and the loop stops. A leading dot or ".." gives a length of 0.
    while (start <= lastDot) {
        const size_t dot = name.find('.', start);
        const size_t length = dot - start;
        if (length == 0 || length > 63) return true;
        start = dot + 1;
    }
    return false;
}

std::string Transliterate(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char raw : text) {
        // The text is upper-cased first, so "l" becomes "L" and then "I".
        const char c = UpperAnsi(raw);
        const auto code = static_cast<unsigned char>(c);
        // A capital L is folded too, so "HELLO" gives "HEIIO". For example, "Fr33 V!agra" becomes
        // "FR33VIAGRA".
        if (c == '!' || c == '1' || c == 'L') {
            out += 'I';
        } else if ((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '9')) {
            out += c;
        } else if (c == '0') {
            out += 'O';
        } else if (c == '@') {
            out += "AT";
        } else if (code == 196) {
            out += "AE";
        } else if (code == 214) {
            out += "OE";
        } else if (code == 220) {
            out += "UE";
        } else if (code == 223) {
            out += "SS";
        }
    }
    return out;
}

bool UnwrapSrs(std::string& address) {
    if (address.size() < 5 || !StartsWithNoCase(address, "srs")) return false;
    size_t separators;
    // SRS0 has 4 separators and SRS1 has 7. Only the first separator may be "=", "+" or "-"; every
    // later one must be "=".
    if (address[3] == '0') {
        separators = 4;
    } else if (address[3] == '1') {
        separators = 7;
    } else {
        return false;
    }
    if (address[4] != '=' && address[4] != '+' && address[4] != '-') return false;

    // sepAt[k] is the position of separator k (1-based); the first is the fifth character.
    std::vector<size_t> sepAt(separators + 1, 0);
    sepAt[1] = 4;
    size_t from = 5;
    for (size_t k = 2; k <= separators; ++k) {
        const size_t eq = address.find('=', from);
        if (eq == std::string::npos) return false;
        sepAt[k] = eq;
        from = eq + 1;
    }
    const std::string last = address.substr(sepAt[separators] + 1);
    const size_t at = last.find('@');
    if (at == std::string::npos) return false;
    const size_t prevStart = sepAt[separators - 1] + 1;
    const std::string domain = address.substr(prevStart, sepAt[separators] - prevStart);
    address = last.substr(0, at + 1) + domain;
    return true;
}

bool UnwrapPrvs(std::string& address) {
    if (address.size() < 6 || !StartsWithNoCase(address, "prvs=")) return false;
    // "=" is preferred as the separator; "/" is used only when there is no "=" after the prefix.
    size_t sep = address.find('=', 5);
    if (sep == std::string::npos) sep = address.find('/', 5);
    if (sep == std::string::npos) return false;
    const size_t at = address.find('@', sep + 1);
    if (at == std::string::npos) return false;

    const std::string first = address.substr(5, sep - 5);
    const std::string second = address.substr(sep + 1, at - sep - 1);
    const std::string tail = address.substr(at);
    auto isTag = [](const std::string& field) {
        return field.size() >= 8 && field.size() <= 11 && IsHexTag(field);
    };
    if (isTag(first)) {
        address = second + tail;
    } else if (isTag(second)) {
        address = first + tail;
    } else {
        return false;
    }
    return true;
}

bool UnwrapBtv1(std::string& address) {
    if (address.size() < 6 || !StartsWithNoCase(address, "btv1==")) return false;
    // The tag may be empty and has no length limit: "btv1====john@x" gives "john@x". The remainder
    // is not checked for "@".
    const size_t end = address.find("==", 6);
    if (end == std::string::npos) return false;
    if (!IsHexTag(std::string_view(address).substr(6, end - 6))) return false;
    address = address.substr(end + 2);
    return true;
}

bool IsHexTag(std::string_view text) {
    for (char c : text) {
        const bool hex = IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        if (!hex) return false;
    }
    return true;
}

}  // namespace velmora
