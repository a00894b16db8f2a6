// The DNS block list check: query names, the result cache with its ages and replacement, the
// spacing of real queries, clearing, and the cache file SMTP.RBL.
#include "protect/dnsbl_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/ipv4.h"
#include "server/server.h"
#include "support/engine_harness.h"

namespace velmora {
namespace {

constexpr int64_t kDay = 86400;

// Answers at once, 127.0.0.2 for the names it was given and NXDOMAIN for the others, and
// records every name it was asked.
class FakeResolver : public Resolver {
  public:
    std::set<std::string> listed;
    std::vector<std::string> asked;
    void Lookup(const std::string& hostName, Done done) override {
        asked.push_back(hostName);
        if (listed.count(hostName) != 0) {
            done(DnsAnswer{DnsAnswer::Kind::Addresses, {0x7F000002}});
        } else {
            done(DnsAnswer{DnsAnswer::Kind::NoSuchName, {}});
        }
    }
    void Cancel() override {}
};

// The verdict of a check whose answer comes at once.
bool CheckNow(DnsblCache& cache, int slot) {
    const DnsblVerdict verdict = cache.Check(slot, [](bool) { ADD_FAILURE() << "answered later"; });
    EXPECT_NE(verdict, DnsblVerdict::Pending);
    return verdict == DnsblVerdict::Listed;
}

void SetModified(const std::string& path, int64_t localSeconds) {
    // The fake clock's zone has bias 0: local time is UTC.
    std::filesystem::last_write_time(
        path, std::chrono::file_clock::from_sys(
                  std::chrono::sys_seconds(std::chrono::seconds(localSeconds))));
}

class DnsblCacheTest : public ::testing::Test {
  protected:
    // Starts the server with this zone (and option word), the fake resolver and one session.
    void Start(const std::string& zone, const std::string& switches = "", int opts = 0) {
        h.folder.write("TAVELKIN.INI",
                       "[SMTP]\r\nRBL=" + zone + "\r\nOpts=" + std::to_string(opts) + ",5,-,\r\n");
        ASSERT_EQ(h.Start(switches).outcome, StartupOutcome::Running);
        h.server.UseResolver(&dns);
        slot = h.Connect("192.0.2.5");
        ASSERT_GT(slot, 0);
    }
    // The verdict for a client at this address.
    bool CheckFrom(const std::string& peer) {
        h.session(slot).PeerIp = InetAddr(peer);
        return CheckNow(h.server.dnsbl, slot);
    }
    const RblEntry& Entry(size_t i) { return h.server.dnsbl.Entries().at(i); }
    int Stat(int index) { return h.server.stats.Get(index); }
    // A cache file of `count` entries 10.0.x.y with the given suffix ("-2", "+1").
    std::string ManyLines(size_t count, const std::string& suffix) {
        std::string text = "Velmora-SMTP RBL Cache File. Do not edit.\r\n";
        for (size_t i = 0; i < count; ++i)
            text += "10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) + "=" +
                    suffix + "\r\n";
        return text;
    }

