// The settings refresh: the one-minute rule, each [Start] key with its default and rule, SysPopup
// from the registry stand-in, and the housekeeping that rides on a refresh.
#include "server/settings_refresh.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/server.h"
#include "support/engine_harness.h"
#include "support/temp_folder.h"

namespace velmora {
namespace {

// ---------------------------------------------------------------------------------------------
// The [Start] keys, read straight from a program folder

class StartKeysTest : public ::testing::Test {
  protected:
    // Reads GATEWAY.INI holding these [Start] lines.
    Settings Read(const std::string& startLines, bool kestova = false) {
        // Every Read rewrites the file under a [Start] header with CRLF line ends, so each looped
        // case sees only its own lines.
        folder.write("GATEWAY.INI", "[Start]\r\n" + startLines);
        // A fresh Settings on each call keeps one case from carrying into the next; carry-over
        // between reads is tested in KeysRemovedFromTheFileGoBackToTheirDefaults.
        Settings s;
        s.ProgramFolder = folder.path();
        // Kestova mode changes the NoAlarm default and turns PopupFilter off, as the cases below
        // expect.
        s.KestovaMode = kestova;
        ReadStartKeys(s, registry);
        return s;
    }

    TempFolder folder;
    // Shared by every Read; only the SysPopup test points its registryFile and windowsFolder at
    // files.
    RegistrySource registry{"", ""};
};

struct NoAlarmCase {
    std::string lines;
    bool kestova;
    int32_t seconds;
};

TEST_F(StartKeysTest, NoAlarmDefaultsAndSwitchesOff) {
    const std::vector<NoAlarmCase> cases = {
        {"", false, 0},
        {"", true, 600},
        {"NoAlarm=0\r\n", true, 600},
        {"NoAlarm=x\r\n", true, 600},
        {"NoAlarm=3\r\n", false, 3},
        {"NoAlarm=2\r\n", false, 0},
        {"NoAlarm=2\r\n", true, 0},
        {"NoAlarm=1\r\n", true, 0},
        {"NoAlarm=-30\r\n", false, 0},
        {"NoAlarm=2.5\r\n", false, 0},  // rounds to 2
        {"NoAlarm=3.5\r\n", false, 4},
        {"NoAlarm=900 s\r\n", true, 900},
    };
    // The failure message names the lines and the mode, so a failing row can be found in the
    // table.
    for (const NoAlarmCase& c : cases)
        EXPECT_EQ(Read(c.lines, c.kestova).NoAlarmSeconds, c.seconds)
            << c.lines << " kestova " << c.kestova;
}

struct DomainCase {
    std::string lines;
    std::string mainDomain;
    std::string serverName;
};

TEST_F(StartKeysTest, DomainAndServerName) {
    const std::vector<DomainCase> cases = {
        {"", "???", "???"},
        {"Domain=example.test\r\n", "example.test", "example.test"},
        {"Domain=example.test\r\nSMSDomain=mx\r\n", "example.test", "example.test"},
        {"Domain=example.test\r\nSMSDomain=m.x\r\n", "example.test", "m.x"},
        {"SMSDomain=mx.example.test\r\n", "???", "mx.example.test"},
        {"SMSDomain=ab\r\n", "???", "???"},
    };
    for (const DomainCase& c : cases) {
        const Settings s = Read(c.lines);
        EXPECT_EQ(s.MainDomain, c.mainDomain) << c.lines;
        EXPECT_EQ(s.ServerName, c.serverName) << c.lines;
    }
}

// The meaning of first and second depends on the test that uses the table, and only the
// PopupFilter test sets kestova.
struct FlagCase {
    std::string lines;
    bool kestova;
    bool first;
    bool second;
};

TEST_F(StartKeysTest, CheckFakedIsSetByAnyNumberButZero) {
    const std::vector<FlagCase> cases = {
        {"", false, false, false},
        {"CheckFaked=0\r\n", false, false, false},
        {"CheckFaked=1\r\n", false, true, false},
        {"CheckFaked=-1\r\n", false, true, false},
        {"CheckFaked=0.4\r\n", false, false, false},
        {"CheckFaked=0.6\r\n", false, true, false},
        {"CheckFaked=yes\r\n", false, false, false},
        {"CheckFaked=99999999999\r\n", false, true, false},
    };
    for (const FlagCase& c : cases) EXPECT_EQ(Read(c.lines).FakedSenderCheck, c.first) << c.lines;
}

TEST_F(StartKeysTest, PopupFilterLettersOutsideTheSecondEdition) {
    const std::vector<FlagCase> cases = {
        {"", false, false, false},
        {"PopupFilter=ie\r\n", false, true, true},
        {"PopupFilter=E\r\n", false, true, false},
        {"PopupFilter=xIx\r\n", false, false, true},
        {"PopupFilter=abc\r\n", false, false, false},
        {"PopupFilter=IE\r\n", true, false, false},
    };
    for (const FlagCase& c : cases) {
        const Settings s = Read(c.lines, c.kestova);
        EXPECT_EQ(s.PopupOnError, c.first) << c.lines << " kestova " << c.kestova;
        EXPECT_EQ(s.PopupOnReject, c.second) << c.lines << " kestova " << c.kestova;
    }
}

// A 5 as the first character sets HtmlCheckAnySize, and a 5 as the twelfth sets RejectLiteralHelo;
// an 11-character value has no twelfth character. The 13-character values set neither flag, even
// with 4 first and 6 twelfth.
TEST_F(StartKeysTest, SpamfilterLooksAtTheFirstAndTwelfthCharacter) {
    const std::vector<FlagCase> cases = {
        {"", false, false, false},
        {"Spamfilter=5\r\n", false, true, false},
        {"Spamfilter=50000000000\r\n", false, true, false},   // 11 characters
        {"Spamfilter=05555555555\r\n", false, false, false},  // 11 characters
        {"Spamfilter=000000000005\r\n", false, false, true},
        {"Spamfilter=500000000005\r\n", false, true, true},
        {"Spamfilter=" + std::string(12, '0') + "5\r\n", false, false, false},
        {"Spamfilter=4" + std::string(10, '0') + "65\r\n", false, false, false},
    };
    for (const FlagCase& c : cases) {
        const Settings s = Read(c.lines);
        EXPECT_EQ(s.HtmlCheckAnySize, c.first) << c.lines;
        EXPECT_EQ(s.RejectLiteralHelo, c.second) << c.lines;
    }
}

struct TextCase {
    std::string lines;
    std::string expected;
};

// The footer is ". " followed by the value with each | turned into a space. The value is cut to
// 127 characters, so 200 x characters give ". " plus 127, and a missing key gives an empty footer.
TEST_F(StartKeysTest, ReplyFooterFromDaemonInfo) {
    const std::vector<TextCase> cases = {
        {"", ""},
        {"DaemonInfo=Call us|Mon-Fri\r\n", ". Call us Mon-Fri"},
        {"DaemonInfo=a||b|\r\n", ". a  b "},
        {"DaemonInfo=plain\r\n", ". plain"},
        {"DaemonInfo=" + std::string(200, 'x') + "\r\n", ". " + std::string(127, 'x')},
    };
    for (const TextCase& c : cases) EXPECT_EQ(Read(c.lines).ReplyFooter, c.expected) << c.lines;
}

// The blocked sender is lowercased, while the HELO list keeps its case and is cut to 127
// characters: "Bad.Example " is 12 characters plus 115 h characters.
TEST_F(StartKeysTest, SenderAndHeloTexts) {
    const Settings s = Read("DosPolicyActive=Abuse@Example.ORG\r\nBlocked_HELO=Bad.Example " +
                            std::string(200, 'h') + "\r\n");
    EXPECT_EQ(s.BlockedSenderAddress, "abuse@example.org");
    EXPECT_EQ(s.BlockedHeloList, "Bad.Example " + std::string(115, 'h'));  // 127 characters

    // Bytes above 0x7F are lowered too, 0xC4 to 0xE4, so lowercasing is not limited to ASCII.
    EXPECT_EQ(Read("DosPolicyActive=\xC4RGER@EXAMPLE.TEST\r\n").BlockedSenderAddress,
              "\xE4rger@example.test");
    const Settings empty = Read("");
    EXPECT_EQ(empty.BlockedSenderAddress, "");
    EXPECT_EQ(empty.BlockedHeloList, "");
}

// A usable registry value wins, then the WIN.INI value, else *. An empty registry value, or one
// typed expand: or dword:, is not used and the lookup falls through to WIN.INI.
TEST_F(StartKeysTest, SysPopupFromRegistryThenWinIniElseEveryone) {
    struct PopupCase {
        std::string registryLine;  // in [HKEY_LOCAL_MACHINE\SOFTWARE\Tavelkin\Tavelkin]
        std::string winIniLine;    // in [Tavelkin] of WIN.INI
        std::string target;
    };
    const std::vector<PopupCase> cases = {
        {"", "", "*"},
        {"SysPopup=OPERATORS", "SysPopup=desk", "OPERATORS"},
        {"", "SysPopup=desk", "desk"},
        {"SysPopup=", "SysPopup=desk", "desk"},
        {"SysPopup=expand:%OPS%", "", "*"},
        {"SysPopup=dword:1", "SysPopup=desk", "desk"},
    };
    for (const PopupCase& c : cases) {
        // Both files are rewritten before each Read, so a value from an earlier case cannot
        // linger.
        registry.registryFile =
            folder.write("registry.ini", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavelkin\\Tavelkin]\r\n" +
                                             c.registryLine + "\r\n");
        registry.windowsFolder = folder.file("windows");
        folder.write("windows/WIN.INI", "[Tavelkin]\r\n" + c.winIniLine + "\r\n");
        EXPECT_EQ(Read("").PopupTarget, c.target) << c.registryLine << " / " << c.winIniLine;
    }
}

// One Settings is read twice to show that each key missing from the second file returns to its
// default instead of keeping the earlier value.
TEST_F(StartKeysTest, KeysRemovedFromTheFileGoBackToTheirDefaults) {
    Settings s;
    s.ProgramFolder = folder.path();
    folder.write(
        "GATEWAY.INI",
        "[Start]\r\nNoAlarm=120\r\nDomain=a.test\r\nSMSDomain=mx.a.test\r\nCheckFaked=1\r\n"
        "PopupFilter=EI\r\nDosPolicyActive=x@a.test\r\nBlocked_HELO=bad\r\n"
        "Spamfilter=500000000005\r\nDaemonInfo=hi\r\n");
    ReadStartKeys(s, registry);
    // Checks that the first read really set these flags, so the EXPECT_FALSE lines below are not
    // trivially true.
    ASSERT_TRUE(s.PopupOnError && s.RejectLiteralHelo && s.FakedSenderCheck);

    folder.write("GATEWAY.INI", "[Start]\r\n");
    ReadStartKeys(s, registry);
    EXPECT_EQ(s.NoAlarmSeconds, 0);
    EXPECT_EQ(s.MainDomain, "???");
    EXPECT_EQ(s.ServerName, "???");
    EXPECT_FALSE(s.FakedSenderCheck);
    EXPECT_FALSE(s.PopupOnError);
    EXPECT_FALSE(s.PopupOnReject);
    EXPECT_EQ(s.BlockedSenderAddress, "");
    EXPECT_EQ(s.BlockedHeloList, "");
    EXPECT_FALSE(s.HtmlCheckAnySize);
    EXPECT_FALSE(s.RejectLiteralHelo);
    EXPECT_EQ(s.ReplyFooter, "");
    EXPECT_EQ(s.PopupTarget, "*");
}

// ---------------------------------------------------------------------------------------------
// The refresh on a running server

class RefreshTest : public ::testing::Test {
  protected:
    // Starting 30 seconds before the new year lets the tests cross the year, month and hour within
    // one refresh interval. The start-up name mx.example.test is the baseline that Rename is
    // compared against.
    void SetUp() override {
        h.clock.Set(2024, 12, 31, 23, 59, 30);
        ASSERT_EQ(h.Start().outcome, StartupOutcome::Running);
        ASSERT_EQ(h.server.settings.ServerName, "mx.example.test");
    }
    // Replaces GATEWAY.INI with only an SMSDomain line, so a full settings read shows up as a
    // change of ServerName.
    void Rename(const std::string& name) {
        h.folder.write("GATEWAY.INI", "[Start]\r\nSMSDomain=" + name + "\r\n");
    }

