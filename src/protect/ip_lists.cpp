// An entry part that does not convert makes the entry match nothing, so a typo never widens it.
// The special IP file is read again only when its time or the asked address changed.
#include "protect/ip_lists.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "base/ipv4_parse.h"
#include "base/text_util.h"
#include "base/whole_file.h"

namespace velmora {

namespace {

constexpr size_t kTrustedPlaces = 25;
// A special-IP line without a blank holds at most this many characters of entry.
constexpr size_t kMaxLineEntry = 97;

// The entry of a special-IP line: from the second character to the first tab or space, else
// the next 97 characters.
std::string_view LineEntry(std::string_view line) {
    std::string_view rest = line.substr(1);
    size_t blank = rest.find_first_of(" \t");
    if (blank != std::string_view::npos) return rest.substr(0, blank);
    return rest.substr(0, kMaxLineEntry);
}

// The number after the "/": decimal digits after optional blanks, a fraction rounded half to
// even. A sign is no digit, so "+8" and "-8" give 0 like any other text without digits.
int PrefixLength(std::string_view text) {
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos || text[start] < '0' || text[start] > '9') return 0;
    return LeadingInt32(text.substr(start));
}

}  // namespace

uint32_t PrefixMask(int n) {
    if (n < 1 || n > 31) return 0xFFFFFFFFu;
    return 0xFFFFFFFFu << (32 - n);
}

bool MatchIpEntry(uint32_t address, std::string_view entry) {
    size_t dash = entry.find('-');
    const size_t slash = entry.find('/');
    // "10.0.0.0/8-..." is a prefix: a "/" before the first "-" rules out a range.
    if (slash != std::string_view::npos && slash < dash) dash = std::string_view::npos;

    // A typo such as "10.0.0.0-" must not widen the entry to everything up to 255.255.255.255,
    // so a part that does not convert makes the whole entry match nothing.
    if (dash != std::string_view::npos) {
        const std::optional<uint32_t> low = ParseInetAddr(entry.substr(0, dash));
        const std::optional<uint32_t> high = ParseInetAddr(entry.substr(dash + 1));
        return low && high && *low <= address && address <= *high;
    }
    if (slash != std::string_view::npos) {
        const std::optional<uint32_t> base = ParseInetAddr(entry.substr(0, slash));
        const uint32_t mask = PrefixMask(PrefixLength(entry.substr(slash + 1)));
        return base && (*base & mask) == (address & mask);
    }
    const std::optional<uint32_t> single = ParseInetAddr(entry);
    return single && *single == address;
}

int TrustedLookup(std::string_view trustedText, uint32_t address) {
    if (trustedText.size() < kMinTrustedLength) trustedText = kDefaultTrusted;
    for (const std::string& place : SplitList(trustedText, " ", kTrustedPlaces)) {
        const bool blocked = !place.empty() && place.front() == '-';
        const std::string_view entry = std::string_view(place).substr(blocked ? 1 : 0);
        if (MatchIpEntry(address, entry)) return blocked ? kTrustedBlocked : kTrustedYes;
    }
    return kTrustedNoMatch;
}

namespace {
std::vector<std::string_view> BlankSeparated(std::string_view text) {
    std::vector<std::string_view> entries;
    size_t at = 0;
    while ((at = text.find_first_not_of(" \t,", at)) != std::string_view::npos) {
        const size_t end = std::min(text.find_first_of(" \t,", at), text.size());
        entries.push_back(text.substr(at, end - at));
        at = end;
    }
    return entries;
}

bool UsableEntry(std::string_view entry) {
    const size_t dash = entry.find('-');
    const size_t slash = entry.find('/');
    if (dash != std::string_view::npos && (slash == std::string_view::npos || dash < slash))
        return ParseInetAddr(entry.substr(0, dash)) && ParseInetAddr(entry.substr(dash + 1));
    if (slash != std::string_view::npos) {
        const std::string_view n = entry.substr(slash + 1);
        return ParseInetAddr(entry.substr(0, slash)) && !n.empty() &&
               n.find_first_not_of("0123456789") == std::string_view::npos && n.size() <= 2 &&
               PrefixLength(n) <= 32;
    }
    return ParseInetAddr(entry).has_value();
}
}  // namespace

bool InAddressList(std::string_view listText, uint32_t address) {
    for (std::string_view place : BlankSeparated(listText)) {
        const bool excluded = place.front() == '-';
        if (MatchIpEntry(address, place.substr(excluded ? 1 : 0))) return !excluded;
    }
    return false;
}

std::vector<std::string> UnusableAddressEntries(std::string_view listText) {
    std::vector<std::string> unusable;
    for (std::string_view place : BlankSeparated(listText)) {
        const std::string_view entry = place.substr(place.front() == '-' ? 1 : 0);
        if (!UsableEntry(entry)) unusable.emplace_back(place);
    }
    return unusable;
}

bool IsDottedQuad(std::string_view text) {
    int dots = 0;
    int digits = 0;
    for (char c : text) {
        if (c == '.') {
            ++dots;
        } else if (c >= '0' && c <= '9') {
            ++digits;
        } else {
            return false;
        }
    }
    return dots == 3 && digits >= 4 && digits <= 12;
}

SpecialIpFile::SpecialIpFile(std::string path, LogSink& log, std::function<void()> beep)
    : path_(std::move(path)), log_(log), beep_(std::move(beep)) {}

int SpecialIpFile::Fail(const std::string& description, int result) {
    // Forget the last answer, so that the next check reads the file again.
    memory_ = Memory{};
    log_.LogLine(-1, "CheckIP: " + description);
    if (beep_) beep_();
    return result;
}

int SpecialIpFile::CheckIP(uint32_t address) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path_, ec);
    if (status.type() == std::filesystem::file_type::not_found) return kSpecialIpNoMatch;
    if (ec) return Fail(ec.message(), kSpecialIpNoMatch);

    const std::filesystem::file_time_type modified = std::filesystem::last_write_time(path_, ec);
    if (ec) return Fail(ec.message(), kSpecialIpNoMatch);
    if (memory_.valid && memory_.address == address && memory_.modified == modified)
        return memory_.result;

    std::string content;
    std::string error;
    if (ReadWholeFile(path_, &content, &error) != FileRead::Read)
        return Fail(error, kSpecialIpNoMatch);

    int result = kSpecialIpNoMatch;
    for (const std::string& line : SplitLines(content)) {
        if (result != kSpecialIpNoMatch) break;
        int candidate;
        if (line.empty()) continue;
        if (line.front() == '-') {
            candidate = kSpecialIpBlocked;
        } else if (line.front() == '+') {
            candidate = kSpecialIpSpecial;
        } else {
            continue;
        }
        if (MatchIpEntry(address, LineEntry(line))) result = candidate;
    }

    memory_ = Memory{true, address, result, modified};
    return result;
}

}  // namespace velmora
