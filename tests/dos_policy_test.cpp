// The denial-of-service policy. On a policy of its own: the HELO domain rule, a full table,
// expiry, the DoS key and the dialog's list and removal. In a session on the harness: which
// replies are strikes, the block and its refusal at MAIL FROM, the postmaster notice byte for
// byte, and what the server does with the table (refresh, state save, the window's removal).
#include "protect/dos_policy.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/config_readers.h"
#include "base/ipv4.h"
#include "base/log_sink.h"
#include "base/settings.h"
#include "base/spool_file.h"
#include "server/server.h"
#include "state/smtp_keys.h"
#include "state/stat_counters.h"
#include "support/engine_harness.h"
#include "support/fake_clock.h"
#include "support/temp_folder.h"

namespace velmora {
namespace {

// Log level All (96) plus the DoS check (16); with greylisting (8).
constexpr const char* kDosOn = "112,5,-,";
// The log level without the DoS check bit, so refused recipients in a session add no strikes.
constexpr const char* kDosOff = "96,5,-,";
constexpr const char* kDosGrey = "120,5,-,";

// The [Start] section of GATEWAY.INI; the notices show SMSDomain as the server name after
// "Postmaster@" in their From line.
constexpr const char* kStart = "[Start]\r\nDomain=example.test\r\nSMSDomain=mx.example.test\r\n";
// The reply to MAIL FROM from a blocked address; the session stays open, unlike the 421 that ends
// the session whose strike finds the address already blocked.
constexpr const char* kBlocked = "550 IP temporarily blocked";
// A recipient outside the local domain, answered with 550 Relaying denied, which counts as a
// strike.
constexpr const char* kRelay = "RCPT TO:<x@foreign.example>\r\n";

// Upper-case hexadecimal without leading zeros, as the DoS key writes an address.
std::string Hex(uint32_t value) {
    // Nine characters hold the at most eight hex digits of any uint32_t plus the terminating null.
    char text[9];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

// ---------------------------------------------------------------------------------------------
// LastTwoLabels

TEST(DosLabelsTest, LastTwoLabelsIsTheTextAfterTheSecondLastDot) {
    // A trailing dot counts as a separator, so "host.example.com." gives "com."; a name with fewer
    // than two dots comes back whole; letter case is kept; a bracketed literal is treated as plain
    // text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"mail.example.com", "example.com"},
        {"example.com", "example.com"},
        {"a.b.example.co.uk", "co.uk"},
        {"localhost", "localhost"},
        {"", ""},
        {"host.example.com.", "com."},
        {".com", ".com"},
        {"a..b", ".b"},
        {"[192.0.2.1]", "2.1]"},
        {"Mail.Example.COM", "Example.COM"},
    };
    for (const auto& [name, labels] : cases) EXPECT_EQ(LastTwoLabels(name), labels) << name;
}

// ---------------------------------------------------------------------------------------------
// The table on its own

class QuietLog : public LogSink {
  public:
    // Both calls discard their text, so the policy can log without any output to check.
    void LogLine(int, const std::string&) override {}
    void LogOutcome(int, const std::string&) override {}
};

// A policy with what it reads: settings of a run started at 14:03:07, the [SMTP] options, a
// clock, the spool folder of its notice, the counters.
struct DosRule {
    // The clock is set before StartTime is copied from it, so a run's start and its first strikes
    // share the time 14:03:07.
    explicit DosRule(uint32_t options = OptDosCheck) {
        clock.Set(2024, 3, 5, 14, 3, 7);
        settings.StartTime = clock.Now();
        settings.SpoolDir = folder.path();
        smtp.OptionFlags = options;
    }
    // A strike by peer; true when it is blocked.
    bool Strike(const std::string& peer, const std::string& helo = "client.example") {
        return dos.Strike(DosClient{1, InetAddr(peer), helo, "s@example.org"});
    }
    // A free entry has zero strikes, so it is skipped even if its address matches; with duplicate
    // addresses the first entry found is returned.
    int StrikesOf(const std::string& peer) const {
        for (int i = 0; i < kDosEntries; ++i)
            if (dos.At(i).strikes != 0 && dos.At(i).address == InetAddr(peer))
                return dos.At(i).strikes;
        return 0;
    }

