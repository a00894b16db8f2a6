// The number readers here keep what a hand-edited value means: a leading number is read, text
// after it ignored, and out-of-range values saturate or fall back to the default.
#include "state/smtp_keys.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "base/clock.h"
#include "base/config_readers.h"
#include "base/ipv4.h"
#include "base/ipv4_parse.h"
#include "base/text_util.h"

namespace velmora {

namespace {

// ParseOptsKey reads fields 0, 1 and 3 of the list split into this many places; field 2 is the one
// FormatOpts writes as "-", and it is not read back.
constexpr size_t kOptsPlaces = 32;
constexpr size_t kStatsPlaces = 32;
// FormatDosKey stops adding addresses once the text passes this length, so the text can end up to
// one entry longer: a space and at most eight hex digits.
constexpr size_t kDosTextMark = 230;

// Hand-edited values beyond 32 bits keep their sign instead of turning into 0.
int32_t SaturatedInt32(std::string_view text) {
    // RoundToInt32 gives nothing when the value does not fit; then the sign picks the bound, so
    // 5000000000 reads as INT32_MAX and -5000000000 as INT32_MIN.
    const double value = LeadingNumber(text);
    if (std::optional<int32_t> rounded = RoundToInt32(value)) return *rounded;
    return value > 0 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int32_t>::min();
}

// The option word: its leading decimal digits; a sign, no digits or a value beyond 32 bits give 0.
uint32_t LeadingWord(std::string_view text) {
    // "12abc" gives 12, and "-5" gives 0 because the sign stops the loop at once. The check after
    // each digit returns 0 as soon as the value passes 32 bits, so "4294967296" gives 0.
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > 0xFFFFFFFFull) return 0;
    }
    return static_cast<uint32_t>(value);
}

// Leading hexadecimal digits as a 32-bit value; 0 when there are none or too many.
uint32_t LeadingHex(std::string_view text) {
    // Both cases of hex digit count. "7f000001" gives 0x7F000001, while nine significant digits
    // such as "1FFFFFFFF" pass 32 bits and give 0.
    uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            break;
        }
        value = value * 16 + static_cast<uint64_t>(digit);
        if (value > 0xFFFFFFFFull) return 0;
    }
    return static_cast<uint32_t>(value);
}

// Digits are put in front one at a time, with no leading zeros. The do-while still writes "0" for
// 0; 0xA gives "A".
std::string UpperHex(uint32_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return out;
}

}  // namespace

// A value shorter than kMinTrustedLength, including an empty one, is replaced by the default list.
std::string TrustedFromKey(const std::string& text) {
    return text.size() < kMinTrustedLength ? std::string(kDefaultTrusted) : text;
}

std::string CmpHeloFromKey(const std::string& text) {
    return text.empty() ? std::string(kDefaultCmpHelo) : text;
}

// A zone without a dot is dropped, so RblZone stays empty.
std::string RblZoneFromKey(const std::string& text) {
    return text.find('.') == std::string::npos ? std::string() : text;
}

// Any other word, and the empty value, means Group; KnownSpoolSync says whether the text was one
// of the recognized words.
SpoolSync SpoolSyncFromKey(const std::string& text) {
    const std::string mode = Trim(text);
    if (EqualsNoCase(mode, "file")) return SpoolSync::File;
    if (EqualsNoCase(mode, "filesystem")) return SpoolSync::FileSystem;
    return SpoolSync::Group;
}

void ParseOptsKey(const std::string& text, SmtpSettings& out) {
    const std::vector<std::string> fields = SplitList(text, ",", kOptsPlaces);
    out.OptionFlags = LeadingWord(fields[0]);

    // The megabyte figure may be fractional and is rounded to whole bytes. A result below one byte
    // (0, a negative number or no number) keeps kDefaultMaxMailSize, and one beyond 32 bits
    // saturates.
    const double bytes = std::nearbyint(LeadingNumber(fields[1]) * kBytesPerMegabyte);
    int32_t size = kDefaultMaxMailSize;
    if (bytes >= 1) {
        size = bytes > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                           : static_cast<int32_t>(bytes);
    }
    out.MaxMailSize = size;
    out.BlockedHeloList = fields[3];
}

