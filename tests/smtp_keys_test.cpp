// The server's own [SMTP] keys read and written: Opts with its fields and defaults, the stress,
// spool sync and metrics keys, and the DoS and Stats keys read and formatted.
#include "state/smtp_keys.h"

#include <gtest/gtest.h>

#include <limits>
#include <utility>

#include "base/clock.h"
#include "protect/ip_lists.h"
#include "support/temp_folder.h"

namespace velmora {
namespace {

TEST(OptsKey, ReadsFieldsWithTheirDefaults) {
    struct Case {
        const char* text;
        uint32_t flags;
        int32_t size;
        const char* list;
    };
    // Sizes are counted in megabytes of 1048576 bytes: 10 gives 10485760 and 0.5 gives 524288. A
    // zero, negative or unreadable size falls back to 5242880. A size of 4096 would be 4294967296
    // bytes, beyond int32, so it is capped at the int32 maximum.
    const Case cases[] = {
        {"812,10,-,dsl ^dialup.", 812, 10485760, "dsl ^dialup."},
        {"", 0, 5242880, ""},
        {"abc,xyz,-,", 0, 5242880, ""},
        {"4,0,-,a", 4, 5242880, "a"},
        {"4,-3,-,a", 4, 5242880, "a"},
        {"4,0.5,-,a", 4, 524288, "a"},
        {"36,5,-,a b,c d", 36, 5242880, "a b"},  // a comma typed into the list cuts it
        {"1,4096,-,", 1, std::numeric_limits<int32_t>::max(), ""},
        {"1024,5,-,", 1024, 5242880, ""},  // unknown bits stay
        // The option word is its leading digits: no sign, no rounding, nothing beyond 32 bits.
        {"-1,5,-,", 0, 5242880, ""},
        {"+4,5,-,", 0, 5242880, ""},
        {"8.7,5,-,", 8, 5242880, ""},
        {"812abc,5,-,", 812, 5242880, ""},
        {"4294967295,5,-,", 0xFFFFFFFFu, 5242880, ""},
        {"4294967296,5,-,", 0, 5242880, ""},
    };
    for (const Case& c : cases) {
        SmtpSettings s;
        ParseOptsKey(c.text, s);
        EXPECT_EQ(s.OptionFlags, c.flags) << c.text;
        EXPECT_EQ(s.MaxMailSize, c.size) << c.text;
        EXPECT_EQ(s.BlockedHeloList, c.list) << c.text;
    }
}

TEST(OptsKey, ExampleWordCarriesItsOptions) {
    SmtpSettings s;
    // 812 is 512 + 256 + 32 + 8 + 4; its log-level bits (32 and 64) hold only 32, which reads as
    // errors.
    ParseOptsKey("812,10,-,dsl ^dialup.", s);
    const uint32_t set = OptSpamFilter | OptGreylist | OptAuth | OptTarpit;
    EXPECT_EQ(s.OptionFlags & set, set);
    EXPECT_EQ(s.OptionFlags & (OptDynHelo | OptRblWarn | OptDosCheck | OptDos6h), 0u);
    EXPECT_EQ(LogLevel(s.OptionFlags), kLogErrors);
}

TEST(OptsKey, LogLevelUsesBitsFiveAndSix) {
    // The log level is read from bits five and six (mask 96) alone: 64|512 reads as warnings and
    // 96|31 as all.
    EXPECT_EQ(LogLevel(0), kLogNone);
    EXPECT_EQ(LogLevel(64 | 512), kLogWarnings);
    EXPECT_EQ(LogLevel(96 | 31), kLogAll);
    // WithLogLevel replaces only those two bits. 812 loses its 32 and gains 96; all-ones loses
    // 0x60 and becomes 0xFFFFFF9F.
    EXPECT_EQ(WithLogLevel(812, kLogAll), 812u - 32u + 96u);
    EXPECT_EQ(WithLogLevel(0xFFFFFFFFu, kLogNone), 0xFFFFFF9Fu);
}

TEST(OptsKey, FormatWritesWholeMegabytes) {
    EXPECT_EQ(FormatOpts(812, 10485760, "dsl ^dialup."), "812,10,-,dsl ^dialup.");
    // Bytes are written as whole megabytes rounded down: 5242880 + 1048575 is one byte short of 6
    // MB, so it writes 5.
    EXPECT_EQ(FormatOpts(0, 5242880 + 1048575, ""), "0,5,-,");
    EXPECT_EQ(FormatOpts(0xFFFFFFFFu, 1048576, "x"), "4294967295,1,-,x");

    SmtpSettings back;
    // A round trip through the full option word and 3 MB keeps every value.
    ParseOptsKey(FormatOpts(0xFFFFFFFFu, 3145728, "dsl"), back);
    EXPECT_EQ(back.OptionFlags, 0xFFFFFFFFu);
    EXPECT_EQ(back.MaxMailSize, 3145728);
    EXPECT_EQ(back.BlockedHeloList, "dsl");
}

TEST(SmtpKeyDefaults, ShortOrEmptyValuesGiveDefaults) {
    EXPECT_EQ(TrustedFromKey(""), kDefaultTrusted);
    // A value as short as "1.2.3." counts as unset, while a full dotted address is kept.
    EXPECT_EQ(TrustedFromKey("1.2.3."), kDefaultTrusted);
    EXPECT_EQ(TrustedFromKey("1.2.3.4"), "1.2.3.4");
    EXPECT_EQ(CmpHeloFromKey(""), kDefaultCmpHelo);
    EXPECT_EQ(CmpHeloFromKey("a-mail.=.a-relay."), "a-mail.=.a-relay.");
    // A zone without a dot, such as localhost, turns the list check off by yielding an empty zone.
    EXPECT_EQ(RblZoneFromKey("localhost"), "");
    EXPECT_EQ(RblZoneFromKey("bl.example.org"), "bl.example.org");
}

TEST(LoadSmtpSettings, FreshInstallationUsesDefaults) {
    TempFolder folder;
    Settings settings;
    settings.ProgramFolder = folder.path();
    // With no settings file, every key takes its default, and spool sync is Group.
    const SmtpSettings s = LoadSmtpSettings(settings);
    EXPECT_EQ(s.Trusted, kDefaultTrusted);
    EXPECT_EQ(s.CmpHelo, kDefaultCmpHelo);
    EXPECT_EQ(s.RblZone, "");
    EXPECT_EQ(s.OptionFlags, 0u);
    EXPECT_EQ(s.MaxMailSize, 5242880);
    EXPECT_EQ(s.BlockedHeloList, "");
    EXPECT_EQ(s.SpoolSyncMode, SpoolSync::Group);
}

TEST(SpoolSyncKey, FileAndFileSystemInAnyCaseAnythingElseInGroups) {
    // Matching ignores case and surrounding blanks. Only the exact words "file" and "filesystem"
    // pick those modes; anything else, near misses included, falls back to groups.
    const std::pair<const char*, SpoolSync> cases[] = {
        {"", SpoolSync::Group},
        {"group", SpoolSync::Group},
        {"GROUP", SpoolSync::Group},
        {"file", SpoolSync::File},
        {"File", SpoolSync::File},
        {" FILE ", SpoolSync::File},
        {"filesystem", SpoolSync::FileSystem},
        {" FileSystem ", SpoolSync::FileSystem},
        {"files", SpoolSync::Group},
        {"fsync", SpoolSync::Group},
        {"file system", SpoolSync::Group},
        {"syncfs", SpoolSync::Group},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(SpoolSyncFromKey(text), expected) << text;
}

TEST(LoadSmtpSettings, ReadsStoredKeys) {
    TempFolder folder;
    folder.write("TAVELKIN.INI",
                 "[SMTP]\r\nTrusted=10.1.0.0/16\r\nCmpHelo=a-mail.=.a-relay.\r\n"
                 "RBL=localhost\r\nOpts=812,10,-,dsl ^dialup.\r\nSpoolSync=file\r\n");
    Settings settings;
    settings.ProgramFolder = folder.path();
    SmtpSettings s = LoadSmtpSettings(settings);
    EXPECT_EQ(s.Trusted, "10.1.0.0/16");
    EXPECT_EQ(s.CmpHelo, "a-mail.=.a-relay.");
    EXPECT_EQ(s.RblZone, "");  // no dot: the check is off
    EXPECT_EQ(s.OptionFlags, 812u);
    EXPECT_EQ(s.MaxMailSize, 10485760);
    EXPECT_EQ(s.BlockedHeloList, "dsl ^dialup.");
    EXPECT_EQ(s.SpoolSyncMode, SpoolSync::File);

    folder.write("TAVELKIN.INI", "[SMTP]\r\nRBL=bl.example.org\r\n");
    // Each load reads the file afresh, so a rewritten key is seen at once.
    EXPECT_EQ(LoadSmtpSettings(settings).RblZone, "bl.example.org");
}

TEST(StressKeys, UnusableValuesTakeTheDefaults) {
    struct Case {
        const char* keys;
        StressLimits expected;
    };
    const StressLimits d;
    // The default is on, with deadline 10, data rate 500, 10 commands, age 60, linger 30, 30
    // connections per minute and a reserve of 2; the off rows differ only in being off. "yes" is
    // not recognised and leaves the default.
    const Case cases[] = {
        {"", d},
        {"StressMode=0\r\n", {false, 10, 500, 10, 60, 30, 30, 2}},
        {"StressMode=Off\r\n", {false, 10, 500, 10, 60, 30, 30, 2}},
        {"StressMode=yes\r\n", d},
        {"StressMode=1\r\nStressDeadline=5\r\nStressDataRate=2000\r\nStressCommands=4\r\n"
         "StressSessionAge=120\r\nStressLinger=0\r\nStressConnections=0\r\n"
         "StressReserve=0\r\n",
         {true, 5, 2000, 4, 120, 0, 0, 0}},
        // Not whole positive numbers (zero only where it switches something off); a reserve of
        // at most 30 slots.
        {"StressDeadline=0\r\nStressDataRate=-1\r\nStressCommands=ten\r\n"
         "StressSessionAge=1e3\r\nStressLinger=-5\r\nStressConnections= 12 \r\n"
         "StressReserve=99\r\n",
         {true, 10, 500, 10, 60, 30, 12, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        TempFolder folder;
        folder.write("TAVELKIN.INI", std::string("[SMTP]\r\n") + c.keys);
        Settings settings;
        settings.ProgramFolder = folder.path();
        const StressLimits s = LoadSmtpSettings(settings).Stress;
        EXPECT_EQ(s.on, c.expected.on);
        EXPECT_EQ(s.deadlineSeconds, c.expected.deadlineSeconds);
        EXPECT_EQ(s.dataRate, c.expected.dataRate);
        EXPECT_EQ(s.commands, c.expected.commands);
        EXPECT_EQ(s.ageSeconds, c.expected.ageSeconds);
        EXPECT_EQ(s.lingerSeconds, c.expected.lingerSeconds);
        EXPECT_EQ(s.connectionsPerMinute, c.expected.connectionsPerMinute);
        EXPECT_EQ(s.reserve, c.expected.reserve);
    }
}

TEST(DosKey, ReadsPlacesByPosition) {
    const auto a =
        ParseDosKey("C0A80001 A000001  c0a80002 10.0.0.9 0 FFFFFFFF zz 1.2.3.999 123456789");
    const uint32_t expected[] = {0xC0A80001u, 0x0A000001u, 0, 0xC0A80002u, 0x0A000009u,
                                 0,           0,           0, 0,           0};
    for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(a[i], expected[i]) << i;
    for (size_t i = std::size(expected); i < a.size(); ++i) EXPECT_EQ(a[i], 0u) << i;

    // Every place of an empty key is 0.
    for (uint32_t v : ParseDosKey("")) EXPECT_EQ(v, 0u);
}

TEST(DosKey, ReadsAtMostThirtyTwoPlaces) {
    std::string text;
    // The pieces are decimal text but are read as hex, so the 31st piece "31" gives 0x31.
    for (int i = 1; i <= 40; ++i) text += (i > 1 ? " " : "") + std::to_string(i);  // hex digits
    const auto a = ParseDosKey(text);
    EXPECT_EQ(a[0], 0x1u);
    EXPECT_EQ(a[30], 0x31u);
    EXPECT_EQ(a[31], 0x32u);  // the last place holds the 32nd piece, the rest is dropped
}

TEST(DosKey, FormatIsUpperHexWithoutLeadingZeros) {
    // An empty list formats as empty text, and 0x0A000001 loses its leading zero to become
    // A000001.
    EXPECT_EQ(FormatDosKey({}), "");
    EXPECT_EQ(FormatDosKey({0xC0A80001u, 0x0A000001u}), "C0A80001 A000001");
    const auto back = ParseDosKey(FormatDosKey({0x0A000001u, 0xC0A80001u}));
    EXPECT_EQ(back[0], 0x0A000001u);
    EXPECT_EQ(back[1], 0xC0A80001u);
}

TEST(DosKey, FormatStopsAfterCrossingTheMark) {
    std::vector<uint32_t> blocked;
    for (uint32_t i = 0; i < 30; ++i) blocked.push_back(0x80000000u + i);
    // Each address takes eight digits, so 26·8 + 25 blanks = 233. The last address written is
    // 0x80000000 + 25 = 80000019, and the remaining four are dropped.
    const std::string text = FormatDosKey(blocked);
    EXPECT_EQ(text.size(), 233u);  // 26 addresses and 25 blanks
    EXPECT_EQ(text.substr(text.size() - 8), "80000019");
}

TEST(StatsKey, ReadsSinceAndCounters) {
    const int64_t now = MakeLocalSeconds(2024, 3, 9, 7, 4, 59);
    // An empty key starts every counter at zero and dates them from now, written as dd.mm.yy hh:mm
    // with the seconds dropped.
    const StatCounters fresh = ParseStatsKey("", now);
    EXPECT_EQ(fresh.StatsSince, "09.03.24 07:04");
    for (int32_t v : fresh.Counters) EXPECT_EQ(v, 0);
    // The report shown when nothing has been counted yet, under the given reply code.
    EXPECT_EQ(fresh.StatsReport(211), "211-No data yet");

    // Counters follow the date by position. Unreadable or empty fields give 0, positions past the
    // end of the text give 0, and a value beyond int32 is capped.
    const StatCounters s = ParseStatsKey("01.02.24 10:05,12,x,3,,99999999999", now);
    EXPECT_EQ(s.StatsSince, "01.02.24 10:05");
    EXPECT_EQ(s.Get(0), 12);
    EXPECT_EQ(s.Get(1), 0);
    EXPECT_EQ(s.Get(2), 3);
    EXPECT_EQ(s.Get(3), 0);
    EXPECT_EQ(s.Get(4), std::numeric_limits<int32_t>::max());  // the next cap makes it 99999999
    EXPECT_EQ(s.Get(14), 0);
}

TEST(StatsKey, FormatRoundTrips) {
    StatCounters s;
    s.StatsSince = "01.02.24 10:05";
    // i·7 − 3 over every counter gives −3, 4, …, 95, so negative values survive the round trip;
    // the fifteen values written follow from kStatCount.
    for (int i = 0; i < kStatCount; ++i) s.Set(i, i * 7 - 3);
    const std::string text = FormatStatsKey(s);
    EXPECT_EQ(text, "01.02.24 10:05,-3,4,11,18,25,32,39,46,53,60,67,74,81,88,95");
    const StatCounters back = ParseStatsKey(text, 0);
    EXPECT_EQ(back.StatsSince, s.StatsSince);
    EXPECT_EQ(back.Counters, s.Counters);
}

TEST(MetricsListenKey, AnIPv4AddressAndAPortOrNothing) {
    struct Case {
        const char* text;
        uint32_t address;
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1:9325", 0x7F000001, 9325},
        {" 0.0.0.0:1 ", 0, 1},
        {"10.1.2.3:65535", 0x0A010203, 65535},
        {"", 0, 0},
        {"9325", 0, 0},
        {":9325", 0, 0},
        {"127.0.0.1:", 0, 0},
        {"127.0.0.1:0", 0, 0},
        {"127.0.0.1:65536", 0, 0},
        {"127.0.0.1:99999999999", 0, 0},
        {"127.0.0.1:+80", 0, 0},
        {"localhost:9325", 0, 0},
        {"10.1:9325", 0, 0},  // the short forms would hide a typing error
        {"[::1]:9325", 0, 0},
    };
    for (const Case& c : cases) {
        const MetricsListen m = MetricsListenFromKey(c.text);
        EXPECT_EQ(m.port, c.port) << c.text;
        EXPECT_EQ(m.address, c.address) << c.text;
        EXPECT_EQ(m.Usable(), c.port != 0) << c.text;
    }
}

}  // namespace
}  // namespace velmora