    TempFolder folder;
    Settings settings;
    SmtpSettings smtp;
    FakeClock clock;
    QuietLog log;
    // Members are built in declaration order, so settings exists before the spool folder reads it,
    // and dos, declared last, gets references to members that are all already built.
    SpoolFolder spool{settings};
    StatCounters stats;
    int inboundNotices = 0;
    // The lambda increments inboundNotices on each call, so a test can count how often the policy
    // fires it.
    DosPolicy dos{settings, smtp, clock, log, spool, stats, [this] { ++inboundNotices; }};
};

// The last two labels of the two HELO names are compared with letter case kept. For example,
// "mx.EXAMPLE.com" gives "EXAMPLE.com" against "example.com", which is a change, while
// "a.b.example.co.uk" and "c.other.co.uk" both give "co.uk", which is no change.
TEST(DosHeloTest, ClientBackWithAHeloOfAnotherDomainIsBlockedAtItsNextStrike) {
    struct Case {
        std::string first;
        std::string second;
        bool blocked;
    };
    const std::vector<Case> cases = {
        {"mx.example.com", "host.example.org", true},
        {"mx.example.com", "other.example.com", false},
        {"mx.example.com", "example.com", false},
        {"mx.example.com", "mx.EXAMPLE.com", true},  // letter case matters
        {"a.b.example.co.uk", "c.other.co.uk", false},
        {"client", "other", true},
        {"client", "client", false},
    };
    for (const Case& c : cases) {
        DosRule r;
        // Three strikes stay below the block count, so only the fourth strike, which carries the
        // second name, can block.
        for (int n = 0; n < 3; ++n) EXPECT_FALSE(r.Strike("192.0.2.5", c.first)) << c.first;
        EXPECT_EQ(r.Strike("192.0.2.5", c.second), c.blocked) << c.first << " -> " << c.second;
        const DosPolicy::Entry& entry = r.dos.At(0);
        // A changed domain raises the count straight to 9, the blocked level, instead of adding
        // one to reach 4.
        EXPECT_EQ(entry.strikes, c.blocked ? 9 : 4) << c.second;
        // The entry keeps the first HELO name either way, so later strikes are compared against
        // it.
        EXPECT_EQ(entry.helo, c.first) << c.second;
    }
}

TEST(DosHeloTest, RestoredEntryTakesTheHeloOfItsNextStrike) {
    DosRule r;
    r.dos.Restore("C0000205");
    // The restored entry is already blocked, so the strike returns true; its HELO name, being
    // empty, is filled in, and the count of 10 is neither raised nor lowered to 9.
    EXPECT_TRUE(r.Strike("192.0.2.5", "client.example"));
    EXPECT_EQ(r.dos.At(0).helo, "client.example");
    EXPECT_EQ(r.dos.At(0).strikes, 10);
}

TEST(DosStrikeTest, NinthStrikeBlocksAndLaterOnesAddNothing) {
    DosRule r;
    // Each strike up to the ninth returns false, even the one that reaches kDosBlockedFrom; true
    // comes only once the address is already blocked.
    for (int i = 1; i <= 9; ++i) {
        EXPECT_FALSE(r.Strike("192.0.2.5")) << i;
        EXPECT_EQ(r.StrikesOf("192.0.2.5"), i);
        EXPECT_EQ(r.dos.IsBlocked(InetAddr("192.0.2.5")), i >= kDosBlockedFrom) << i;
    }
    // The tenth strike returns true but leaves the count at its cap of 9.
    EXPECT_TRUE(r.Strike("192.0.2.5"));
    EXPECT_EQ(r.StrikesOf("192.0.2.5"), 9);
    // Its neighbours on the network have entries of their own.
    EXPECT_FALSE(r.dos.IsBlocked(InetAddr("192.0.2.6")));
}

// A new client takes the lowest free entry. With no free entry it replaces the one whose last
// event is oldest. When entries other than entry 0 tie for the oldest time, the higher index wins;
// when entry 0 shares the oldest time, entry 0 stays chosen.
TEST(DosFullTableTest, NewClientTakesTheLowestFreeEntryElseTheOldest) {
    struct Case {
        std::string name;
        std::function<int64_t(int)> age;  // seconds before the new strike for entry i
        std::vector<int> freed;           // removed before the new strike
        int taken;
    };
    const std::vector<Case> cases = {
        {"entry 1 oldest", [](int i) { return i == 1 ? 5000 : 1000 - i; }, {}, 1},
        {"two equally old: the higher index",
         [](int i) { return i == 10 || i == 20 ? 5000 : i; },
         {},
         20},
        {"all equally old: entry 0 stays chosen", [](int) { return 100; }, {}, 0},
        {"entry 255 oldest", [](int i) { return i; }, {}, 255},
        {"free entries: the lowest", [](int i) { return i; }, {30, 17, 200}, 17},
    };
    for (const Case& c : cases) {
        DosRule r;
        const int64_t now = r.clock.Now();
        for (int i = 0; i < kDosEntries; ++i) {
            // The clock is moved back before each strike, so entry i gets the last event now -
            // age(i).
            r.clock.Set(now - c.age(i));
            // Each address is distinct and nonzero, since zero marks a free entry; i = 255 gives
            // 0x0A010100.
            const uint32_t peer = 0x0A010000u + static_cast<uint32_t>(i) + 1;
            r.dos.Strike(DosClient{1, peer, "client.example", ""});
            // The table starts empty and each new client takes the lowest free entry, so client i
            // lands in entry i.
            ASSERT_EQ(r.dos.At(i).address, peer) << c.name;
        }
        // Remove frees entries by address; in the last case entries 17, 30 and 200 are freed, and
        // the lowest of them, 17, is taken.
        for (int i : c.freed) r.dos.Remove(0x0A010000u + static_cast<uint32_t>(i) + 1);
        r.clock.Set(now);
        EXPECT_FALSE(r.Strike("198.51.100.1", "new.example")) << c.name;
        const DosPolicy::Entry& e = r.dos.At(c.taken);
        EXPECT_EQ(e.address, InetAddr("198.51.100.1")) << c.name;
        EXPECT_EQ(e.strikes, 1) << c.name;
        EXPECT_EQ(e.helo, "new.example") << c.name;
        // The replaced entry starts over with one strike, the new HELO name and the current time
        // as its last event.
        EXPECT_EQ(e.lastEvent, now) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Expiry

TEST(DosExpiryTest, EntriesExpireAfter60MinuteBoundariesBlocksAfter360WithTheOption) {
    // Expiry counts the minute boundaries crossed since the last event. An entry is freed after
    // more than 60, or after more than 360 for a blocked entry when OptDos6h is set; counting
    // entries keep the 60 limit.
    struct Case {
        uint32_t options;
        int strikes;
        int minute, second;          // of the last strike, at 14:mm:ss
        int hour, minute2, second2;  // now
        bool freed;
    };
    const uint32_t on = OptDosCheck;
    // OptDos6h only lengthens the life of blocked entries, never of counting ones.
    const uint32_t sixHours = OptDosCheck | OptDos6h;
    const std::vector<Case> cases = {
        {on, 3, 3, 7, 15, 3, 59, false},  // 60 minute boundaries
        {on, 3, 3, 7, 15, 4, 0, true},    // 61
        {on, 9, 3, 7, 15, 3, 59, false},
        {on, 9, 3, 7, 15, 4, 0, true},
        {sixHours, 3, 3, 7, 15, 4, 0, true},  // counting entries keep the hour
        {sixHours, 9, 3, 7, 15, 4, 0, false},
        {sixHours, 9, 3, 7, 20, 3, 59, false},  // 360
        {sixHours, 9, 3, 7, 20, 4, 0, true},    // 361
        {on, 3, 3, 7, 14, 3, 7, false},
        // Minute boundaries, not minutes, decide: 60 minutes and a second, but 61 boundaries.
        {on, 1, 3, 59, 15, 4, 0, true},
    };
    for (const Case& c : cases) {
        DosRule r(c.options);
        // The clock is set before the strikes, so each strike stamps this time as the entry's last
        // event.
        r.clock.Set(2024, 3, 5, 14, c.minute, c.second);
        for (int i = 0; i < c.strikes; ++i) r.Strike("192.0.2.5");
        ASSERT_EQ(r.dos.At(0).strikes, c.strikes);
        // From 14:03 to 15:03 is 60 boundaries, so the entry is kept; from 14:03 to 15:04 is 61,
        // so it is freed. From 14:03 to 20:04 is 361, which frees even a six-hour entry.
        r.clock.Set(2024, 3, 5, c.hour, c.minute2, c.second2);
        r.dos.Expire();
        const DosPolicy::Entry& entry = r.dos.At(0);
        const std::string label = std::to_string(c.options) + " strikes " +
                                  std::to_string(c.strikes) + " at " + std::to_string(c.hour) +
                                  ":" + std::to_string(c.minute2);
        EXPECT_EQ(entry.strikes, c.freed ? 0 : c.strikes) << label;
        EXPECT_EQ(entry.address, c.freed ? 0u : InetAddr("192.0.2.5")) << label;
        // A freed entry also loses its HELO name, so a later client in that entry starts with no
        // name.
        if (c.freed) {
            EXPECT_EQ(entry.helo, "") << label;
        }
    }
}

// The strike at 15:00 renews the last event, so at 15:30 only 30 boundaries have passed; counted
// from 14:03:07 it would be 87, and the entry would be gone.
TEST(DosExpiryTest, StrikeRenewsTheEntry) {
    DosRule r;
    for (int i = 0; i < 5; ++i) r.Strike("192.0.2.5");
    r.clock.Set(2024, 3, 5, 15, 0, 0);
    r.Strike("192.0.2.5");
    r.clock.Set(2024, 3, 5, 15, 30, 0);
    r.dos.Expire();
    EXPECT_EQ(r.StrikesOf("192.0.2.5"), 6);
    EXPECT_EQ(r.dos.At(0).lastEvent, MakeLocalSeconds(2024, 3, 5, 15, 0, 0));
}

// ---------------------------------------------------------------------------------------------
// The DoS key

TEST(DosKeyTest, RestoreFillsTheEntryOfEachPlaceAsBlocked) {
    // Each blank-separated place of the key maps to the entry of the same index. A place that is
    // empty or unreadable, or an all-ones address, takes no entry but still uses up its index.
    // Hexadecimal without leading zeros, lower case and dotted notation are all accepted.
    struct Case {
        std::string text;
        std::vector<std::pair<int, uint32_t>> entries;  // index, address
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"A000001", {{0, 0x0A000001}}},
        {"A000001 C0A80001", {{0, 0x0A000001}, {1, 0xC0A80001}}},
        {"10.0.0.1 c0a80001", {{0, 0x0A000001}, {1, 0xC0A80001}}},
        {"A000001  C0A80001", {{0, 0x0A000001}, {2, 0xC0A80001}}},
        {"0 FFFFFFFF 255.255.255.255 A000001", {{3, 0x0A000001}}},
        {"A000001 A000001", {{0, 0x0A000001}, {1, 0x0A000001}}},
    };
    for (const Case& c : cases) {
        DosRule r;
        // Restored entries are stamped with the run's start time, not the clock, so StartTime is
        // set apart from the clock here to tell the two apart.
        r.settings.StartTime = MakeLocalSeconds(2024, 3, 5, 8, 0, 0);
        // Restore clears the table first, so this counting entry never appears among the restored
        // entries.
        r.Strike("192.0.2.200");  // whatever was there before goes
        r.dos.Restore(c.text);
        std::vector<std::pair<int, uint32_t>> entries;
        for (int i = 0; i < kDosEntries; ++i) {
            const DosPolicy::Entry& e = r.dos.At(i);
            if (e.strikes == 0) continue;
            entries.emplace_back(i, e.address);
            EXPECT_EQ(e.strikes, 10) << c.text;
            EXPECT_EQ(e.helo, "") << c.text;
            EXPECT_EQ(e.lastEvent, MakeLocalSeconds(2024, 3, 5, 8, 0, 0)) << c.text;
        }
        // Two blanks leave an empty place, so "A000001  C0A80001" puts the second address in entry
        // 2; a repeated address gets an entry for each place.
        EXPECT_EQ(entries, c.entries) << c.text;
    }
}

TEST(DosKeyTest, OnlyThe32PlacesAreRead) {
    DosRule r;
    std::string text;
    // The places hold the addresses 1 to 33, so place 31 holds 32, and the 33rd place lies beyond
    // the 32 that are read.
    for (uint32_t i = 1; i <= 33; ++i) text += (i > 1 ? " " : "") + Hex(i);
    r.dos.Restore(text);
    EXPECT_EQ(r.dos.At(31).address, 32u);
    EXPECT_EQ(r.dos.At(31).strikes, 10);
    EXPECT_EQ(r.dos.At(32).strikes, 0);
    EXPECT_EQ(r.dos.BlockedAddresses().size(), 32u);
}

// KeyText adds blocked addresses until the text exceeds 230 characters. After 25 addresses it is
// 25*8+24 = 224, which is not yet over, so a 26th is added, giving 233; it stops there, keeping
// the address that crossed the limit.
TEST(DosKeyTest, KeyTextStopsOnceItIsLongerThan230Characters) {
    DosRule r;
    std::string text;
    // Each address from C0A80000 onward has exactly eight hex digits, so the lengths work out as
    // in the note below.
    for (uint32_t i = 0; i < 30; ++i) text += (i ? " " : "") + Hex(0xC0A80000u + i);
    r.dos.Restore(text);
    ASSERT_EQ(r.dos.BlockedAddresses().size(), 30u);
    const std::string key = r.dos.KeyText();
    EXPECT_EQ(key.size(), 233u);  // 26 addresses of 8 digits and 25 blanks
    EXPECT_EQ(key, text.substr(0, 233));
}

// ---------------------------------------------------------------------------------------------
// The dialog's list and removal

TEST(DosListTest, BlockedListIsSortedAsTextAndRemovalTakesAnAddressOfMoreThanSixCharacters) {
    DosRule r;
    r.dos.Restore("C0A80001 A00000A A000009");
    r.Strike("192.0.2.5");  // counting: not listed
    r.Strike("192.0.2.5");
    EXPECT_EQ(r.dos.BlockedList(),
              (std::vector<std::string>{"10.0.0.10", "10.0.0.9", "192.168.0.1"}));
    EXPECT_EQ(r.dos.BlockedAddresses(),
              (std::vector<uint32_t>{0x0A00000A, 0x0A000009, 0xC0A80001}));

    struct Case {
        std::string selected;
        std::vector<std::string> list;
    };
    const std::vector<Case> cases = {
        {"10.0.0.9", {"10.0.0.10", "192.168.0.1"}},
        {"10.0.0.9", {"10.0.0.10", "192.168.0.1"}},  // already gone
        {"", {"10.0.0.10", "192.168.0.1"}},
        {"junk text", {"10.0.0.10", "192.168.0.1"}},
        {"192.168.0.1", {"10.0.0.10"}},
    };
    // Each removal acts on the table left by the previous case: a repeat of an address already
    // removed, an empty text and text that is not an address change nothing.
    for (const Case& c : cases) {
        r.dos.RemoveText(c.selected);
        EXPECT_EQ(r.dos.BlockedList(), c.list) << c.selected;
    }
    EXPECT_FALSE(r.dos.IsBlocked(0x0A000009));
    // Removing blocked addresses leaves counting entries alone.
    EXPECT_EQ(r.StrikesOf("192.0.2.5"), 2);
}

TEST(DosListTest, RemovalNeedsMoreThanSixCharactersAndFreesOnlyTheFirstEntry) {
    DosRule r;
    r.dos.Restore("1.2.0.34 A000001 A000001");
    // "1.2.34" has six characters; RemoveText ignores any text of six or fewer before reading an
    // address.
    r.dos.RemoveText("1.2.34");  // six characters: nothing happens, though it is 1.2.0.34
    EXPECT_EQ(r.dos.At(0).strikes, 10);
    r.dos.RemoveText("1.2.0.34");
    EXPECT_EQ(r.dos.At(0).strikes, 0);
    EXPECT_EQ(r.dos.At(0).address, 0u);
    // Remove frees only the first entry with the address, in table order, so the duplicate in
    // entry 2 keeps blocking.
    r.dos.Remove(0x0A000001);
    EXPECT_EQ(r.dos.At(1).strikes, 0);
    EXPECT_EQ(r.dos.At(2).strikes, 10);
    // The second entry of the address still blocks it.
    EXPECT_TRUE(r.dos.IsBlocked(0x0A000001));
    // A free entry holds address zero, yet Remove(0) frees nothing and leaves the table as it was.
    r.dos.Remove(0);  // never frees a free entry
    EXPECT_EQ(r.dos.BlockedList(), std::vector<std::string>{"10.0.0.1"});
}

// ---------------------------------------------------------------------------------------------
// In a session

class DosInSessionTest : public ::testing::Test {
  protected:
    void Start(const std::string& opts = kDosOn,
               const std::string& startExtra = "DoSPolicyInform=admin@example.test\r\n",
               const std::string& smtpExtra = "") {
        // GATEWAY.INI holds the domain and the notice address; TAVELKIN.INI holds the [SMTP]
        // options and any extra key such as DoS=.
        h.folder.write("GATEWAY.INI", kStart + startExtra);
        h.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=" + opts + "\r\n" + smtpExtra);
        ASSERT_EQ(h.Start().outcome, StartupOutcome::Running);
    }
    // A session after EHLO helo and MAIL FROM sender.
    int Open(const std::string& peer = "192.0.2.5", const std::string& helo = "client.example",
             const std::string& sender = "sender@example.org") {
        const int slot = h.Connect(peer);
        // Both commands go in one feed, so strikes only start counting once MAIL FROM has been
        // accepted.
        h.Feed(slot, "EHLO " + helo + "\r\nMAIL FROM:<" + sender + ">\r\n");
        return slot;
    }
    // Strikes from a session of peer with that HELO name, each a refused relay.
    void Strikes(int count, const std::string& peer = "192.0.2.5",
                 const std::string& helo = "client.example") {
        // Each refused relay must return 550, so the count must stay at most 9 for this address; a
        // further strike would get 421 and end the session.
        const int slot = Open(peer, helo);
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(h.Feed(slot, kRelay), "550 Relaying denied\r\n") << i;
        h.Feed(slot, "QUIT\r\n");
    }
    // The entry of an address, or nullptr.
    const DosPolicy::Entry* EntryOf(const std::string& peer) {
        // The returned pointer points into the server's table, so it reflects later changes to
        // that entry.
        for (int i = 0; i < kDosEntries; ++i)
            if (dos().At(i).strikes != 0 && dos().At(i).address == InetAddr(peer))
                return &dos().At(i);
        return nullptr;
    }
    int StrikesOf(const std::string& peer) {
        const DosPolicy::Entry* e = EntryOf(peer);
        return e == nullptr ? 0 : e->strikes;
    }
    // The reply to a MAIL FROM in a new session.
    std::string MailFrom(const std::string& peer = "192.0.2.5",
                         const std::string& sender = "sender@example.org") {
        // Each call opens and quits a session of its own, so its reply shows the table's state at
        // that moment, unaffected by earlier sessions.
        const int slot = h.Connect(peer);
        h.Feed(slot, "EHLO client.example\r\n");
        const std::string reply = h.Feed(slot, "MAIL FROM:<" + sender + ">\r\n");
        h.Feed(slot, "QUIT\r\n");
        return reply;
    }
    DosPolicy& dos() { return h.server.dos; }

    EngineHarness h;
};

// Only 550 and 553 replies after MAIL FROM are strikes, and only with the DoS check on. Sessions
// from a trusted network, authenticated sessions and those marked no-filter or special-IP add
// none; discard does not exempt a session.
TEST(DosStrikeInSessionTest, StrikesCountOnlyAfterMailFromForSessionsThatAreNotExempt) {
    struct Case {
        std::string name;
        std::string opts;
        std::string peer;
        uint32_t flag;  // set on the session after MAIL FROM
        std::string sender;
        std::string lines;
        std::string replies;
        int strikes;
    };
    const std::string body = "Subject: x\r\n\r\n" + std::string(100, 'a') + "\r\n.\r\n";
    const std::vector<Case> cases = {
        {"550 relaying", kDosOn, "192.0.2.5", 0, "s@example.org", kRelay, "550 Relaying denied\r\n",
         1},
        {"553 invalid", kDosOn, "192.0.2.6", 0, "s@example.org", "RCPT TO:<bad>\r\n",
         "553 Invalid address\r\n", 1},
        {"both", kDosOn, "192.0.2.7", 0, "s@example.org", std::string(kRelay) + "RCPT TO:<>\r\n",
         "550 Relaying denied\r\n553 Invalid address\r\n", 2},
        {"option off", kDosOff, "192.0.2.8", 0, "s@example.org", kRelay, "550 Relaying denied\r\n",
         0},
        {"trusted network", kDosOn, "10.0.0.7", 0, "s@example.org", "RCPT TO:<bad>\r\n",
         "553 Invalid address\r\n", 0},
        {"authenticated", kDosOn, "192.0.2.9", FlagTrusted, "s@example.org", "RCPT TO:<bad>\r\n",
         "553 Invalid address\r\n", 0},
        {"no filter", kDosOn, "192.0.2.10", FlagNoFilter, "s@example.org", kRelay,
         "550 Relaying denied\r\n", 0},
        {"special IP", kDosOn, "192.0.2.11", FlagSpecialIp, "s@example.org", kRelay,
         "550 Relaying denied\r\n", 0},
        // Discarding is no exemption.
        {"discard", kDosOn, "192.0.2.12", FlagDiscard, "s@example.org", kRelay,
         "550 Relaying denied\r\n", 1},
        // The end of data returns to Ready before the reply: no strike, a counted error.
        {"550 after data", kDosOn, "192.0.2.13", 0, "",
         "RCPT TO:<user@example.test>\r\nDATA\r\n" + body,
         "250 OK\r\n354 OK End with <CRLF>.<CRLF>\r\n550 Missing sender\r\n", 0},
        // Deferrals are no strikes.
        {"451", kDosGrey, "192.0.2.14", 0, "s@example.org", "RCPT TO:<user@example.test>\r\n",
         "451 Try again later\r\n", 0},
    };
    for (const Case& c : cases) {
        // Each case on its own server: the options differ.
        EngineHarness e;
        // Each case writes only TAVELKIN.INI, so its options are the only difference between the
        // cases.
        e.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=" + c.opts + "\r\n");
        ASSERT_EQ(e.Start().outcome, StartupOutcome::Running) << c.name;
        const int slot = e.Connect(c.peer);
        e.Feed(slot, "EHLO client.example\r\nMAIL FROM:<" + c.sender + ">\r\n");
        // The flag is ORed in after MAIL FROM, so it governs only the replies to the lines fed
        // next.
        e.session(slot).SessionFlags |= c.flag;
        EXPECT_EQ(e.Feed(slot, c.lines), c.replies) << c.name;
        int strikes = 0;
        // There is no check on strikes: a free entry has address zero and never matches these
        // peers, and the last matching entry wins.
        for (int i = 0; i < kDosEntries; ++i)
            if (e.server.dos.At(i).address == InetAddr(c.peer))
                strikes = e.server.dos.At(i).strikes;
        EXPECT_EQ(strikes, c.strikes) << c.name;
        // Only the case where data ends with a 550 counts a session error; strikes themselves
        // never raise ErrorCount.
        EXPECT_EQ(e.session(slot).ErrorCount, c.name == "550 after data" ? 1 : 0) << c.name;
    }
}

TEST_F(DosInSessionTest, NinthStrikeBlocksTenthEndsTheSessionNextMailFromIsRefusedWithOneNotice) {
    Start();
    const int slot = Open();
    for (int i = 1; i <= 9; ++i) {
        EXPECT_EQ(h.Feed(slot, kRelay), "550 Relaying denied\r\n") << i;
        EXPECT_EQ(StrikesOf("192.0.2.5"), i);
    }
    // Nine strikes block the address but leave the session open with no error counted.
    EXPECT_TRUE(h.Open(slot));
    EXPECT_EQ(h.session(slot).ErrorCount, 0);
    // The tenth relay finds the address already blocked, so it gets 421 and the session is closed.
    EXPECT_EQ(h.Feed(slot, kRelay), "421 IP temporarily blocked\r\n");
    EXPECT_FALSE(h.Open(slot));
    EXPECT_EQ(StrikesOf("192.0.2.5"), 9);  // a strike against a blocked address adds nothing
    // The notice is not written at the block itself, only at the next MAIL FROM.
    EXPECT_EQ(h.SpoolNames(), std::vector<std::string>{});
    EXPECT_NE(h.ProtocolLog().find("421 IP temporarily blocked"), std::string::npos);

    // The next MAIL FROM, in any session: refused, counted, and the notice goes out once.
    const int next = h.Connect();
    h.Feed(next, "EHLO client.example\r\n");
    EXPECT_EQ(h.Feed(next, "MAIL FROM:<s@example.org>\r\n"), std::string(kBlocked) + "\r\n");
    EXPECT_EQ(h.server.stats.Get(kStatTooManyErrors), 1);
    // The first refusal raises the count from 9 to 10, which marks the notice as sent; later
    // refusals find 10 and write nothing more.
    EXPECT_EQ(StrikesOf("192.0.2.5"), 10);
    EXPECT_EQ(h.SpoolNames(), std::vector<std::string>{"S0000001.IN"});
    // Incoming mail for the router, which hears of it when the session closes.
    EXPECT_TRUE(h.server.run.InboundPending);
    h.Feed(next, "QUIT\r\n");
    // Each further refusal still raises the too-many-errors counter by one, while the spool keeps
    // its single notice.
    for (int attempt = 2; attempt <= 4; ++attempt) {
        EXPECT_EQ(MailFrom(), std::string(kBlocked) + "\r\n") << attempt;
        EXPECT_EQ(h.server.stats.Get(kStatTooManyErrors), attempt);
    }
    EXPECT_EQ(h.SpoolNames(), std::vector<std::string>{"S0000001.IN"});

    // Whatever the option and the client's standing: trusted or not, the test is made.
    h.server.smtp.OptionFlags &= ~static_cast<uint32_t>(OptDosCheck);
    EXPECT_EQ(MailFrom(), std::string(kBlocked) + "\r\n");
    // Other clients, also of the same network, are not affected.
    EXPECT_EQ(MailFrom("192.0.2.6"), "250 OK\r\n");
}

TEST_F(DosInSessionTest, BlockedRefusalReplacesAnEarlierMailFromReplyAndCountsAsASessionError) {
    Start();
    Strikes(9);
    const int slot = h.Connect();
    h.Feed(slot, "EHLO client.example\r\n");
    // An oversized SIZE would get its own reply; the block refusal is sent in its place.
    EXPECT_EQ(h.Feed(slot, "MAIL FROM:<a@example.org> SIZE=99999999\r\n"),
              std::string(kBlocked) + "\r\n");
    // The refused MAIL FROM leaves the session in Ready with one error counted, so the client can
    // try again.
    EXPECT_EQ(h.session(slot).State, SessionState::Ready);
    EXPECT_EQ(h.session(slot).ErrorCount, 1);
    EXPECT_EQ(StrikesOf("192.0.2.5"), 10);
}

TEST_F(DosInSessionTest, BlockedClientIsRefusedAtEveryMailFromUntilTheEntryEnds) {
    Start();
    Strikes(9);
    // A refusal at MAIL FROM does not renew the last event.
    h.clock.Set(2024, 3, 5, 14, 50, 0);
    EXPECT_EQ(MailFrom(), std::string(kBlocked) + "\r\n");
    EXPECT_EQ(EntryOf("192.0.2.5")->lastEvent, MakeLocalSeconds(2024, 3, 5, 14, 3, 7));
    // From 14:03 to 15:04 is 61 boundaries, so Expire frees the entry and MAIL FROM is accepted
    // again.
    h.clock.Set(2024, 3, 5, 15, 4, 0);
    dos().Expire();
    EXPECT_EQ(EntryOf("192.0.2.5"), nullptr);
    EXPECT_EQ(MailFrom(), "250 OK\r\n");
}

// ---------------------------------------------------------------------------------------------
// The notice

struct NoticeCase {
    std::string name;
    std::string gatewayExtra;
    // An empty string means that no spool file should be written.
    std::string file;  // the spool file expected, empty for none
    bool inbound;
};

// An address in the local domain, the server name (compared without regard to letter case) or a
// [Domains] entry with an empty value gets an .IN file and sets InboundPending. A [Domains] value
// of S, or any other domain, gets an .OUT file. Without an at sign, or with no address at all,
// nothing is written.
TEST(DosNoticeInSessionTest, NoticeGoesInOrOutByTheDomainOfItsAddress) {
    const std::vector<NoticeCase> cases = {
        {"local domain", "DoSPolicyInform=admin@example.test\r\n", "S0000001.IN", true},
        {"server name", "DoSPolicyInform=Admin@MX.example.test\r\n", "S0000001.IN", true},
        {"[Domains] entry", "DoSPolicyInform=a@side.example\r\n[Domains]\r\nside.example=\r\n",
         "S0000001.IN", true},
        {"[Domains] S entry", "DoSPolicyInform=a@side.example\r\n[Domains]\r\nside.example=S\r\n",
         "S0000001.OUT", false},
        {"foreign domain", "DoSPolicyInform=noc@isp.example\r\n", "S0000001.OUT", false},
        {"no at sign", "DoSPolicyInform=postmaster\r\n", "", false},
        {"missing", "", "", false},
    };
    for (const NoticeCase& c : cases) {
        EngineHarness e;
        e.folder.write("GATEWAY.INI", kStart + c.gatewayExtra);
        e.folder.write("TAVELKIN.INI", std::string("[SMTP]\r\nOpts=") + kDosOn + "\r\n");
        ASSERT_EQ(e.Start().outcome, StartupOutcome::Running) << c.name;
        const int slot = e.Connect();
        e.Feed(slot, "EHLO client.example\r\nMAIL FROM:<s@example.org>\r\n");
        // Nine strikes in the first session block the address; the notice is left for the refusal
        // in the next session.
        for (int i = 0; i < 9; ++i) e.Feed(slot, kRelay);
        e.Feed(slot, "QUIT\r\n");
        const int again = e.Connect();
        e.Feed(again, "EHLO client.example\r\n");
        EXPECT_EQ(e.Feed(again, "MAIL FROM:<s@example.org>\r\n"), std::string(kBlocked) + "\r\n")
            << c.name;
        const std::vector<std::string> expected =
            c.file.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.file};
        EXPECT_EQ(e.SpoolNames(), expected) << c.name;
        EXPECT_EQ(e.server.run.InboundPending, c.inbound) << c.name;
        // The block works either way; nothing is logged about the notice.
        EXPECT_EQ(e.ProtocolLog().find("DoS: "), std::string::npos) << c.name;
        EXPECT_EQ(e.server.dos.At(0).strikes, 10) << c.name;
    }
}

TEST_F(DosInSessionTest, NoticeTextByteForByte) {
    Start();
    // The stored HELO is mx.spammer.example, but the notice shows the HELO and sender of the
    // refused session with letter case kept.
    Strikes(9, "192.0.2.5", "mx.spammer.example");
    const int slot = h.Connect();
    h.Feed(slot, "EHLO Mail.Spammer.Example\r\n");
    EXPECT_EQ(h.Feed(slot, "MAIL FROM:<Bulk@Spammer.Example>\r\n"), std::string(kBlocked) + "\r\n");
    ASSERT_EQ(h.SpoolNames(), std::vector<std::string>{"S0000001.IN"});
    // The Date line is the clock's time, unchanged since Start; FROM drops the angle brackets.
    EXPECT_EQ(h.Spool("S0000001.IN"),
              "From: Postmaster@mx.example.test\r\n"
              "To: admin@example.test\r\n"
              "Subject: SMTP DoS policy activated for 192.0.2.5\r\n"
              "Date: Tue, 05 Mar 2024 14:03:07 -0000 (GMT)\r\n"
              "X-Mailer: Velmora-SMTP 1.60\r\n"
              "\r\n"
              "Apparent spam or virus attack\r\n"
              "IP:   192.0.2.5\r\n"
              "HELO: Mail.Spammer.Example\r\n"
              "FROM: Bulk@Spammer.Example\r\n");
}

TEST_F(DosInSessionTest, NoticeLeavesOutAnEmptyHeloAndAnEmptySender) {
    Start("112,5,-,", "DoSPolicyInform=noc@isp.example\r\n");
    // The zone and the clock are set before the strikes, so the Date line shows this zone's offset
    // and name.
    h.clock.SetZone(ZoneInfo{true, false, -60, -60, "(CET)", "(CEST)"});
    h.clock.Set(2024, 12, 31, 23, 59, 58);
    Strikes(9);
    const int slot = h.Connect();
    // A HELO without argument is refused but empties the name; the session stays greeted.
    h.Feed(slot, "EHLO client.example\r\nHELO\r\n");
    EXPECT_EQ(h.session(slot).HeloName, "");
    EXPECT_EQ(h.Feed(slot, "MAIL FROM:<>\r\n"), std::string(kBlocked) + "\r\n");
    ASSERT_EQ(h.SpoolNames(), std::vector<std::string>{"S0000001.OUT"});
    EXPECT_FALSE(h.server.run.InboundPending);
    // With an empty HELO name and an empty sender, the HELO and FROM lines are left out, and the
    // notice ends after the IP line.
    EXPECT_EQ(h.Spool("S0000001.OUT"),
              "From: Postmaster@mx.example.test\r\n"
              "To: noc@isp.example\r\n"
              "Subject: SMTP DoS policy activated for 192.0.2.5\r\n"
              "Date: Tue, 31 Dec 2024 23:59:58 +0100 (CET)\r\n"
              "X-Mailer: Velmora-SMTP 1.60\r\n"
              "\r\n"
              "Apparent spam or virus attack\r\n"
              "IP:   192.0.2.5\r\n");
}

TEST_F(DosInSessionTest, NoticeTakesTheNextFreeSpoolNumberAndReplacesAStaleTemporaryFile) {
    Start();
    // The existing S0000001.IN makes the notice take number 2, and the old file is left untouched.
    h.folder.write("SPOOL.DIR/S0000001.IN", "older");
    Strikes(9);
    const int slot = h.Connect();
    // The temporary name includes the slot number, so each session writes its own file before the
    // rename.
    const std::string temp = "VLSMTP" + std::to_string(slot) + ".$$$";
    h.folder.write("SPOOL.DIR/" + temp, std::string(5000, 's'));
    h.Feed(slot, "EHLO client.example\r\nMAIL FROM:<s@example.org>\r\n");
    // The temporary file was replaced and renamed: nothing of it is left.
    EXPECT_EQ(h.SpoolNames(), (std::vector<std::string>{"S0000001.IN", "S0000002.IN"}));
    EXPECT_EQ(h.folder.read("SPOOL.DIR/S0000001.IN"), "older");
    const std::string notice = h.Spool("S0000002.IN");
    // The From line is 6 + 26 + 2 = 34 bytes, so the notice starts afresh rather than after the
    // stale content.
    EXPECT_EQ(notice.substr(0, 34), "From: Postmaster@mx.example.test\r\n");
    // Eleven s's in a row could only come from the stale file, so finding none shows it was
    // replaced, not appended to.
    EXPECT_EQ(notice.find('s' + std::string(10, 's')), std::string::npos);
}

TEST_F(DosInSessionTest, NoticeThatCannotBeWrittenIsLoggedAndTheRefusalGoesOutAllTheSame) {
    Start();
    Strikes(9);
    // Without the spool folder the notice cannot be written, which exercises the failure path.
    std::filesystem::remove_all(h.folder.file("SPOOL.DIR"));
    const int slot = h.Connect();
    h.Feed(slot, "EHLO client.example\r\n");
    EXPECT_EQ(h.Feed(slot, "MAIL FROM:<s@example.org>\r\n"), std::string(kBlocked) + "\r\n");
    bool logged = false;
    // The failure is logged as a session line starting with "DoS: " and also appears in the
    // protocol log.
    for (const std::string& line : h.LogOf(slot)) logged = logged || line.rfind("DoS: ", 0) == 0;
    EXPECT_TRUE(logged);
    EXPECT_NE(h.ProtocolLog().find("DoS: "), std::string::npos);
    EXPECT_FALSE(h.server.run.InboundPending);
    // The notice counts as sent: no second attempt.
    EXPECT_EQ(StrikesOf("192.0.2.5"), 10);
    // Only the 421 closes a session; a refusal at MAIL FROM leaves it open.
    EXPECT_TRUE(h.Open(slot));
}

// ---------------------------------------------------------------------------------------------
// The server's table: refresh, state save, the window's removal

TEST_F(DosInSessionTest, SettingsRefreshRunsTheExpiry) {
    Start();
    Strikes(9);
    // At 14:50 only 47 boundaries have passed since 14:03:07, so the refresh keeps the entry; at
    // 15:04, 61 have passed and it is freed.
    h.clock.Set(2024, 3, 5, 14, 50, 0);
    h.server.RefreshSettings();
    EXPECT_EQ(StrikesOf("192.0.2.5"), 9);
    h.clock.Set(2024, 3, 5, 15, 4, 0);
    h.server.RefreshSettings();
    EXPECT_EQ(StrikesOf("192.0.2.5"), 0);
    EXPECT_EQ(MailFrom(), "250 OK\r\n");
}

TEST_F(DosInSessionTest, RestoredAddressIsRefusedAtOnceWithoutANoticeAndSavedAgain) {
    Start(kDosOn, "DoSPolicyInform=admin@example.test\r\n", "DoS=A000001\r\n");
    // 10.0.0.1 is in a trusted network: the block test is made all the same.
    EXPECT_EQ(MailFrom("10.0.0.1"), std::string(kBlocked) + "\r\n");
    EXPECT_EQ(h.server.stats.Get(kStatTooManyErrors), 1);
    EXPECT_EQ(h.SpoolNames(), std::vector<std::string>{});
    // A counting entry is not saved; a blocked one is, in table order.
    Strikes(3, "192.0.2.5");
    h.clock.Set(2024, 3, 5, 14, 30, 0);
    Strikes(9, "192.0.2.6");
    EXPECT_EQ(dos().KeyText(), "A000001 C0000206");
    h.server.SaveState(false);
    EXPECT_EQ(ReadSmtpKey(h.server.settings, "DoS"), "A000001 C0000206");
    // Restored entries last a block period from start-up (14:03:07).
    h.clock.Set(2024, 3, 5, 15, 4, 0);
    dos().Expire();
    EXPECT_EQ(MailFrom("10.0.0.1"), "250 OK\r\n");
    EXPECT_EQ(StrikesOf("192.0.2.5"), 0);
    h.server.SaveState(false);
    EXPECT_EQ(ReadSmtpKey(h.server.settings, "DoS"), "C0000206");
}

TEST_F(DosInSessionTest, NothingBlockedWritesAnEmptyKey) {
    Start(kDosOn, "", "DoS=A000001\r\n");
    // The restored entry is the only one, so removing it empties the table.
    dos().Remove(0x0A000001);
    EXPECT_EQ(dos().KeyText(), "");
    h.server.SaveState(false);
    // SaveState still writes the key line, with an empty value, rather than dropping it.
    EXPECT_NE(h.folder.read("TAVELKIN.INI").find("\nDoS="), std::string::npos);
    EXPECT_EQ(ReadSmtpKey(h.server.settings, "DoS"), "");
}

TEST_F(DosInSessionTest, RemovalFromTheWindowLetsTheClientSendAtOnce) {
    Start(kDosOn, "", "DoS=C0A80001 A000009\r\n");
    EXPECT_EQ(MailFrom("10.0.0.9"), std::string(kBlocked) + "\r\n");
    h.server.RemoveDosBlock("10.0.0.9");
    EXPECT_EQ(dos().BlockedList(), std::vector<std::string>{"192.168.0.1"});
    EXPECT_EQ(MailFrom("10.0.0.9"), "250 OK\r\n");
}

}  // namespace
}  // namespace velmora
