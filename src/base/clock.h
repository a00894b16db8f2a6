// Time as the rules see it: local wall-clock seconds, a millisecond tick and the zone facts.
// The platform supplies the real clock; tests supply a fake one.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// Local date and time broken into its fields; weekday 0 is Sunday.
struct LocalTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, weekday = 4;
};

// What the system says about the local zone. Bias is minutes west of UTC (UTC = local + bias).
struct ZoneInfo {
    bool known = false;  // the zone query worked and the zone has daylight rules
    bool daylightInEffect = false;
    int bias = 0;
    int daylightBias = 0;
    std::string standardName;  // e.g. "(CET)" or "(EST)"
    std::string daylightName;
};

class Clock {
  public:
    virtual ~Clock() = default;
    // Local time as seconds since 1970-01-01 00:00:00 local.
    virtual int64_t Now() const = 0;
    virtual uint64_t TickMs() const = 0;
    virtual ZoneInfo Zone() const = 0;
};

LocalTime BreakDown(int64_t localSeconds);
int64_t MakeLocalSeconds(int year, int month, int day, int hour, int minute, int second);
// Days since 1970-01-01 of a local time, for counting day boundaries.
int64_t DayNumber(int64_t localSeconds);

std::string TwoDigits(int value);
// "dd.mm.yy hh:nn:ss " with its trailing blank.
std::string LogStamp(int64_t localSeconds);
// "hh:nn:ss " with its trailing blank.
std::string TimeStamp(int64_t localSeconds);
// "dd.mm.yy hh:nn".
std::string MinuteStamp(int64_t localSeconds);

}  // namespace velmora
