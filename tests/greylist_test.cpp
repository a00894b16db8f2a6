// Greylisting: the hash and the key, the table's verdicts, a full table, the hourly aging and
// the file SMTP.GRY on a greylist of its own; what a session sees at RCPT TO (the replies, the
// tarpit) and what the server does with the table (start-up, refresh, state save) on the harness.
#include "protect/greylist.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/ipv4.h"
#include "base/settings.h"
#include "server/server.h"
#include "state/smtp_keys.h"
#include "support/engine_harness.h"
#include "support/fake_clock.h"
#include "support/temp_folder.h"

namespace velmora {
namespace {

// Log level All (96) plus the greylisting verdicts (8) and the tarpit (512).
constexpr const char* kGreyOn = "104,5,-,";
constexpr const char* kGreyOff = "96,5,-,";
constexpr const char* kGreyTarpit = "616,5,-,";

// Four bytes of a key, least significant first, as SMTP.GRY stores it.
std::string KeyBytes(uint32_t key) {
    std::string bytes;
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((key >> (8 * b)) & 0xFF));
    return bytes;
}

// A greylist with what it reads: settings naming SMTP.GRY in a folder of its own, a clock at
// 14:03 (stamp 15), the option flags, and a count of the notices that its size changed.
struct GreyRule {
    explicit GreyRule(bool kestova = false) {
        settings.KestovaMode = kestova;
        settings.GreylistFile = folder.file("SMTP.GRY");
        clock.Set(2024, 3, 5, 14, 3, 7);
    }
    // The verdict on a recipient of one session, as RCPT TO asks it.
    GreyVerdict Check(const std::string& recipient,
                      const std::string& sender = "sender@example.org",
                      const std::string& peer = "192.0.2.5") {
        return grey.Check(sender, recipient, InetAddr(peer), lastGreyRcpt);
    }

    TempFolder folder;
    Settings settings;
    FakeClock clock;
    uint32_t flags = OptGreylist;
    int notices = 0;
    std::string lastGreyRcpt;  // the session's last deferred recipient
    Greylist grey{settings, clock, flags, [this] { ++notices; }};
};

// ---------------------------------------------------------------------------------------------
// The hash and the key

TEST(GreylistHashTest, TextHashXorsSixBitsAtFiveShifts) {
    struct Case {
        std::string text;
        uint32_t hash;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"A", 1},                // 65 AND 63
        {"a", 33},               // 97 AND 63: letter case changes the hash
        {"AB", 129},             // 1 XOR 2 * 64
        {"\xC4", 4},             // Ä: 196 AND 63
        {"\xE4", 36},            // ä: 228 AND 63
        {"?????", 0x3FFFFFFF},   // 63 at the shifts 0, 6, 12, 18 and 24: no product beyond 31 bits
        {"??????", 0x3FFFFFC0},  // the sixth character has the multiplier 1 again
        {"AAAAAA", 0x1041040},
        {"USER@EXAMPLE.TEST", 355378831},
        {"SENDER@EXAMPLE.ORGUSER@EXAMPLE.TEST", 811160361},
        {"SENDER@EXAMPLE.ORGuser@example.test", 811162409},
        {"user@example.test", 363767439},
    };
    for (const Case& c : cases) EXPECT_EQ(Greylist::TextHash(c.text), c.hash) << c.text;
}

TEST(GreylistHashTest, KeyIsTheUpperCaseSenderThenTheRecipientAsGivenXorTheClientNetwork) {
    const uint32_t net = 0xC0000200;  // 192.0.2.0
    const uint32_t key = 811162409u ^ net;
    struct Case {
        std::string sender;
        std::string recipient;
        std::string peer;
        uint32_t key;
    };
    const std::vector<Case> cases = {
        {"sender@example.org", "user@example.test", "192.0.2.5", key},
        // Any address of the same /24 network, any letter case of the sender: the same key.
        {"sender@example.org", "user@example.test", "192.0.2.250", key},
        {"SENDER@Example.Org", "user@example.test", "192.0.2.0", key},
        // The recipient keeps its letter case.
        {"sender@example.org", "USER@EXAMPLE.TEST", "192.0.2.5", 811160361u ^ net},
        // The sender and the recipient are one text; only the sender's part is upper-cased.
        {"sender@example.orguser@", "example.test", "192.0.2.5", 282678025u ^ net},
        {"sender@example.org", "user@example.test", "192.0.3.5", 811162409u ^ 0xC0000300u},
        // A null sender: recipient and network alone.
        {"", "user@example.test", "192.0.2.5", 363767439u ^ net},
        {"", "USER@EXAMPLE.TEST", "192.0.2.5", 355378831u ^ net},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Greylist::Key(c.sender, c.recipient, InetAddr(c.peer)), c.key)
            << c.sender << " " << c.recipient << " " << c.peer;
}