    EngineHarness h;
};

// The minute is counted from start-up, and skipped refreshes do not restart it. At 00:00:00 only
// year and month update; at 00:00:29 (59 s) the name is still old; at 00:00:30 the full read runs.
TEST_F(RefreshTest, WithinAMinuteOnlyTheYearAndMonthChange) {
    Rename("next.example.test");
    h.clock.Advance(30);  // into the new year
    h.server.RefreshSettings();
    EXPECT_EQ(h.server.settings.CurrentYear, 2025);
    EXPECT_EQ(h.server.settings.CurrentMonth, 1);
    EXPECT_EQ(h.server.settings.ServerName, "mx.example.test");

    h.clock.Advance(29);  // 59 seconds after the last refresh
    h.server.RefreshSettings();
    EXPECT_EQ(h.server.settings.ServerName, "mx.example.test");

    h.clock.Advance(1);
    h.server.RefreshSettings();
    EXPECT_EQ(h.server.settings.ServerName, "next.example.test");
}

// The gap counts in both directions: 59 s back skips the refresh and leaves 2024/12, while 60 s
// back in total lets it run.
TEST_F(RefreshTest, AClockSetBackByMoreThanAMinuteLetsARefreshThrough) {
    Rename("back.example.test");
    h.clock.Set(h.clock.Now() - 59);
    h.server.RefreshSettings();
    EXPECT_EQ(h.server.settings.ServerName, "mx.example.test");
    EXPECT_EQ(h.server.settings.CurrentYear, 2024);
    EXPECT_EQ(h.server.settings.CurrentMonth, 12);

    h.clock.Set(h.clock.Now() - 1);
    h.server.RefreshSettings();
    EXPECT_EQ(h.server.settings.ServerName, "back.example.test");
}

// The 10-second refresh is skipped and the counters stay as set. The refresh at 70 s caps each
// counter above 99999999 down to that value and leaves 7 alone.
TEST_F(RefreshTest, CountersAreCappedOnlyByARefreshThatRuns) {
    h.server.stats.Set(kStatAcceptedMails, 100000000);
    h.server.stats.Set(kStatGreylisted, 99999999);
    h.server.stats.Set(kStatUserUnknown, 2147483647);
    h.server.stats.Set(kStatBlockedByIp, 7);
    h.clock.Advance(10);
    h.server.RefreshSettings();
    EXPECT_EQ(h.server.stats.Get(kStatAcceptedMails), 100000000);

    h.clock.Advance(60);
    h.server.RefreshSettings();
    EXPECT_EQ(h.server.stats.Get(kStatAcceptedMails), 99999999);
    EXPECT_EQ(h.server.stats.Get(kStatGreylisted), 99999999);
    EXPECT_EQ(h.server.stats.Get(kStatUserUnknown), 99999999);
    EXPECT_EQ(h.server.stats.Get(kStatBlockedByIp), 7);
}

// HourMark is the hour plus one, so 23:59:30 gives 24 and 00:00:30 gives 1. The label is rebuilt
// only when a refresh that actually runs sees the mark change, and the 10-second case is too soon
// to run at all.
TEST_F(RefreshTest, HourMarkRefreshesTheStatusLabelOncePerHour) {
    // Start-up ran at 23:59:30: hour mark 24.
    EXPECT_EQ(h.server.settings.HourMark, 24);
    struct HourCase {
        int advance;
        int hourMark;
        bool labelRefreshed;
    };
    const std::vector<HourCase> cases = {
        {10, 24, false},  // too soon: no refresh at all
        {50, 1, true},    // 00:00:30, a new hour
        {600, 1, false},  // 00:10:30, same hour
        {3000, 2, true},  // 01:00:30
        {3600, 3, true},  // 02:00:30
    };
    for (const HourCase& c : cases) {
        // Setting stale first makes any rewrite of the label visible.
        h.server.StatusLabel = "stale";
        h.clock.Advance(c.advance);
        h.server.RefreshSettings();
        EXPECT_EQ(h.server.settings.HourMark, c.hourMark) << c.advance;
        EXPECT_EQ(h.server.StatusLabel != "stale", c.labelRefreshed) << c.advance;
    }
}

// ---------------------------------------------------------------------------------------------
// Settings files that appear between refreshes

TEST(FileAppearsTest, AGatewayIniWrittenAgainIsReadAtTheNextCommandNotTheNextRefresh) {
    EngineHarness h;
    h.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=96,5,-,\r\n");
    ASSERT_EQ(h.Start().outcome, StartupOutcome::Running);
    const int busy = h.Connect();  // slot 1 stays taken: no refresh for later connections
    const int slot = h.OpenTransaction("s@example.org", "192.0.2.6");
    ASSERT_NE(slot, busy);
    // own.example is not yet a local domain, so relaying to it is refused.
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<user@own.example>\r\n"), "550 Relaying denied\r\n");
    // The gateway's tools delete the file and write it anew, with a local domain added.
    std::filesystem::remove(h.folder.file("GATEWAY.INI"));
    // While the file is missing, the reply stays the same.
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<user@own.example>\r\n"), "550 Relaying denied\r\n");
    // Binary mode writes the CRLF line ends exactly as given.
    std::ofstream(h.folder.file("GATEWAY.INI"), std::ios::binary)
        << "[Start]\r\nDomain=example.test\r\nSMSDomain=mx.example.test\r\n"
           "[Domains]\r\nown.example=\r\n";
    // The clock has not moved since the last command, so the 250 shows that the new [Domains] list
    // was read for this command itself.
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<user@own.example>\r\n"), "250 OK\r\n");
}

}  // namespace
}  // namespace velmora
