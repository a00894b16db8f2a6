// Date formatting for the Date and Received headers; the zone names follow the gateway's own
// spelling, not the C library's.
#include "base/rfc_time.h"

namespace velmora {

// Minutes east of UTC become HHMM, e.g. 60 gives n = 100 and "+0100 ", and -90 gives n = -130 and
// "-0130 ", whose minus comes from n. Zero gets the minus sign, as "-0000 ".
std::string OffsetText(int offset) {
    const int n = offset / 60 * 100 + offset % 60;
    std::string digits = std::to_string(n < 0 ? -n : n);
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    std::string text = (n < 0 ? "-" : "") + digits + " ";
    if (offset > 0) return "+" + text;
    if (offset == 0) return "-" + text;
    return text;
}

std::string RfcTime(const Clock& clock) {
    const LocalTime t = BreakDown(clock.Now());
    const ZoneInfo z = clock.Zone();
    int offset = 0;
    std::string zone = "(GMT)";
    // The bias counts minutes the other way, so a bias of -60 gives offset 60 and "(CET)". In
    // daylight time the daylight bias is added first, so -60 and -60 give 120 and "(CEST)". An
    // unknown zone stays at offset 0 with "(GMT)".
    if (z.known) {
        if (!z.daylightInEffect) {
            offset = -z.bias;
            zone = offset == 0 ? "(GMT)" : offset == 60 ? "(CET)" : z.standardName;
        } else {
            offset = -(z.bias + z.daylightBias);
            zone = offset == 120 ? "(CEST)" : z.daylightName;
        }
    }
    // Only text up to the first closing parenthesis is kept, and a zone name without one adds no
    // zone text at all.
    const size_t close = zone.find(')');
    zone = close == std::string::npos ? "" : zone.substr(0, close + 1);
    static const char kDays[] = "SunMonTueWedThuFriSat";
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    return std::string(kDays + 3 * t.weekday, 3) + ", " + TwoDigits(t.day) + " " +
           std::string(kMonths + 3 * (t.month - 1), 3) + " " + std::to_string(t.year) + " " +
           TwoDigits(t.hour) + ":" + TwoDigits(t.minute) + ":" + TwoDigits(t.second) + " " +
           OffsetText(offset) + zone;
}

}  // namespace velmora