// ---------------------------------------------------------------------------------------------
// The table's verdicts

TEST(GreylistVerdictTest, FirstMeetingDefersAndStoresAPendingEntryTheNextConfirmsIt) {
    GreyRule r;
    const uint32_t key =
        Greylist::Key("sender@example.org", "user@example.test", InetAddr("192.0.2.5"));
    EXPECT_EQ(r.Check("user@example.test"), GreyDefer);
    EXPECT_EQ(r.lastGreyRcpt, "user@example.test");
    ASSERT_EQ(r.grey.Count(), 1);
    EXPECT_EQ(r.notices, 1);
    EXPECT_EQ(r.grey.KeyAt(0), key);
    EXPECT_EQ(r.grey.StampAt(0), 15);  // stored during the hour 14
    // Another session from the same network: found, confirmed, no new entry.
    r.lastGreyRcpt.clear();
    EXPECT_EQ(r.Check("user@example.test", "sender@example.org", "192.0.2.6"), GreyPass);
    EXPECT_EQ(r.grey.StampAt(0), 0);
    EXPECT_EQ(r.grey.Count(), 1);
    EXPECT_EQ(r.notices, 1);
}

TEST(GreylistVerdictTest, TheLastDeferredRecipientAgainIsARepeatWithoutTheTable) {
    struct Case {
        const char* name;
        uint32_t flags;
        GreyVerdict first, again;
    };
    const std::vector<Case> cases = {
        {"on", OptGreylist, GreyDefer, GreyRepeat},
        // Switched off the table still learns, and the repeat is a pass.
        {"off", 0, GreyPass, GreyPass},
    };
    for (const Case& c : cases) {
        GreyRule r;
        r.flags = c.flags;
        EXPECT_EQ(r.Check("user@example.test"), c.first) << c.name;
        EXPECT_EQ(r.lastGreyRcpt, "user@example.test") << c.name;
        EXPECT_EQ(r.Check("user@example.test"), c.again) << c.name;
        // Not consulted: the entry stays pending.
        ASSERT_EQ(r.grey.Count(), 1) << c.name;
        EXPECT_EQ(r.grey.StampAt(0), 15) << c.name;
        // The comparison is exact: another spelling is a combination of its own.
        EXPECT_EQ(r.Check("User@example.test"), c.first) << c.name;
        EXPECT_EQ(r.lastGreyRcpt, "User@example.test") << c.name;
        EXPECT_EQ(r.grey.Count(), 2) << c.name;
    }
}

TEST(GreylistVerdictTest, EarlierRecipientPassesAfterAnotherWasDeferredInBetween) {
    GreyRule r;
    EXPECT_EQ(r.Check("alpha@example.test"), GreyDefer);
    EXPECT_EQ(r.Check("bravo@example.test"), GreyDefer);
    // alpha is no longer the last deferred recipient: found in the table and confirmed.
    EXPECT_EQ(r.Check("alpha@example.test"), GreyPass);
    EXPECT_EQ(r.lastGreyRcpt, "bravo@example.test");
    EXPECT_EQ(r.grey.StampAt(0), 0);
    EXPECT_EQ(r.grey.StampAt(1), 15);
}

TEST(GreylistVerdictTest, SwitchedOnTheCombinationsSeenWhileOffPass) {
    GreyRule r;
    r.flags = 0;
    EXPECT_EQ(r.Check("user@example.test"), GreyPass);
    r.flags = OptGreylist;
    r.lastGreyRcpt.clear();
    EXPECT_EQ(r.Check("user@example.test"), GreyPass);
    EXPECT_EQ(r.grey.StampAt(0), 0);
    EXPECT_EQ(r.Check("new@example.test"), GreyDefer);
}