SmtpSettings LoadSmtpSettings(const Settings& settings) {
    SmtpSettings out;
    out.Trusted = TrustedFromKey(ReadSmtpKey(settings, "Trusted"));
    out.CmpHelo = CmpHeloFromKey(ReadSmtpKey(settings, "CmpHelo"));
    out.RblZone = RblZoneFromKey(ReadSmtpKey(settings, "RBL"));
    ParseOptsKey(ReadSmtpKey(settings, "Opts"), out);
    out.SpoolSyncMode = SpoolSyncFromKey(ReadSmtpKey(settings, "SpoolSync"));
    out.AuthWithoutTls = LeadingInt32(Trim(ReadSmtpKey(settings, "AuthWithoutTls"))) != 0;
    out.StateTrace = LeadingInt32(ReadSmtpKey(settings, "StateTrace")) != 0;
    out.ProxyFrom = Trim(ReadSmtpKey(settings, "ProxyFrom"));
    out.Stress = LoadStressLimits(settings);
    return out;
}

namespace {
// A whole number of the key from least to most, else nothing.
std::optional<int> FigureOfKey(const Settings& settings, const char* key, int least, int most) {
    // Only plain digits of at most six places pass, so no sign or fraction gets through. For
    // StressReserve (1 to 30), "45" gives 30 and "4x" gives nothing.
    const std::string text = Trim(ReadSmtpKey(settings, key));
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 6)
        return std::nullopt;
    const int value = LeadingInt32(text);
    // A figure below the least gives nothing, so the field keeps the default of StressLimits; "0"
    // for StressDeadline is ignored this way.
    if (value < least) return std::nullopt;
    return std::min(value, most);
}

// The Stress* figures: key, place, least and most. A figure over the most is taken as the most.
struct StressFigure {
    const char* key;
    int StressLimits::*field;
    int least;
    int most;
};
// This equals the largest six-digit figure FigureOfKey lets through, so a most of kNoMost never
// caps anything; only StressReserve is capped below it.
constexpr int kNoMost = 999999;
constexpr StressFigure kStressFigures[] = {
    {"StressDeadline", &StressLimits::deadlineSeconds, 1, kNoMost},
    {"StressDataRate", &StressLimits::dataRate, 1, kNoMost},
    {"StressCommands", &StressLimits::commands, 1, kNoMost},
    {"StressSessionAge", &StressLimits::ageSeconds, 1, kNoMost},
    {"StressLinger", &StressLimits::lingerSeconds, 0, kNoMost},
    {"StressConnections", &StressLimits::connectionsPerMinute, 0, kNoMost},
    {"StressReserve", &StressLimits::reserve, 0, 30},
};
}  // namespace

StressLimits LoadStressLimits(const Settings& settings) {
    StressLimits out;
    const std::string on = Trim(ReadSmtpKey(settings, "StressMode"));
    const std::string word = ToLowerAnsi(on);
    // Stress mode is on unless one of the four off words is given, matched without case; an empty
    // or unknown value leaves it on.
    out.on = !(word == "0" || word == "off" || word == "no" || word == "false");
    for (const StressFigure& f : kStressFigures)
        out.*f.field = FigureOfKey(settings, f.key, f.least, f.most).value_or(out.*f.field);
    return out;
}

// The keys that are set but not taken as written, being rejected or capped, each reported with the
// value in effect. "StressReserve=45" is reported with 30, and "StressLinger=abc" with the
// default.
std::vector<UnusedKey> UnusedStressKeys(const Settings& settings) {
    const StressLimits used = LoadStressLimits(settings);
    std::vector<UnusedKey> out;
    for (const StressFigure& f : kStressFigures) {
        const std::string text = Trim(ReadSmtpKey(settings, f.key));
        if (text.empty()) continue;
        const std::optional<int> figure = FigureOfKey(settings, f.key, f.least, kNoMost);
        // The check is made again without the cap, so a capped figure is told apart from one
        // within range.
        if (!figure || *figure > f.most) out.push_back({f.key, text, used.*f.field});
    }
    return out;
}