    EngineHarness h;  // 2024-03-05 14:03:07, a Tuesday (weekday 2)
    FakeResolver dns;
    int slot = 0;
};

// ---------------------------------------------------------------------------------------------
// Query names and the switches that turn the check off

TEST(DnsblQueryName, ReversesTheOctetsBeforeTheZone) {
    struct Case {
        std::string address, zone, name;
    };
    const std::vector<Case> cases = {
        {"10.1.2.3", "bl.example.org", "3.2.1.10.bl.example.org"},
        {"192.0.2.99", "list.example.org", "99.2.0.192.list.example.org"},
        {"255.0.0.1", "z.example", "1.0.0.255.z.example"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DnsblQueryName(InetAddr(c.address), c.zone), c.name) << c.address;
}

TEST_F(DnsblCacheTest, AsksTheResolverForTheReversedNameAndCachesTheAnswer) {
    Start("list.example.org");
    dns.listed = {"99.2.0.192.list.example.org"};
    EXPECT_TRUE(CheckFrom("192.0.2.99"));
    EXPECT_EQ(dns.asked, std::vector<std::string>{"99.2.0.192.list.example.org"});
    EXPECT_EQ(Entry(0).address, InetAddr("192.0.2.99"));
    EXPECT_EQ(Entry(0).info, 2 + kRblListed);
    EXPECT_EQ(h.server.dnsbl.Count(), 1);
    EXPECT_EQ(Stat(kStatRblCacheSize), 1);
    EXPECT_EQ(Stat(kStatRblCacheHits), 0);
    EXPECT_EQ(h.server.StatusLabel, "RBL: 1  ");

    h.clock.Advance(10);
    EXPECT_FALSE(CheckFrom("192.0.2.100"));
    EXPECT_EQ(dns.asked.back(), "100.2.0.192.list.example.org");
    EXPECT_EQ(Entry(1).info, 2);
    EXPECT_EQ(h.server.dnsbl.Count(), 2);
    EXPECT_EQ(Stat(kStatRblCacheSize), 2);
}

TEST_F(DnsblCacheTest, NoZoneNoSocketLibraryOrNoResolverMeansNoCheck) {
    struct Case {
        std::string zone;
        bool winsockReady;
        bool resolver;
    };
    const std::vector<Case> cases = {
        {"", true, true},
        {"localhost", true, true},  // no "." in the key: the check is off
        {"bl.example.org", false, true},
        {"bl.example.org", true, false},
    };
    for (const Case& c : cases) {
        EngineHarness fresh;
        fresh.folder.write("TAVELKIN.INI", "[SMTP]\r\nRBL=" + c.zone + "\r\n");
        ASSERT_EQ(fresh.Start().outcome, StartupOutcome::Running);
        FakeResolver resolver;
        resolver.listed = {"5.2.0.192." + c.zone};
        fresh.server.WinsockReady = c.winsockReady;
        fresh.server.UseResolver(c.resolver ? &resolver : nullptr);
        const int s = fresh.Connect("192.0.2.5");
        EXPECT_FALSE(CheckNow(fresh.server.dnsbl, s)) << c.zone;
        EXPECT_TRUE(resolver.asked.empty()) << c.zone;
        EXPECT_EQ(fresh.server.dnsbl.Count(), 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Cache hits and the keep period

TEST_F(DnsblCacheTest, CachedAnswersComeBackWithoutAQueryAndCountAHit) {
    Start("bl.example.net");
    dns.listed = {"7.2.0.192.bl.example.net"};
    EXPECT_TRUE(CheckFrom("192.0.2.7"));
    h.clock.Advance(5);
    EXPECT_FALSE(CheckFrom("192.0.2.8"));
    ASSERT_EQ(dns.asked.size(), 2u);

    // Listed yesterday: refused again, no query; the unlisted answer is a hit too.
    h.clock.Advance(kDay);
    EXPECT_TRUE(CheckFrom("192.0.2.7"));
    EXPECT_EQ(Stat(kStatRblCacheHits), 1);
    EXPECT_FALSE(CheckFrom("192.0.2.8"));
    EXPECT_EQ(Stat(kStatRblCacheHits), 2);
    EXPECT_EQ(dns.asked.size(), 2u);
    // A hit is no query: the size counter and the count stay as the last query left them.
    EXPECT_EQ(Stat(kStatRblCacheSize), 2);
}

TEST_F(DnsblCacheTest, DynamicAddressZonesKeepAnswersFourDaysOthersTwo) {
    struct Case {
        std::string zone;
        int ageDays;
        bool queriedAgain;
    };
    const std::vector<Case> cases = {
        {"bl.example.net", 1, false},  {"bl.example.net", 2, true},
        {"bl.example.net", 3, true},   {"dul.example.net", 3, false},
        {"DUL.example.net", 3, false}, {"dialups.example.net", 3, false},
        {"dul.example.net", 4, true},  {"dulx.example.net", 3, true},
        {"bl.example.net", 7, false},  // a week later the weekday looks fresh again
    };
    for (const Case& c : cases) {
        EngineHarness fresh;
        fresh.folder.write("TAVELKIN.INI", "[SMTP]\r\nRBL=" + c.zone + "\r\n");
        ASSERT_EQ(fresh.Start().outcome, StartupOutcome::Running);
        FakeResolver resolver;
        resolver.listed = {"7.2.0.192." + c.zone};
        fresh.server.UseResolver(&resolver);
        const int s = fresh.Connect("192.0.2.7");
        EXPECT_TRUE(CheckNow(fresh.server.dnsbl, s));
        fresh.clock.Advance(c.ageDays * kDay);
        EXPECT_TRUE(CheckNow(fresh.server.dnsbl, s)) << c.zone << " " << c.ageDays;
        EXPECT_EQ(resolver.asked.size(), c.queriedAgain ? 2u : 1u) << c.zone << " " << c.ageDays;
        EXPECT_EQ(fresh.server.stats.Get(kStatRblCacheHits), c.queriedAgain ? 0 : 1);
        // An expired answer is emptied and the new one takes the first empty entry.
        if (c.queriedAgain) {
            EXPECT_EQ(fresh.server.dnsbl.Entries()[0].address, 0u) << c.zone;
            EXPECT_EQ(fresh.server.dnsbl.Entries()[1].address, InetAddr("192.0.2.7"));
            EXPECT_EQ(fresh.server.dnsbl.Count(), 1);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Spacing of real queries

TEST_F(DnsblCacheTest, QueriesAreSpacedTwoSecondsApart) {
    struct Case {
        int64_t secondsLater;
        bool queried;
    };
    const std::vector<Case> cases = {{0, false}, {1, false}, {2, true}, {-5, true}};
    for (const Case& c : cases) {
        EngineHarness fresh;
        fresh.folder.write("TAVELKIN.INI", "[SMTP]\r\nRBL=bl.example.org\r\n");
        ASSERT_EQ(fresh.Start().outcome, StartupOutcome::Running);
        FakeResolver resolver;
        resolver.listed = {"1.2.0.192.bl.example.org", "2.2.0.192.bl.example.org"};
        fresh.server.UseResolver(&resolver);
        const int s = fresh.Connect("192.0.2.1");
        EXPECT_TRUE(CheckNow(fresh.server.dnsbl, s));
        fresh.clock.Set(fresh.clock.Now() + c.secondsLater);
        fresh.session(s).PeerIp = InetAddr("192.0.2.2");
        // A client within the spacing passes unchecked, even a listed one, and is not cached.
        EXPECT_EQ(CheckNow(fresh.server.dnsbl, s), c.queried) << c.secondsLater;
        EXPECT_EQ(resolver.asked.size(), c.queried ? 2u : 1u) << c.secondsLater;
        EXPECT_EQ(fresh.server.dnsbl.Count(), c.queried ? 2 : 1) << c.secondsLater;
        EXPECT_EQ(fresh.server.dnsbl.Entries()[1].address, c.queried ? InetAddr("192.0.2.2") : 0u);
    }
}

TEST_F(DnsblCacheTest, ACachedClientIsAnsweredEvenWithinTheSpacing) {
    Start("bl.example.org");
    dns.listed = {"1.2.0.192.bl.example.org"};
    EXPECT_TRUE(CheckFrom("192.0.2.1"));
    EXPECT_TRUE(CheckFrom("192.0.2.1"));
    EXPECT_EQ(dns.asked.size(), 1u);
    EXPECT_EQ(Stat(kStatRblCacheHits), 1);
}

// ---------------------------------------------------------------------------------------------
// A full cache: which entry is replaced, and when nothing is

TEST_F(DnsblCacheTest, AFullCacheOfListedOrTodaysAnswersMakesNoQuery) {
    // On a Tuesday: listed yesterday, listed today, unlisted today.
    for (const std::string suffix : {"-1", "-2", "+2"}) {
        EngineHarness fresh;
        fresh.folder.write("TAVELKIN.INI", "[SMTP]\r\nRBL=bl.example.org\r\n");
        fresh.folder.write("SMTP.RBL", ManyLines(1000, suffix));
        ASSERT_EQ(fresh.Start().outcome, StartupOutcome::Running);
        ASSERT_EQ(fresh.server.dnsbl.Count(), 1000);
        FakeResolver resolver;
        resolver.listed = {"9.2.0.192.bl.example.org"};
        fresh.server.UseResolver(&resolver);
        const int s = fresh.Connect("192.0.2.9");
        EXPECT_FALSE(CheckNow(fresh.server.dnsbl, s)) << suffix;
        EXPECT_TRUE(resolver.asked.empty()) << suffix;
        EXPECT_EQ(fresh.server.dnsbl.Entries()[999].address, InetAddr("10.0.4.200")) << suffix;
    }
}

TEST_F(DnsblCacheTest, ExpiredListedAnswersAreEmptiedFirstAndReusedByTheNextCheck) {
    h.folder.write("SMTP.RBL", ManyLines(1000, "-6"));  // listed last Saturday: three days old
    Start("bl.example.org");
    ASSERT_EQ(h.server.dnsbl.Count(), 1000);
    // Listed entries are never victims, so this scan empties them all but finds no place yet.
    EXPECT_FALSE(CheckFrom("192.0.2.9"));
    EXPECT_TRUE(dns.asked.empty());
    for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(Entry(i).address, 0u) << i;

    EXPECT_FALSE(CheckFrom("192.0.2.9"));
    EXPECT_EQ(dns.asked.size(), 1u);
    EXPECT_EQ(Entry(0).address, InetAddr("192.0.2.9"));
    EXPECT_EQ(h.server.dnsbl.Count(), 1);
}

TEST_F(DnsblCacheTest, TheOldestUnlistedAnswerIsReplacedTheLowerIndexOnTies) {
    // Tuesday: "-2" listed today; index 5 unlisted one day old, 7 and 9 unlisted three days old.
    std::string text = "Velmora-SMTP RBL Cache File. Do not edit.\r\n";
    for (int i = 0; i < 1000; ++i) {
        const std::string suffix = i == 5 ? "+1" : i == 7 || i == 9 ? "+6" : "-2";
        text += "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) + "=" +
                suffix + "\r\n";
    }
    struct Case {
        std::string zone;
        size_t victim;
        uint32_t ninth;  // entry 9 afterwards
        int count;
    };
    const std::vector<Case> cases = {
        // Three days is within the keep period of a dynamic-address list: all stay valid.
        {"dul.example.org", 7, InetAddr("10.1.0.10"), 1000},
        // Otherwise 7 and 9 expire; the emptied 7 is still the victim, 9 stays empty.
        {"bl.example.org", 7, 0u, 999},
    };
    for (const Case& c : cases) {
        EngineHarness fresh;
        fresh.folder.write("TAVELKIN.INI", "[SMTP]\r\nRBL=" + c.zone + "\r\n");
        fresh.folder.write("SMTP.RBL", text);
        ASSERT_EQ(fresh.Start().outcome, StartupOutcome::Running);
        FakeResolver resolver;
        fresh.server.UseResolver(&resolver);
        const int s = fresh.Connect("192.0.2.9");
        EXPECT_FALSE(CheckNow(fresh.server.dnsbl, s));
        ASSERT_EQ(resolver.asked.size(), 1u) << c.zone;
        const auto& entries = fresh.server.dnsbl.Entries();
        EXPECT_EQ(entries[c.victim].address, InetAddr("192.0.2.9")) << c.zone;
        EXPECT_EQ(entries[c.victim].info, 2) << c.zone;
        EXPECT_EQ(entries[5].address, InetAddr("10.1.0.6")) << c.zone;
        EXPECT_EQ(entries[9].address, c.ninth) << c.zone;
        EXPECT_EQ(fresh.server.dnsbl.Count(), c.count) << c.zone;
        EXPECT_EQ(fresh.server.stats.Get(kStatRblCacheSize), c.count) << c.zone;
    }
}

// ---------------------------------------------------------------------------------------------
// The dialog's operations

TEST_F(DnsblCacheTest, ClearCacheForgetsOnlyListedAnswers) {
    Start("bl.example.org");
    dns.listed = {"1.2.0.192.bl.example.org"};
    EXPECT_TRUE(CheckFrom("192.0.2.1"));
    h.clock.Advance(2);
    EXPECT_FALSE(CheckFrom("192.0.2.2"));
    h.clock.Advance(2);
    EXPECT_FALSE(CheckFrom("192.0.2.3"));
    ASSERT_EQ(h.server.dnsbl.Count(), 3);

    h.server.dnsbl.Clear();
    EXPECT_EQ(h.server.dnsbl.Count(), 2);
    EXPECT_EQ(h.server.StatusLabel, "RBL: 2  ");
    EXPECT_EQ(Entry(0).address, 0u);
    EXPECT_EQ(Entry(0).info, 0);
    EXPECT_EQ(Entry(1).address, InetAddr("192.0.2.2"));

    // The formerly listed client is asked again; the unlisted one is still a hit.
    h.clock.Advance(2);
    EXPECT_TRUE(CheckFrom("192.0.2.1"));
    EXPECT_FALSE(CheckFrom("192.0.2.2"));
    EXPECT_EQ(dns.asked.size(), 4u);
    EXPECT_EQ(Stat(kStatRblCacheHits), 1);
}

TEST_F(DnsblCacheTest, AnotherZoneStartsAnEmptyCache) {
    Start("bl.example.org", "kestova");
    dns.listed = {"1.2.0.192.bl.example.org", "1.2.0.192.other.example.org"};
    EXPECT_TRUE(CheckFrom("192.0.2.1"));
    ASSERT_EQ(h.server.dnsbl.Entries().size(), kRblCacheSizeKestova);

    h.server.dnsbl.ChangeZone("bl.example.org");  // the same zone: nothing changes
    EXPECT_EQ(h.server.dnsbl.Count(), 1);
    EXPECT_EQ(Entry(0).address, InetAddr("192.0.2.1"));

    h.server.dnsbl.ChangeZone("other.example.org");
    EXPECT_EQ(h.server.smtp.RblZone, "other.example.org");
    EXPECT_EQ(h.server.dnsbl.Count(), 0);
    EXPECT_EQ(h.server.StatusLabel, "");
    EXPECT_EQ(Entry(0).address, 0u);
    EXPECT_EQ(h.server.dnsbl.Entries().size(), kRblCacheSizeKestova);
    EXPECT_EQ(Stat(kStatRblCacheSize), 1);  // until the next query

    h.clock.Advance(2);
    EXPECT_TRUE(CheckFrom("192.0.2.1"));
    EXPECT_EQ(dns.asked.back(), "1.2.0.192.other.example.org");
    EXPECT_EQ(Stat(kStatRblCacheSize), 1);
}

// ---------------------------------------------------------------------------------------------
// SMTP.RBL

TEST_F(DnsblCacheTest, LoadingTakesWellFormedLinesAndSkipsTheRest) {
    h.folder.write("SMTP.RBL",
                   "Velmora-SMTP RBL Cache File. Do not edit.\r\n"
                   "192.0.2.7=-3\r\n"
                   "10.0.0.1=+0\r\n"
                   "1.2.3=+1\r\n"            // "=" before position 8
                   ".1.2.3.4=+1\r\n"         // "." at position 1
                   "no-dots-in-here=+1\r\n"  // no "."
                   "0.0.0.0=+1\r\n"          // address 0 takes no entry
                   "1.2.3.4=-200\r\n"        // weekday above 127
                   "1.2.3.4=-\r\n"           // no weekday: Sunday
                   "1.2.3.8=-x1\r\n"         // no weekday: Sunday
                   "1.2.3.9=\r\n"            // nothing after "=": not listed, Sunday
                   "\r\n"
                   "1.2.3.5=+6\r\n"
                   "1.2.3.6=-9x\n"       // kept as read; its weekday bits are 1
                   "198.51.100.20=+4");  // no line end at the end of the file
    Start("bl.example.org");
    const std::vector<RblEntry> expected = {
        {InetAddr("192.0.2.7"), 3 + kRblListed},
        {InetAddr("10.0.0.1"), 0},
        {InetAddr("1.2.3.4"), kRblListed},
        {InetAddr("1.2.3.8"), kRblListed},
        {InetAddr("1.2.3.9"), 0},
        {InetAddr("1.2.3.5"), 6},
        {InetAddr("1.2.3.6"), 9 + kRblListed},
        {InetAddr("198.51.100.20"), 4},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(Entry(i).address, expected[i].address) << i;
        EXPECT_EQ(Entry(i).info, expected[i].info) << i;
    }
    EXPECT_EQ(Entry(expected.size()).address, 0u);
    EXPECT_EQ(h.server.dnsbl.Count(), 8);
    EXPECT_EQ(Stat(kStatRblCacheSize), 8);
    EXPECT_EQ(h.server.StatusLabel, "RBL: 8  ");

    // Monday's listed answer of 1.2.3.6 is a hit on Tuesday.
    EXPECT_TRUE(CheckFrom("1.2.3.6"));
    EXPECT_TRUE(dns.asked.empty());
}

TEST_F(DnsblCacheTest, LoadingStopsWhenTheCacheIsFull) {
    struct Case {
        std::string switches;
        size_t capacity;
        int loaded;
    };
    const std::vector<Case> cases = {{"", kRblCacheSize, 1000}, {"kestova", 20000, 1500}};
    for (const Case& c : cases) {
        EngineHarness fresh;
        fresh.folder.write("SMTP.RBL", ManyLines(1500, "+2"));
        ASSERT_EQ(fresh.Start(c.switches).outcome, StartupOutcome::Running);
        EXPECT_EQ(fresh.server.dnsbl.Entries().size(), c.capacity);
        EXPECT_EQ(fresh.server.dnsbl.Count(), c.loaded);
        EXPECT_EQ(fresh.server.stats.Get(kStatRblCacheSize), c.loaded);
    }
}

TEST_F(DnsblCacheTest, AFileFourOrMoreDayBoundariesOldIsIgnored) {
    struct Case {
        int64_t modified;  // relative to now, 2024-03-05 14:03:07
        int loaded;
    };
    const std::vector<Case> cases = {
        {-3 * kDay, 1},
        {-(3 * kDay + 14 * 3600), 1},        // 2024-03-02 00:03:07: three boundaries
        {-(3 * kDay + 14 * 3600 + 188), 0},  // 2024-03-01 23:59:59: four
        {-5 * kDay, 0},
        {2 * kDay, 1},  // a file from the future
    };
    for (const Case& c : cases) {
        EngineHarness fresh;
        fresh.folder.write("TAVELKIN.INI",
                           "[SMTP]\r\nStats=01.03.24 10:00,0,0,0,0,0,0,0,0,0,7\r\n");
        const std::string path = fresh.folder.write("SMTP.RBL", "192.0.2.7=-1\r\n");
        SetModified(path, fresh.clock.Now() + c.modified);
        ASSERT_EQ(fresh.Start().outcome, StartupOutcome::Running);
        EXPECT_EQ(fresh.server.dnsbl.Count(), c.loaded) << c.modified;
        EXPECT_EQ(fresh.server.stats.Get(kStatRblCacheSize), c.loaded) << c.modified;
    }
}

TEST_F(DnsblCacheTest, TheFileAgeCountsLocalDayBoundariesWithTheDaylightShift) {
    const ZoneInfo winter{true, false, -60, -60, "(CET)", "(CEST)"};
    const ZoneInfo summer{true, true, -60, -60, "(CET)", "(CEST)"};
    struct Case {
        std::string name;
        ZoneInfo zone;
        int hour, minute;  // modification time in UTC on 2024-07-06
        int loaded;
    };
    // Now is 2024-07-10 01:00 local time.
    const std::vector<Case> cases = {
        {"summer 00:30 local on the 7th", summer, 22, 30, 1},
        {"summer 23:30 local on the 6th", summer, 21, 30, 0},
        {"winter 23:30 local on the 6th", winter, 22, 30, 0},
        {"winter 00:30 local on the 7th", winter, 23, 30, 1},
    };
    for (const Case& c : cases) {
        EngineHarness fresh;
        fresh.clock.SetZone(c.zone);
        fresh.clock.Set(2024, 7, 10, 1, 0, 0);
        const std::string path = fresh.folder.write("SMTP.RBL", "192.0.2.7=-1\r\n");
        // The seconds are taken as a UTC time.
        SetModified(path, MakeLocalSeconds(2024, 7, 6, c.hour, c.minute, 0));
        ASSERT_EQ(fresh.Start().outcome, StartupOutcome::Running) << c.name;
        EXPECT_EQ(fresh.server.dnsbl.Count(), c.loaded) << c.name;
    }
}

TEST_F(DnsblCacheTest, AnUnreadableCacheFileEndsStartUp) {
    std::filesystem::create_directories(h.folder.file("SMTP.RBL"));
    const StartupResult result = h.Start();
    EXPECT_EQ(result.outcome, StartupOutcome::Failed);
    EXPECT_NE(result.message.find("SMTP.RBL"), std::string::npos) << result.message;
}

TEST_F(DnsblCacheTest, AFullSaveWritesTheFilledEntriesAndTheNextStartReadsThem) {
    Start("bl.example.org");
    dns.listed = {"7.2.0.192.bl.example.org"};
    EXPECT_TRUE(CheckFrom("192.0.2.7"));
    h.clock.Advance(kDay);  // Wednesday
    EXPECT_FALSE(CheckFrom("10.0.0.1"));
    h.server.dnsbl.Clear();  // leaves a gap at entry 0
    h.clock.Advance(2);
    EXPECT_TRUE(CheckFrom("192.0.2.7"));

    h.server.SaveState(false);  // a partial save does not touch the cache file
    EXPECT_FALSE(std::filesystem::exists(h.folder.file("SMTP.RBL")));
    h.server.SaveState(true);
    EXPECT_EQ(h.folder.read("SMTP.RBL"),
              "Velmora-SMTP RBL Cache File. Do not edit.\r\n"
              "192.0.2.7=-3\r\n"
              "10.0.0.1=+3\r\n");

    EngineHarness next;
    next.clock.Set(h.clock.Now());
    next.folder.write("TAVELKIN.INI", h.folder.read("TAVELKIN.INI"));
    next.folder.write("SMTP.RBL", h.folder.read("SMTP.RBL"));
    ASSERT_EQ(next.Start().outcome, StartupOutcome::Running);
    EXPECT_EQ(next.server.dnsbl.Count(), 2);
    EXPECT_EQ(next.server.dnsbl.Entries()[0].address, InetAddr("192.0.2.7"));
    EXPECT_EQ(next.server.dnsbl.Entries()[0].info, 3 + kRblListed);
    EXPECT_EQ(next.server.dnsbl.Entries()[1].address, InetAddr("10.0.0.1"));
}

TEST_F(DnsblCacheTest, WithTheCheckOffNoCacheFileRemains) {
    h.folder.write("SMTP.RBL", ManyLines(3, "-2"));
    Start("");
    EXPECT_EQ(h.server.dnsbl.Count(), 3);  // loaded all the same
    h.server.SaveState(true);
    EXPECT_FALSE(std::filesystem::exists(h.folder.file("SMTP.RBL")));
}

// The save never deletes the file before the new one is in place: were it killed half-way (here:
// its temporary file cannot be made), the old file is still there.
TEST_F(DnsblCacheTest, ASaveReplacesTheOldFileAndNeverLeavesNone) {
    const std::string old = ManyLines(2, "-2");
    const std::string saved = "Velmora-SMTP RBL Cache File. Do not edit.\r\n192.0.2.7=-2\r\n";
    struct Case {
        const char* name;
        bool writeFails;
        bool result;
        const std::string& after;
    };
    for (const Case& c : {Case{"the write succeeds", false, true, saved},
                          Case{"the write fails", true, false, old}}) {
        SCOPED_TRACE(c.name);
        EngineHarness run;
        run.folder.write("TAVELKIN.INI", "[SMTP]\r\nRBL=bl.example.org\r\n");
        run.folder.write("SMTP.RBL", old);
        ASSERT_EQ(run.Start().outcome, StartupOutcome::Running);
        run.server.dnsbl.Clear();  // forgets the loaded answers, all listed
        run.server.UseResolver(&dns);
        dns.listed = {"7.2.0.192.bl.example.org"};
        const int s = run.Connect("192.0.2.7");
        ASSERT_GT(s, 0);
        run.session(s).PeerIp = InetAddr("192.0.2.7");
        ASSERT_TRUE(CheckNow(run.server.dnsbl, s));
        if (c.writeFails) std::filesystem::create_directories(run.folder.file("SMTP.RBL.new"));

        EXPECT_EQ(run.server.dnsbl.Save(), c.result);
        EXPECT_EQ(run.folder.read("SMTP.RBL"), c.after);
    }
}

TEST_F(DnsblCacheTest, TheSecondEditionNamesItselfInTheHeader) {
    Start("bl.example.org", "kestova");
    dns.listed = {"7.2.0.192.bl.example.org"};
    EXPECT_TRUE(CheckFrom("192.0.2.7"));
    EXPECT_TRUE(h.server.dnsbl.Save());
    EXPECT_EQ(h.folder.read("SMTP.RBL"),
              "Kestova-SMTP RBL Cache File. Do not edit.\r\n192.0.2.7=-2\r\n");
}

}  // namespace
}  // namespace velmora