TEST(GreylistVerdictTest, ClearEmptiesTheTableAtOnce) {
    GreyRule r;
    r.Check("user@example.test");
    r.Check("more@example.test");
    ASSERT_EQ(r.grey.Count(), 2);
    const int before = r.notices;
    r.grey.Clear();
    EXPECT_EQ(r.grey.Count(), 0);
    EXPECT_EQ(r.notices, before + 1);
    r.lastGreyRcpt.clear();
    EXPECT_EQ(r.Check("user@example.test"), GreyDefer);
}

// ---------------------------------------------------------------------------------------------
// A full table

TEST(GreylistFullTableTest, ReplacesTheFirstConfirmedEntryBelowTheStart) {
    struct Case {
        const char* name;
        uint64_t tick;
        std::vector<int> confirmed;  // entries confirmed before the new combination comes
        int replaced;
    };
    const std::vector<Case> cases = {
        {"confirmed five below the start", 100, {95, 40}, 95},
        {"the start itself confirmed", 100, {100, 95}, 100},
        {"tick above 31 bits", 0x80000000ull + 100, {95}, 95},
        {"start taken modulo M - 1", 4999 + 7, {7}, 7},
        {"wraps from 0 to M - 1", 3, {4998}, 4998},
        {"none within 1000 steps: the 1000th below", 100, {}, 4100},
        {"confirmed 1001 steps below is too far", 1500, {499}, 500},
    };
    const uint32_t peer = InetAddr("192.0.2.5");
    auto recipient = [](int i) { return "r" + std::to_string(i) + "@example.test"; };
    std::string file;
    for (int i = 0; i < kGreyEntries; ++i)
        file += KeyBytes(Greylist::Key("s@example.org", recipient(i), peer));
    for (const Case& c : cases) {
        GreyRule r;
        r.folder.write("SMTP.GRY", file);
        r.grey.Load();
        ASSERT_EQ(r.grey.Count(), kGreyEntries) << c.name;

        for (int index : c.confirmed)
            EXPECT_EQ(r.Check(recipient(index), "s@example.org"), GreyPass) << c.name;
        r.clock.SetTick(c.tick);
        EXPECT_EQ(r.Check("new@example.test", "s@example.org"), GreyDefer) << c.name;
        EXPECT_EQ(r.grey.Count(), kGreyEntries) << c.name;
        EXPECT_EQ(r.grey.KeyAt(c.replaced),
                  Greylist::Key("s@example.org", "new@example.test", peer))
            << c.name;
        EXPECT_EQ(r.grey.StampAt(c.replaced), 15) << c.name;
    }
}

TEST(GreylistFullTableTest, SecondEditionHolds50000Entries) {
    GreyRule r(true);
    std::string file;
    for (uint32_t i = 1; i <= 50001; ++i) file += KeyBytes(i);
    r.folder.write("SMTP.GRY", file);
    r.grey.Load();
    EXPECT_EQ(r.grey.Capacity(), kGreyEntriesKestova);
    EXPECT_EQ(r.grey.Count(), kGreyEntriesKestova);
    EXPECT_EQ(r.grey.KeyAt(49999), 50000u);
}

// ---------------------------------------------------------------------------------------------
// Hourly aging