bool KnownSpoolSync(const std::string& text) {
    const std::string mode = Trim(text);
    return mode.empty() || EqualsNoCase(mode, "group") || EqualsNoCase(mode, "file") ||
           EqualsNoCase(mode, "filesystem");
}

int TlsPortFromKey(const std::string& text) {
    const int32_t port = LeadingInt32(Trim(text));
    // Anything outside 1 to 65535, including an empty value, gives 0.
    return port >= 1 && port <= 65535 ? port : 0;
}

TlsKeys LoadTlsKeys(const Settings& settings) {
    TlsKeys keys;
    keys.certificate = Trim(ReadSmtpKey(settings, "TlsCertificate"));
    keys.key = Trim(ReadSmtpKey(settings, "TlsKey"));
    keys.port = TlsPortFromKey(ReadSmtpKey(settings, "TlsPort"));
    return keys;
}

MetricsListen MetricsListenFromKey(const std::string& text) {
    MetricsListen out;
    // The trimmed text is kept even when it does not parse. Address and port are filled only on
    // full success, so a caller sees the default fields otherwise.
    out.text = Trim(text);
    const size_t colon = out.text.rfind(':');
    if (colon == std::string::npos) return out;
    const std::string address = out.text.substr(0, colon);
    const std::string port = out.text.substr(colon + 1);
    const std::optional<uint32_t> parsed = ParseInetAddr(address);
    if (!parsed || std::count(address.begin(), address.end(), '.') != 3 || port.empty() ||
        port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return out;
    const int value = std::stoi(port);
    if (value < 1 || value > 65535) return out;
    out.address = *parsed;
    out.port = value;
    return out;
}

std::string FormatOpts(uint32_t optionFlags, int32_t maxMailSize,
                       const std::string& blockedHeloList) {
    // Unsigned: the reader takes digits only, so a high bit written with a sign would come back 0.
    const int64_t megabytes =
        static_cast<int64_t>(std::floor(static_cast<double>(maxMailSize) / kBytesPerMegabyte));
    return std::to_string(optionFlags) + "," + std::to_string(megabytes) + ",-," + blockedHeloList;
}

std::array<uint32_t, kDosKeyPlaces> ParseDosKey(const std::string& text) {
    std::array<uint32_t, kDosKeyPlaces> addresses{};
    const std::vector<std::string> places = SplitList(text, " ", kDosKeyPlaces);
    for (size_t i = 0; i < kDosKeyPlaces; ++i) {
        const std::string& place = places[i];
        if (place.empty()) continue;
        // A place with a dot is read as a dotted address, any other as hex. A result of 0 or
        // 0xFFFFFFFF leaves that place 0 in the array.
        const uint32_t address =
            place.find('.') != std::string::npos ? InetAddr(place) : LeadingHex(place);
        if (address != 0 && address != 0xFFFFFFFFu) addresses[i] = address;
    }
    return addresses;
}

std::string FormatDosKey(const std::vector<uint32_t>& blockedAddresses) {
    std::string text;
    for (uint32_t address : blockedAddresses) {
        if (!text.empty()) text += ' ';
        text += UpperHex(address);
        if (text.size() > kDosTextMark) break;
    }
    return text;
}

StatCounters ParseStatsKey(const std::string& text, int64_t now) {
    const std::vector<std::string> fields = SplitList(text, ",", kStatsPlaces);
    StatCounters stats;
    // An empty first field starts the statistics at the current minute. The counters follow from
    // field 1 on, each saturated to 32 bits.
    stats.StatsSince = fields[0].empty() ? MinuteStamp(now) : fields[0];
    for (int i = 0; i < kStatCount; ++i)
        stats.Counters[static_cast<size_t>(i)] = SaturatedInt32(fields[static_cast<size_t>(i) + 1]);
    return stats;
}

std::string FormatStatsKey(const StatCounters& stats) {
    // The text is StatsSince followed by each counter after a comma, the same order ParseStatsKey
    // reads back.
    std::string text = stats.StatsSince;
    for (int32_t value : stats.Counters) text += "," + std::to_string(value);
    return text;
}

}  // namespace velmora
