// A subscription file that cannot be read to its end counts as no file at all: the account then
// keeps its own size limit, and no subscriber is found in it.
#include "address/gateway_forms.h"

#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "address/safe_file_name.h"
#include "base/text_util.h"
#include "base/whole_file.h"

namespace velmora {

namespace {

bool IsPhoneNumber(std::string_view number) {
    if (number.size() < 8 || number.size() > 20) return false;
    if (number.front() != '+' && number.front() != '0') return false;
    for (size_t i = 1; i < number.size(); ++i)
        if (number[i] < '0' || number[i] > '9') return false;
    return true;
}

// The lines of a subscription file without their line ends; nothing when the file cannot be
// opened or read to its end.
std::optional<std::vector<std::string>> ReadSubscriptionLines(const Settings& settings,
                                                              std::string_view account) {
    const std::optional<std::string> path = FileInFolder(settings.ListFolder, account, ".SUB");
    if (!path) return std::nullopt;
    std::string content;
    if (ReadWholeFile(*path, &content) != FileRead::Read) return std::nullopt;

    std::vector<std::string> lines = SplitLines(content);
    if (lines.empty()) lines.emplace_back();  // an empty file still has an (empty) first line
    return lines;
}

// n of a line's rest R: the leading number of R's first comma-separated field, of which only
// five characters are read when R holds no further comma.
double SubscriptionNumber(std::string_view rest) {
    const size_t comma = rest.find(',');
    return LeadingNumber(comma == std::string_view::npos ? rest.substr(0, 5)
                                                         : rest.substr(0, comma));
}

}  // namespace

GatewayForm ClassifyGatewayForm(const Settings& settings, std::string_view name) {
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos) return NotGatewayForm;
    const std::string_view head = name.substr(0, dot);
    const std::string rest = ToUpperAnsi(name.substr(dot + 1));
    if (rest == "LIST") {
        if (head.empty()) return MalformedGatewayForm;
        if (settings.KestovaMode || SafeFileExists(settings.ListFolder, head, ".TXT"))
            return ValidGatewayForm;
        return MalformedGatewayForm;
    }
    if (rest == "SMS" || rest == "FAX")
        return IsPhoneNumber(head) ? ValidGatewayForm : MalformedGatewayForm;
    return NotGatewayForm;
}

int32_t LookupSubAddress(const Settings& settings, std::string_view account, std::string_view sub) {
    const std::string stem = ToUpperAnsi(account);
    if (!SafeFileExists(settings.ListFolder, stem, ".SUB")) return SubAddressOwnLimit;
    const std::optional<std::vector<std::string>> lines = ReadSubscriptionLines(settings, stem);
    if (!lines) return SubAddressOwnLimit;
    if ((*lines)[0].rfind("SF", 0) != 0) return SubAddressUnknown;

    for (size_t i = 1; i < lines->size(); ++i) {
        const std::string_view line = (*lines)[i];
        const size_t comma = line.find(',');
        const std::string_view left = line.substr(0, comma);
        const std::string_view rest =
            comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
        const size_t blank = left.find(' ');
        const std::string_view word = left.substr(0, blank);
        const std::string_view options =
            blank == std::string_view::npos ? std::string_view() : left.substr(blank + 1);
        if (!EqualsNoCase(word, sub)) continue;

        if (options.find('L') != std::string_view::npos) return SubAddressUnknown;
        if (options.find('X') != std::string_view::npos) return SubAddressInactive;
        if (options.find('T') != std::string_view::npos) return SubAddressTextLimit;
        const double n = SubscriptionNumber(rest);
        if (n < 10) return SubAddressOwnLimit;
        return RoundToInt32(n * 1382 + 27640).value_or(std::numeric_limits<int32_t>::max());
    }
    return SubAddressUnknown;
}

std::string FindSubscriber(const Settings& settings, std::string_view account,
                           std::string_view address) {
    if (address.empty()) return {};
    const std::string stem = ToUpperAnsi(account);
    if (!SafeFileExists(settings.ListFolder, stem, ".SUB")) return {};
    const std::optional<std::vector<std::string>> lines = ReadSubscriptionLines(settings, stem);
    if (!lines) return {};
    const std::string needle = std::string(address) + ",";
    for (size_t i = 1; i < lines->size(); ++i) {
        const std::string& line = (*lines)[i];
        if (FindNoCase(line, needle) == std::string::npos) continue;
        const size_t blank = line.find(' ');
        return blank == std::string::npos ? std::string() : line.substr(0, blank);
    }
    return {};
}

}  // namespace velmora