TEST(GreylistAgeTest, PendingEntriesGoAt12HoursAroundTheClockConfirmedOnesStay) {
    struct Case {
        int storedHour;
        int agedHour;  // the same day when later, else the next day
        bool kept;
    };
    const std::vector<Case> cases = {
        {9, 20, true},   // stored 09:30, still known at 20:59
        {9, 21, false},  // gone at the purge in the hour from 21:00
        {20, 7, true},   // across midnight: 11 hours
        {20, 8, false},  // 12 hours
        {23, 0, true},
        {23, 10, true},
        {23, 11, false},
        {0, 11, true},
        {0, 12, false},
        // Only the hour of day is stored: the same hour a day later is age 0, the hour before
        // it is 23 hours back.
        {14, 14, true},
        {14, 13, false},
    };
    const uint32_t peer = InetAddr("192.0.2.5");
    for (const Case& c : cases) {
        GreyRule r;
        r.clock.Set(2024, 3, 5, c.storedHour, 30, 0);
        r.Check("a@example.test");  // pending
        r.Check("b@example.test");  // pending, then confirmed
        r.Check("c@example.test");  // pending
        r.Check("b@example.test");  // the last deferred is c: found, confirmed
        ASSERT_EQ(r.grey.Count(), 3);
        ASSERT_EQ(r.grey.StampAt(1), 0);
        const int day = c.agedHour > c.storedHour ? 5 : 6;
        r.clock.Set(2024, 3, day, c.agedHour, 59, 59);
        const int before = r.notices;
        r.grey.Age();
        const std::string label =
            std::to_string(c.storedHour) + " -> " + std::to_string(c.agedHour);
        EXPECT_EQ(r.notices, before + 1) << label;
        if (c.kept) {
            ASSERT_EQ(r.grey.Count(), 3) << label;
            EXPECT_EQ(r.grey.KeyAt(0), Greylist::Key("sender@example.org", "a@example.test", peer));
            EXPECT_EQ(r.grey.StampAt(0), c.storedHour + 1) << label;
        } else {
            // The confirmed entry moved down to the front; the pending ones are gone.
            ASSERT_EQ(r.grey.Count(), 1) << label;
            EXPECT_EQ(r.grey.KeyAt(0), Greylist::Key("sender@example.org", "b@example.test", peer))
                << label;
            EXPECT_EQ(r.grey.StampAt(0), 0) << label;
        }
    }
}

TEST(GreylistAgeTest, CompactionKeepsTheOrderOfTheKeptEntries) {
    GreyRule r;
    // Hours 1, 5, 9, 13 of the day: at 17:xx (mark 18) the ages are 16, 12, 8, 4.
    for (int hour : {1, 5, 9, 13}) {
        r.clock.Set(2024, 3, 5, hour, 0, 0);
        r.Check("h" + std::to_string(hour) + "@example.test");
    }
    r.clock.Set(2024, 3, 5, 17, 0, 0);
    r.grey.Age();
    ASSERT_EQ(r.grey.Count(), 2);
    EXPECT_EQ(r.grey.StampAt(0), 10);
    EXPECT_EQ(r.grey.StampAt(1), 14);
}

TEST(GreylistAgeTest, ConfirmedEntriesSurviveTwoDaysOfPurges) {
    GreyRule r;
    r.Check("kept@example.test");
    r.Check("other@example.test");
    r.Check("kept@example.test");
    for (int hour = 0; hour < 48; ++hour) {
        r.clock.Advance(3600);
        r.grey.Age();
    }
    ASSERT_EQ(r.grey.Count(), 1);
    EXPECT_EQ(r.grey.StampAt(0), 0);
}

// ---------------------------------------------------------------------------------------------
// SMTP.GRY

TEST(GreylistFileTest, LoadingGivesPendingEntriesAndSavingWritesTheKeysBack) {
    struct Case {
        std::string name;
        std::string bytes;
        int count;
    };
    std::string forty;
    for (uint32_t i = 0; i < 10; ++i) forty += KeyBytes(0x01020304u * (i + 1));
    const std::vector<Case> cases = {
        {"40 bytes", forty, 10},
        {"empty file", "", 0},
        {"one key", KeyBytes(0xC0A80001u), 1},
        {"zero key", KeyBytes(0), 1},
        // A short last key: its missing bytes count as 0.
        {"41 bytes", forty + "\x7F", 11},
    };
    for (const Case& c : cases) {
        GreyRule r;
        r.clock.Set(2024, 3, 5, 9, 30, 0);
        r.folder.write("SMTP.GRY", c.bytes);
        r.grey.Load();
        ASSERT_EQ(r.grey.Count(), c.count) << c.name;
        for (int i = 0; i < c.count; ++i) {
            uint32_t key = 0;
            for (size_t b = 0; b < 4 && 4 * i + b < c.bytes.size(); ++b)
                key |= static_cast<uint32_t>(static_cast<unsigned char>(c.bytes[4 * i + b]))
                       << (8 * b);
            EXPECT_EQ(r.grey.KeyAt(i), key) << c.name << " " << i;
            EXPECT_EQ(r.grey.StampAt(i), 10) << c.name << " " << i;
        }
        std::filesystem::remove(r.folder.file("SMTP.GRY"));
        EXPECT_TRUE(r.grey.Save()) << c.name;
        std::string expected = c.bytes;
        expected.resize(static_cast<size_t>(c.count) * 4, '\0');
        EXPECT_EQ(r.folder.read("SMTP.GRY"), expected) << c.name;
    }
}

