// The decision counters and their report: the fixed row order, the dialog and reply forms, the
// reset, the eight-digit cap and counters that never wrap.
#include "state/stat_counters.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/clock.h"

namespace velmora {
namespace {

// The reset test expects Reset to render this time into StatsSince as day.month.year hour:minute,
// with the seconds dropped.
const int64_t kNoon = MakeLocalSeconds(2024, 2, 1, 10, 5, 33);

// Two non-zero counters make the report show exactly two rows, with accepted mails before invalid
// HELO.
StatCounters Example() {
    StatCounters stats;
    stats.StatsSince = "01.02.24 10:05";
    stats.Set(kStatAcceptedMails, 12);
    stats.Set(kStatInvalidHelo, 3);
    return stats;
}

// With every counter zero, the report is a single line whatever StatsSince holds. A non-zero code
// only adds its "211-" prefix.
TEST(StatCountersReport, FreshCountersSayNoDataYet) {
    StatCounters stats;
    stats.StatsSince = "01.02.24 10:05";
    EXPECT_EQ(stats.StatsReport(0), "No data yet");
    // X-STATS: this line and "211 OK" are the whole answer.
    EXPECT_EQ(stats.StatsReport(211), "211-No data yet");
}

// Code 0 gives the dialog form: header, blank line, then rows joined by CRLF with no trailing
// CRLF. Labels are padded so the counts start in one column.
TEST(StatCountersReport, DialogTextHasEmptyLineAfterHeader) {
    EXPECT_EQ(Example().StatsReport(0),
              "Statistics since 01.02.24 10:05\r\n"
              "\r\n"
              "Accepted mails   12\r\n"
              "Invalid HELO     3");
}

// With a reply code the blank line is dropped and each line gets the code and a hyphen.
TEST(StatCountersReport, CodedTextPrefixesEveryLine) {
    EXPECT_EQ(Example().StatsReport(211),
              "211-Statistics since 01.02.24 10:05\r\n"
              "211-Accepted mails   12\r\n"
              "211-Invalid HELO     3");
}

// Setting counter i to 100+i makes each row's number show its index, so the report order is
// visibly not index order: HTTP requests, index 8, comes fourth.
TEST(StatCountersReport, RowsFollowTheFixedOrder) {
    StatCounters stats;
    stats.StatsSince = "x";
    for (int i = 0; i < kStatCount; ++i) stats.Set(i, 100 + i);
    EXPECT_EQ(stats.StatsReport(211),
              "211-Statistics since x\r\n"
              "211-Accepted mails   100\r\n"
              "211-Blocked by IP    101\r\n"
              "211-Invalid HELO     102\r\n"
              "211-HTTP requests    108\r\n"
              "211-Blocked sender   103\r\n"
              "211-Relaying denied  107\r\n"
              "211-User unknown     106\r\n"
              "211-Blocked by RBL   104\r\n"
              "211-Mail too long    114\r\n"
              "211-Content blocked  113\r\n"
              "211-Too many errors  105\r\n"
              "211-Too many conns   112\r\n"
              "211-RBL cache size   109\r\n"
              "211-RBL cache hits   110\r\n"
              "211-Greylisted       111");
}

// Reset zeroes every counter except the RBL cache size, which is kept, and restamps StatsSince
// from the given time. The report then lists only the non-zero rows, and zeroing that last one
// brings back "No data yet".
TEST(StatCounters, ResetKeepsOnlyTheCacheSize) {
    StatCounters stats;
    stats.StatsSince = "01.01.20 00:00";
    for (int i = 0; i < kStatCount; ++i) stats.Set(i, 5);
    stats.Reset(kNoon);
    for (int i = 0; i < kStatCount; ++i) EXPECT_EQ(stats.Get(i), i == kStatRblCacheSize ? 5 : 0);
    EXPECT_EQ(stats.StatsSince, "01.02.24 10:05");
    EXPECT_EQ(stats.StatsReport(0), "Statistics since 01.02.24 10:05\r\n\r\nRBL cache size   5");

    stats.Set(kStatRblCacheSize, 0);
    EXPECT_EQ(stats.StatsReport(0), "No data yet");
}

// Cap clamps anything above 99999999 down to it, int32 max included, and leaves negative values as
// they are.
TEST(StatCounters, CapKeepsEightDigits) {
    StatCounters stats;
    stats.Set(0, 100000000);
    stats.Set(1, 99999999);
    stats.Set(2, std::numeric_limits<int32_t>::max());
    stats.Set(3, -7);
    stats.Cap();
    EXPECT_EQ(stats.Get(0), 99999999);
    EXPECT_EQ(stats.Get(1), 99999999);
    EXPECT_EQ(stats.Get(2), 99999999);
    EXPECT_EQ(stats.Get(3), -7);
}

// Raise with no amount adds one, and out-of-range indexes are ignored; Get on kStatCount reads 0.
// A raise at int32 max stays at int32 max instead of wrapping.
TEST(StatCounters, RaiseIgnoresBadIndexAndNeverWraps) {
    StatCounters stats;
    stats.Raise(kStatAcceptedMails, 4);
    stats.Raise(kStatAcceptedMails);
    stats.Raise(-1);
    stats.Raise(kStatCount);
    EXPECT_EQ(stats.Get(kStatAcceptedMails), 5);
    EXPECT_EQ(stats.Get(kStatCount), 0);

    stats.Set(kStatGreylisted, std::numeric_limits<int32_t>::max());
    stats.Raise(kStatGreylisted);
    EXPECT_EQ(stats.Get(kStatGreylisted), std::numeric_limits<int32_t>::max());
}

// A zero cache is left out. A non-zero RBL count keeps its two trailing spaces even when grey is
// zero.
TEST(ShowStatText, ShowsNonZeroCachesOnly) {
    struct Case {
        int rbl, grey;
        const char* expected;
    };
    const Case cases[] = {
        {0, 0, ""},
        {0, 4, "Grey: 4"},
        {7, 4, "RBL: 7  Grey: 4"},
        {7, 0, "RBL: 7  "},
    };
    // Streaming rbl/grey names the failing case in the test output.
    for (const Case& c : cases)
        EXPECT_EQ(ShowStatText(c.rbl, c.grey), c.expected) << c.rbl << "/" << c.grey;
}

}  // namespace
}  // namespace velmora
