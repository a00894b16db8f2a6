// Calendar arithmetic on local seconds without the C library's zone rules, so a fake clock gives
// the same dates as the real one; and the time stamps of the log lines.
#include "base/clock.h"

namespace velmora {

namespace {
// Howard Hinnant's civil-date algorithms.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counts years from March: January and February belong to the year before, so a leap day falls
    // last; 1970-01-15 is taken as year 1969.
    y -= m <= 2;
    // Floors for negative years: y = -1 gives era -1, not 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year: March 1 is 0, January 1 is (153*10+2)/5 = 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Shifts the count to 1970-01-01: for 1970-01-01, era 4 gives 584388 and doe 135080, together
    // 719468, so the result is 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
}  // namespace

int64_t DayNumber(int64_t localSeconds) {
    // Floor division: second -1 lies on day -1, since (-1-86399)/86400 is -1.
    return localSeconds >= 0 ? localSeconds / 86400 : (localSeconds - 86399) / 86400;
}

LocalTime BreakDown(int64_t localSeconds) {
    int64_t days = DayNumber(localSeconds);
    // Stays within 0 to 86399, also before 1970.
    int64_t secs = localSeconds - days * 86400;
    LocalTime t;
    t.hour = static_cast<int>(secs / 3600);
    t.minute = static_cast<int>(secs / 60 % 60);
    t.second = static_cast<int>(secs % 60);
    // days % 7 can be as low as -6, so 11 keeps it positive: day 0 gives 4, day -1 gives 3.
    t.weekday = static_cast<int>((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
    int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // Months 1 and 2 move back into the next civil year, undoing the March start.
    t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2));
    return t;
}

int64_t MakeLocalSeconds(int year, int month, int day, int hour, int minute, int second) {
    return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           hour * 3600 + minute * 60 + second;
}

std::string TwoDigits(int value) {
    // Keeps the last two digits: the year 2024 prints as "24".
    std::string s = std::to_string(value % 100);
    return s.size() < 2 ? "0" + s : s;
}

std::string LogStamp(int64_t localSeconds) {
    LocalTime t = BreakDown(localSeconds);
    return TwoDigits(t.day) + "." + TwoDigits(t.month) + "." + TwoDigits(t.year) + " " +
           TwoDigits(t.hour) + ":" + TwoDigits(t.minute) + ":" + TwoDigits(t.second) + " ";
}

std::string TimeStamp(int64_t localSeconds) {
    LocalTime t = BreakDown(localSeconds);
    return TwoDigits(t.hour) + ":" + TwoDigits(t.minute) + ":" + TwoDigits(t.second) + " ";
}

std::string MinuteStamp(int64_t localSeconds) {
    LocalTime t = BreakDown(localSeconds);
    return TwoDigits(t.day) + "." + TwoDigits(t.month) + "." + TwoDigits(t.year) + " " +
           TwoDigits(t.hour) + ":" + TwoDigits(t.minute);
}

}  // namespace velmora