TEST(GreylistFileTest, AnUnreadableFileIsAnErrorNamingIt) {
    GreyRule r;
    std::filesystem::create_directories(r.folder.file("SMTP.GRY"));
    try {
        r.grey.Load();
        ADD_FAILURE() << "an unreadable file loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(r.folder.file("SMTP.GRY")), std::string::npos)
            << e.what();
    }
}

TEST(GreylistFileTest, MissingFileGivesAnEmptyTableAndAnEmptyTableWritesZeroBytes) {
    GreyRule r;
    r.grey.Load();
    EXPECT_EQ(r.grey.Count(), 0);
    EXPECT_EQ(r.grey.Capacity(), kGreyEntries);
    EXPECT_TRUE(r.grey.Save());
    ASSERT_TRUE(std::filesystem::exists(r.folder.file("SMTP.GRY")));
    EXPECT_EQ(std::filesystem::file_size(r.folder.file("SMTP.GRY")), 0u);
}

TEST(GreylistFileTest, ReloadedTableLetsEveryCombinationPassAtItsFirstRetry) {
    GreyRule first;
    EXPECT_EQ(first.Check("user@example.test"), GreyDefer);
    ASSERT_TRUE(first.grey.Save());
    const std::string saved = first.folder.read("SMTP.GRY");
    ASSERT_EQ(saved.size(), 4u);

    GreyRule second;
    second.folder.write("SMTP.GRY", saved);
    second.grey.Load();
    EXPECT_EQ(second.grey.StampAt(0), 15);
    EXPECT_EQ(second.Check("user@example.test"), GreyPass);
    EXPECT_EQ(second.grey.StampAt(0), 0);
}

// ---------------------------------------------------------------------------------------------
// What a session sees at RCPT TO

class GreylistAtRcptTest : public ::testing::Test {
  protected:
    void Start(const std::string& opts = kGreyOn) {
        h.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=" + opts + "\r\n");
        ASSERT_EQ(h.Start().outcome, StartupOutcome::Running);
    }
    // One RCPT TO in a new session; the reply without its CR LF.
    std::string Deliver(const std::string& sender, const std::string& recipient,
                        const std::string& peer) {
        const int slot = h.OpenTransaction(sender, peer);
        std::string reply = h.Feed(slot, "RCPT TO:<" + recipient + ">\r\n");
        if (h.Open(slot)) h.Feed(slot, "QUIT\r\n");
        if (reply.size() >= 2) reply.resize(reply.size() - 2);
        return reply;
    }
    Greylist& grey() { return h.server.greylist; }

    EngineHarness h;
};

TEST_F(GreylistAtRcptTest, NewCombinationsAreDeferredOnceAndPassInAnyLaterSession) {
    struct Case {
        std::string sender;
        std::string recipient;
        std::string peer;
        std::string reply;
        int count;  // GreyCount afterwards
    };
    const std::vector<Case> cases = {
        {"sender@example.org", "user@example.test", "192.0.2.5", "451 Try again later", 1},
        // The same /24 network from another address: accepted, no minimum delay.
        {"sender@example.org", "user@example.test", "192.0.2.77", "250 OK", 1},
        {"Sender@Example.ORG", "user@example.test", "192.0.2.5", "250 OK", 1},
        // The recipient as the client spelt it: other letters, another combination.
        {"sender@example.org", "USER@example.test", "192.0.2.5", "451 Try again later", 2},
        // Another network, another recipient, another sender: new combinations.
        {"sender@example.org", "user@example.test", "198.51.100.7", "451 Try again later", 3},
        {"sender@example.org", "other@example.test", "192.0.2.5", "451 Try again later", 4},
        {"else@example.org", "user@example.test", "192.0.2.5", "451 Try again later", 5},
        {"", "user@example.test", "192.0.2.5", "451 Try again later", 6},
        {"", "user@example.test", "192.0.2.99", "250 OK", 6},
        // Postmaster is completed with the server name before the key is taken.
        {"sender@example.org", "postmaster", "192.0.2.5", "451 Try again later", 7},
        {"sender@example.org", "postmaster@mx.example.test", "192.0.2.5", "250 OK", 7},
        {"sender@example.org", "Postmaster", "192.0.2.5", "451 Try again later", 8},
        {"sender@example.org", "Postmaster@mx.example.test", "192.0.2.5", "250 OK", 8},
    };
    Start();
    int deferred = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(Deliver(c.sender, c.recipient, c.peer), c.reply)
            << c.sender << " " << c.recipient << " " << c.peer;
        EXPECT_EQ(grey().Count(), c.count) << c.sender << " " << c.recipient << " " << c.peer;
        if (c.reply[0] == '4') ++deferred;
    }
    EXPECT_EQ(h.server.stats.Get(kStatGreylisted), deferred);
    EXPECT_EQ(h.server.log.RrdCounters[kRrdGreylisted], deferred);
    EXPECT_EQ(h.server.StatusLabel, "Grey: 8");
}

