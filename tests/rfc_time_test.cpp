// The date of the Received and Date headers: offset text and zone names for each zone case.
#include "base/rfc_time.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_clock.h"

namespace velmora {
namespace {

// The text has a sign, two digits each for hours and minutes, and a trailing space. So 330 minutes
// becomes "+0530", -30 keeps its sign as "-0030", and zero is written "-0000".
TEST(RfcTimeTest, OffsetTextCarriesSignAndFourDigits) {
    struct Case {
        int offset;
        std::string text;
    };
    const std::vector<Case> cases = {
        {60, "+0100 "},   {120, "+0200 "}, {0, "-0000 "},  {-300, "-0500 "}, {330, "+0530 "},
        {-210, "-0330 "}, {-30, "-0030 "}, {45, "+0045 "}, {840, "+1400 "},  {-720, "-1200 "},
    };
    for (const Case& c : cases) EXPECT_EQ(OffsetText(c.offset), c.text) << c.offset;
}

TEST(RfcTimeTest, ZoneDecidesOffsetAndZoneText) {
    struct Case {
        ZoneInfo zone;
        std::string tail;
    };
    // A zone outside daylight time; its daylightBias of -60 must not change the offset.
    auto standard = [](int bias, const std::string& name) {
        ZoneInfo z;
        z.known = true;
        z.bias = bias;
        z.daylightBias = -60;
        z.standardName = name;
        z.daylightName = "(daylight)";
        return z;
    };
    // A zone in daylight time; its placeholder standard name must never reach the output.
    auto daylight = [](int bias, int daylightBias, const std::string& name) {
        ZoneInfo z;
        z.known = true;
        z.daylightInEffect = true;
        z.bias = bias;
        z.daylightBias = daylightBias;
        z.standardName = "(standard)";
        z.daylightName = name;
        return z;
    };
    ZoneInfo unknown;
    unknown.bias = -60;
    unknown.standardName = "(CET)";
    // The expected offset is the negated bias, plus the daylight bias when daylight time is in
    // effect. Bias 300 gives -0500, and with daylightBias -60 it gives -(300 - 60) = -0400. A name
    // in parentheses is kept up to its closing one, and a name without them gives no zone text. A
    // zone not known falls back to -0000 (GMT) whatever its bias and name.
    const std::vector<Case> cases = {
        {standard(-60, "(W. Europe Standard Time)"), "+0100 (CET)"},
        {daylight(-60, -60, "(W. Europe Daylight Time)"), "+0200 (CEST)"},
        {standard(0, "(GMT Standard Time)"), "-0000 (GMT)"},
        {standard(0, "(UTC)"), "-0000 (GMT)"},
        {standard(300, "(EST)"), "-0500 (EST)"},
        {daylight(300, -60, "(EDT)"), "-0400 (EDT)"},
        {standard(-330, "(IST)"), "+0530 (IST)"},
        {standard(210, "(NST)"), "-0330 (NST)"},
        {standard(300, "(EST) Eastern"), "-0500 (EST)"},
        {standard(300, "EST"), "-0500 "},
        {standard(300, ""), "-0500 "},
        {daylight(-120, 0, "(EET)"), "+0200 (CEST)"},
        {unknown, "-0000 (GMT)"},
    };
    FakeClock clock;
    // The moment stays fixed so that only the offset and zone text differ between cases.
    clock.Set(2024, 3, 5, 14, 3, 7);
    for (const Case& c : cases) {
        clock.SetZone(c.zone);
        EXPECT_EQ(RfcTime(clock), "Tue, 05 Mar 2024 14:03:07 " + c.tail) << c.tail;
    }
}

TEST(RfcTimeTest, DayAndMonthNames) {
    struct Case {
        int year, month, day, hour, minute, second;
        std::string date;
    };
    const std::vector<Case> cases = {
        {2024, 7, 14, 9, 5, 1, "Sun, 14 Jul 2024 09:05:01 "},
        {2024, 12, 28, 23, 59, 59, "Sat, 28 Dec 2024 23:59:59 "},
        {2025, 1, 1, 0, 0, 0, "Wed, 01 Jan 2025 00:00:00 "},
        {2023, 11, 30, 12, 0, 9, "Thu, 30 Nov 2023 12:00:09 "},
    };
    // No zone is set here, so each date must end in the tail the clock gives by default, "-0000
    // (GMT)".
    FakeClock clock;
    for (const Case& c : cases) {
        clock.Set(c.year, c.month, c.day, c.hour, c.minute, c.second);
        EXPECT_EQ(RfcTime(clock), c.date + "-0000 (GMT)") << c.date;
    }
}

}  // namespace
}  // namespace velmora