TEST_F(GreylistAtRcptTest, SameRecipientAgainInTheSessionEndsItWith421) {
    Start();
    const int slot = h.OpenTransaction();
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<user@example.test>\r\n"), "451 Try again later\r\n");
    EXPECT_EQ(h.session(slot).LastGreyRcpt, "user@example.test");
    EXPECT_EQ(h.session(slot).State, SessionState::InTransaction);
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<user@example.test>\r\n"), "421 Try again later\r\n");
    EXPECT_FALSE(h.Open(slot));
    // Only the first was a deferral; the table was not consulted again.
    EXPECT_EQ(h.server.stats.Get(kStatGreylisted), 1);
    EXPECT_EQ(grey().Count(), 1);
    EXPECT_EQ(grey().StampAt(0), 15);
    // Another spelling deferred in between: the earlier one passes in the same session.
    const int again = h.OpenTransaction();
    EXPECT_EQ(h.Feed(again, "RCPT TO:<xavier@example.test>\r\n"), "451 Try again later\r\n");
    EXPECT_EQ(h.Feed(again, "RCPT TO:<Xavier@example.test>\r\n"), "451 Try again later\r\n");
    EXPECT_EQ(h.Feed(again, "RCPT TO:<xavier@example.test>\r\n"), "250 OK\r\n");
    EXPECT_EQ(h.session(again).tx.Recipients, "xavier@example.test");
    // A slot prepared for a new connection forgets the recipient.
    h.Feed(again, "QUIT\r\n");
    const int next = h.Connect();
    EXPECT_EQ(h.session(next).LastGreyRcpt, "");
}

TEST_F(GreylistAtRcptTest, ExemptSessionsAndRefusedRecipientsLeaveTheTableAlone) {
    struct Case {
        std::string peer;
        uint32_t flag;  // set on the session after MAIL FROM
        std::string recipient;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"10.0.0.7", 0, "user@example.test", "250 OK"},             // trusted network
        {"192.0.2.5", FlagTrusted, "user@example.test", "250 OK"},  // authenticated
        {"192.0.2.5", FlagNoFilter, "user@example.test", "250 OK"},
        {"192.0.2.5", FlagDiscard, "user@example.test", "250 OK"},
        {"192.0.2.5", FlagSpecialIp, "user@example.test", "250 OK"},
        {"192.0.2.5", 0, "x@foreign.example", "550 Relaying denied"},
        {"192.0.2.5", 0, "bad", "553 Invalid address"},
    };
    Start();
    for (const Case& c : cases) {
        const int slot = h.OpenTransaction("sender@example.org", c.peer);
        h.session(slot).SessionFlags |= c.flag;
        EXPECT_EQ(h.Feed(slot, "RCPT TO:<" + c.recipient + ">\r\n"), c.reply + "\r\n")
            << c.peer << " " << c.flag << " " << c.recipient;
        EXPECT_EQ(h.session(slot).LastGreyRcpt, "");
        h.Feed(slot, "QUIT\r\n");
    }
    EXPECT_EQ(grey().Count(), 0);
    EXPECT_EQ(h.server.stats.Get(kStatGreylisted), 0);
}

TEST_F(GreylistAtRcptTest, SwitchedOffNothingIsDeferredOrCountedButTheTableLearns) {
    Start(kGreyOff);
    const int slot = h.OpenTransaction();
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<user@example.test>\r\n"), "250 OK\r\n");
    EXPECT_EQ(h.session(slot).LastGreyRcpt, "user@example.test");
    EXPECT_EQ(grey().Count(), 1);
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<user@example.test>\r\n"), "250 OK\r\n");
    EXPECT_TRUE(h.Open(slot));
    EXPECT_EQ(h.server.stats.Get(kStatGreylisted), 0);
    EXPECT_EQ(h.server.log.RrdCounters[kRrdGreylisted], 0);
    h.Feed(slot, "QUIT\r\n");

    // The window switches it on: the next new combination is deferred.
    h.server.smtp.OptionFlags |= OptGreylist;
    EXPECT_EQ(Deliver("sender@example.org", "user@example.test", "192.0.2.5"), "250 OK");
    EXPECT_EQ(Deliver("sender@example.org", "new@example.test", "192.0.2.5"),
              "451 Try again later");
}

TEST_F(GreylistAtRcptTest, TarpitHoldsTheDeferralFor15SecondsThenSendsIt) {
    Start(kGreyTarpit);
    const int slot = h.OpenTransaction();
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<user@example.test>\r\n"), "");
    const Session& s = h.session(slot);
    EXPECT_EQ(s.State, SessionState::TarpitWait);
    EXPECT_EQ(h.sockets.connections[slot].idleMs, 15000);
    EXPECT_EQ(h.server.stats.Get(kStatGreylisted), 1);
    EXPECT_EQ(h.server.log.RrdCounters[kRrdGreylisted], 1);
    EXPECT_EQ(grey().Count(), 1);
    EXPECT_EQ(s.LastGreyRcpt, "user@example.test");
    EXPECT_EQ(s.tx.Recipients, "");

    const size_t before = h.sockets.connections[slot].sent.size();
    h.server.OnIdleTimeout(slot);
    EXPECT_EQ(h.sockets.connections[slot].sent.substr(before), "451 Try again later\r\n");
    EXPECT_EQ(s.State, SessionState::InTransaction);
    EXPECT_EQ(h.sockets.connections[slot].idleMs, 30000);
    EXPECT_TRUE(h.Open(slot));
    EXPECT_NE(h.ProtocolLog().find("451 Try again later"), std::string::npos);
    // The same recipient once more in this session ends it.
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<user@example.test>\r\n"), "421 Try again later\r\n");
    EXPECT_FALSE(h.Open(slot));
}

TEST_F(GreylistAtRcptTest, TarpitSessionTakesOtherRecipientsAfterTheHeldReply) {
    Start(kGreyTarpit);
    // A combination known from before.
    const int first = h.OpenTransaction();
    h.Feed(first, "RCPT TO:<known@example.test>\r\n");
    h.server.OnIdleTimeout(first);
    h.Feed(first, "QUIT\r\n");

    const int slot = h.OpenTransaction();
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<new@example.test>\r\n"), "");
    h.server.OnIdleTimeout(slot);
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<known@example.test>\r\n"), "250 OK\r\n");
    EXPECT_EQ(h.session(slot).tx.Recipients, "known@example.test");
    EXPECT_EQ(h.server.stats.Get(kStatGreylisted), 2);
}

// ---------------------------------------------------------------------------------------------
// The server's table: start-up, the window's clearing, the hourly refresh, the state save

TEST(GreylistInServerTest, StartUpLoadsSMTPGRYAndShowsItsCount) {
    struct Case {
        std::string bytes;
        std::string label;
    };
    const std::vector<Case> cases = {
        {KeyBytes(1) + KeyBytes(2) + KeyBytes(3), "Grey: 3"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EngineHarness h;
        h.folder.write("SMTP.GRY", c.bytes);
        h.folder.write("TAVELKIN.INI", std::string("[SMTP]\r\nOpts=") + kGreyOn + "\r\n");
        ASSERT_EQ(h.Start().outcome, StartupOutcome::Running);
        EXPECT_EQ(h.server.greylist.Count(), static_cast<int>(c.bytes.size() / 4));
        EXPECT_EQ(h.server.StatusLabel, c.label);
    }
}

TEST(GreylistInServerTest, AnUnreadableGreylistFileEndsStartUp) {
    EngineHarness h;
    std::filesystem::create_directories(h.folder.file("SMTP.GRY"));
    const StartupResult result = h.Start();
    EXPECT_EQ(result.outcome, StartupOutcome::Failed);
    EXPECT_NE(result.message.find("SMTP.GRY"), std::string::npos) << result.message;
}

TEST(GreylistInServerTest, ClearingFromTheWindowEmptiesTheTableAndTheLabel) {
    EngineHarness h;
    h.folder.write("SMTP.GRY", KeyBytes(1) + KeyBytes(2));
    ASSERT_EQ(h.Start().outcome, StartupOutcome::Running);
    EXPECT_EQ(h.server.StatusLabel, "Grey: 2");
    h.server.ClearGreylist();
    EXPECT_EQ(h.server.greylist.Count(), 0);
    EXPECT_EQ(h.server.StatusLabel, "");
}

TEST(GreylistInServerTest, SettingsRefreshAgesOnTheHourMarkAcrossMidnight) {
    EngineHarness h;
    h.folder.write("TAVELKIN.INI", std::string("[SMTP]\r\nOpts=") + kGreyOn + "\r\n");
    h.clock.Set(2024, 3, 5, 20, 10, 0);
    ASSERT_EQ(h.Start().outcome, StartupOutcome::Running);
    Greylist& grey = h.server.greylist;
    std::string last;
    EXPECT_EQ(grey.Check("sender@example.org", "late@example.test", InetAddr("192.0.2.5"), last),
              GreyDefer);
    EXPECT_EQ(grey.StampAt(0), 21);
    struct Step {
        int day, hour, minute;
        int count;
    };
    const std::vector<Step> steps = {
        {5, 23, 59, 1},
        {6, 0, 0, 1},
        {6, 7, 59, 1},
        {6, 8, 0, 0},
    };
    for (const Step& step : steps) {
        h.clock.Set(2024, 3, step.day, step.hour, step.minute, 30);
        h.server.RefreshSettings();
        EXPECT_EQ(grey.Count(), step.count) << step.day << " " << step.hour << ":" << step.minute;
    }
    EXPECT_EQ(h.server.settings.HourMark, 9);
}

TEST(GreylistInServerTest, StateSaveReplacesTheFileWithTheCurrentTable) {
    EngineHarness h;
    h.folder.write("TAVELKIN.INI", std::string("[SMTP]\r\nOpts=") + kGreyOn + "\r\n");
    h.folder.write("SMTP.GRY", KeyBytes(1) + KeyBytes(2) + KeyBytes(3));
    ASSERT_EQ(h.Start().outcome, StartupOutcome::Running);
    const int slot = h.OpenTransaction();
    h.Feed(slot, "RCPT TO:<user@example.test>\r\n");
    const uint32_t key =
        Greylist::Key("sender@example.org", "user@example.test", InetAddr("192.0.2.5"));
    h.server.SaveState(false);
    EXPECT_EQ(h.folder.read("SMTP.GRY"), KeyBytes(1) + KeyBytes(2) + KeyBytes(3) + KeyBytes(key));
    EXPECT_FALSE(std::filesystem::exists(h.folder.file("SMTP.GRY.new")));
    h.server.greylist.Clear();
    h.server.SaveState(true);
    EXPECT_EQ(h.folder.read("SMTP.GRY"), "");
}

TEST(GreylistInServerTest, UnloadSavesTheTable) {
    EngineHarness h;
    h.folder.write("TAVELKIN.INI", std::string("[SMTP]\r\nOpts=") + kGreyOn + "\r\n");
    ASSERT_EQ(h.Start().outcome, StartupOutcome::Running);
    const int slot = h.OpenTransaction();
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<user@example.test>\r\n"), "451 Try again later\r\n");
    h.server.Unload();
    EXPECT_EQ(
        h.folder.read("SMTP.GRY"),
        KeyBytes(Greylist::Key("sender@example.org", "user@example.test", InetAddr("192.0.2.5"))));
}

}  // namespace
}  // namespace velmora
