// The DNS block list check on a cache of its own: query names, the result cache with its ages
// and replacement, the spacing of real queries, clearing, and the cache file SMTP.RBL. What the
// server does with it (start-up, the status label, the state save) runs on the harness.
#include "protect/dnsbl_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/ipv4.h"
#include "base/log_sink.h"
#include "base/settings.h"
#include "server/server.h"
#include "state/smtp_keys.h"
#include "state/stat_counters.h"
#include "support/engine_harness.h"
#include "support/fake_clock.h"
#include "support/temp_folder.h"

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

class QuietLog : public LogSink {
  public:
    void LogLine(int, const std::string&) override {}
    void LogOutcome(int, const std::string&) override {}
};

// A cache file of `count` entries 10.0.x.y with the given suffix ("-2", "+1").
std::string ManyLines(size_t count, const std::string& suffix) {
    std::string text = "Velmora-SMTP RBL Cache File. Do not edit.\r\n";
    for (size_t i = 0; i < count; ++i)
        text += "10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) + "=" +
                suffix + "\r\n";
    return text;
}

// A cache with what it reads: settings naming SMTP.RBL in a folder of its own, the zone, a clock
// at 2024-03-05 14:03:07 (a Tuesday, weekday 2), the counters, a resolver, and one client whose
// address the test sets.
struct DnsblRule {
    explicit DnsblRule(const std::string& zone = "bl.example.org", bool kestova = false) {
        clock.Set(2024, 3, 5, 14, 3, 7);
        settings.KestovaMode = kestova;
        settings.ProductTag = kestova ? "Kestova-SMTP" : "Velmora-SMTP";
        settings.RblCacheFile = folder.file("SMTP.RBL");
        smtp.RblZone = zone;
    }
    // The verdict for a client at this address.
    bool CheckFrom(const std::string& address) {
        peer = InetAddr(address);
        return CheckNow(cache, kSlot);
    }
    const RblEntry& Entry(size_t i) const { return cache.Entries().at(i); }
    int Stat(int index) const { return stats.Get(index); }

    static constexpr int kSlot = 1;
    TempFolder folder;
    Settings settings;
    SmtpSettings smtp;
    FakeClock clock;
    StatCounters stats;
    QuietLog log;
    bool socketsReady = true;
    FakeResolver dns;
    Resolver* resolver = &dns;
    SharedState* shared = nullptr;
    uint32_t peer = 0;
    int shown = 0;  // notices that the count changed
    DnsblCache cache{DnsblEnv{settings, smtp, clock, stats, log, socketsReady, resolver,
                              [this](int) { return std::optional<uint32_t>(peer); },
                              [this] { ++shown; }, shared}};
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

TEST(DnsblCacheTest, AsksTheResolverForTheReversedNameAndCachesTheAnswer) {
    DnsblRule r("list.example.org");
    r.dns.listed = {"99.2.0.192.list.example.org"};
    EXPECT_TRUE(r.CheckFrom("192.0.2.99"));
    EXPECT_EQ(r.dns.asked, std::vector<std::string>{"99.2.0.192.list.example.org"});
    EXPECT_EQ(r.Entry(0).address, InetAddr("192.0.2.99"));
    EXPECT_EQ(r.Entry(0).info, 2 + kRblListed);
    EXPECT_EQ(r.cache.Count(), 1);
    EXPECT_EQ(r.Stat(kStatRblCacheSize), 1);
    EXPECT_EQ(r.Stat(kStatRblCacheHits), 0);
    EXPECT_EQ(r.shown, 1);

    r.clock.Advance(10);
    EXPECT_FALSE(r.CheckFrom("192.0.2.100"));
    EXPECT_EQ(r.dns.asked.back(), "100.2.0.192.list.example.org");
    EXPECT_EQ(r.Entry(1).info, 2);
    EXPECT_EQ(r.cache.Count(), 2);
    EXPECT_EQ(r.Stat(kStatRblCacheSize), 2);
    EXPECT_EQ(r.shown, 2);
}

TEST(DnsblCacheTest, NoZoneNoSocketLibraryOrNoResolverMeansNoCheck) {
    struct Case {
        std::string zone;
        bool socketsReady;
        bool resolver;
    };
    const std::vector<Case> cases = {
        {"", true, true},
        {"bl.example.org", false, true},
        {"bl.example.org", true, false},
    };
    for (const Case& c : cases) {
        DnsblRule r(c.zone);
        r.dns.listed = {"5.2.0.192." + c.zone};
        r.socketsReady = c.socketsReady;
        if (!c.resolver) r.resolver = nullptr;
        EXPECT_FALSE(r.CheckFrom("192.0.2.5")) << c.zone;
        EXPECT_TRUE(r.dns.asked.empty()) << c.zone;
        EXPECT_EQ(r.cache.Count(), 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Cache hits and the keep period

TEST(DnsblCacheTest, CachedAnswersComeBackWithoutAQueryAndCountAHit) {
    DnsblRule r("bl.example.net");
    r.dns.listed = {"7.2.0.192.bl.example.net"};
    EXPECT_TRUE(r.CheckFrom("192.0.2.7"));
    r.clock.Advance(5);
    EXPECT_FALSE(r.CheckFrom("192.0.2.8"));
    ASSERT_EQ(r.dns.asked.size(), 2u);

    // Listed yesterday: refused again, no query; the unlisted answer is a hit too.
    r.clock.Advance(kDay);
    EXPECT_TRUE(r.CheckFrom("192.0.2.7"));
    EXPECT_EQ(r.Stat(kStatRblCacheHits), 1);
    EXPECT_FALSE(r.CheckFrom("192.0.2.8"));
    EXPECT_EQ(r.Stat(kStatRblCacheHits), 2);
    EXPECT_EQ(r.dns.asked.size(), 2u);
    // A hit is no query: the size counter and the count stay as the last query left them.
    EXPECT_EQ(r.Stat(kStatRblCacheSize), 2);
}

TEST(DnsblCacheTest, DynamicAddressZonesKeepAnswersFourDaysOthersTwo) {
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
        DnsblRule r(c.zone);
        r.dns.listed = {"7.2.0.192." + c.zone};
        EXPECT_TRUE(r.CheckFrom("192.0.2.7"));
        r.clock.Advance(c.ageDays * kDay);
        EXPECT_TRUE(r.CheckFrom("192.0.2.7")) << c.zone << " " << c.ageDays;
        EXPECT_EQ(r.dns.asked.size(), c.queriedAgain ? 2u : 1u) << c.zone << " " << c.ageDays;
        EXPECT_EQ(r.Stat(kStatRblCacheHits), c.queriedAgain ? 0 : 1);
        // An expired answer is emptied and the new one takes the first empty entry.
        if (c.queriedAgain) {
            EXPECT_EQ(r.Entry(0).address, 0u) << c.zone;
            EXPECT_EQ(r.Entry(1).address, InetAddr("192.0.2.7"));
            EXPECT_EQ(r.cache.Count(), 1);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Spacing of real queries

TEST(DnsblCacheTest, QueriesAreSpacedTwoSecondsApart) {
    struct Case {
        int64_t secondsLater;
        bool queried;
    };
    const std::vector<Case> cases = {{0, false}, {1, false}, {2, true}, {-5, true}};
    for (const Case& c : cases) {
        DnsblRule r;
        r.dns.listed = {"1.2.0.192.bl.example.org", "2.2.0.192.bl.example.org"};
        EXPECT_TRUE(r.CheckFrom("192.0.2.1"));
        r.clock.Set(r.clock.Now() + c.secondsLater);
        // A client within the spacing passes unchecked, even a listed one, and is not cached.
        EXPECT_EQ(r.CheckFrom("192.0.2.2"), c.queried) << c.secondsLater;
        EXPECT_EQ(r.dns.asked.size(), c.queried ? 2u : 1u) << c.secondsLater;
        EXPECT_EQ(r.cache.Count(), c.queried ? 2 : 1) << c.secondsLater;
        EXPECT_EQ(r.Entry(1).address, c.queried ? InetAddr("192.0.2.2") : 0u);
    }
}

TEST(DnsblCacheTest, ACachedClientIsAnsweredEvenWithinTheSpacing) {
    DnsblRule r;
    r.dns.listed = {"1.2.0.192.bl.example.org"};
    EXPECT_TRUE(r.CheckFrom("192.0.2.1"));
    EXPECT_TRUE(r.CheckFrom("192.0.2.1"));
    EXPECT_EQ(r.dns.asked.size(), 1u);
    EXPECT_EQ(r.Stat(kStatRblCacheHits), 1);
}

// ---------------------------------------------------------------------------------------------
// A full cache: which entry is replaced, and when nothing is

TEST(DnsblCacheTest, AFullCacheOfListedOrTodaysAnswersMakesNoQuery) {
    // On a Tuesday: listed yesterday, listed today, unlisted today.
    for (const std::string suffix : {"-1", "-2", "+2"}) {
        DnsblRule r;
        r.folder.write("SMTP.RBL", ManyLines(1000, suffix));
        r.cache.Load();
        ASSERT_EQ(r.cache.Count(), 1000);
        r.dns.listed = {"9.2.0.192.bl.example.org"};
        EXPECT_FALSE(r.CheckFrom("192.0.2.9")) << suffix;
        EXPECT_TRUE(r.dns.asked.empty()) << suffix;
        EXPECT_EQ(r.Entry(999).address, InetAddr("10.0.4.200")) << suffix;
    }
}

TEST(DnsblCacheTest, ExpiredListedAnswersAreEmptiedFirstAndReusedByTheNextCheck) {
    DnsblRule r;
    r.folder.write("SMTP.RBL", ManyLines(1000, "-6"));  // listed last Saturday: three days old
    r.cache.Load();
    ASSERT_EQ(r.cache.Count(), 1000);
    // Listed entries are never victims, so this scan empties them all but finds no place yet.
    EXPECT_FALSE(r.CheckFrom("192.0.2.9"));
    EXPECT_TRUE(r.dns.asked.empty());
    for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(r.Entry(i).address, 0u) << i;

    EXPECT_FALSE(r.CheckFrom("192.0.2.9"));
    EXPECT_EQ(r.dns.asked.size(), 1u);
    EXPECT_EQ(r.Entry(0).address, InetAddr("192.0.2.9"));
    EXPECT_EQ(r.cache.Count(), 1);
}

TEST(DnsblCacheTest, TheOldestUnlistedAnswerIsReplacedTheLowerIndexOnTies) {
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
        DnsblRule r(c.zone);
        r.folder.write("SMTP.RBL", text);
        r.cache.Load();
        EXPECT_FALSE(r.CheckFrom("192.0.2.9"));
        ASSERT_EQ(r.dns.asked.size(), 1u) << c.zone;
        EXPECT_EQ(r.Entry(c.victim).address, InetAddr("192.0.2.9")) << c.zone;
        EXPECT_EQ(r.Entry(c.victim).info, 2) << c.zone;
        EXPECT_EQ(r.Entry(5).address, InetAddr("10.1.0.6")) << c.zone;
        EXPECT_EQ(r.Entry(9).address, c.ninth) << c.zone;
        EXPECT_EQ(r.cache.Count(), c.count) << c.zone;
        EXPECT_EQ(r.Stat(kStatRblCacheSize), c.count) << c.zone;
    }
}

// ---------------------------------------------------------------------------------------------
// The dialog's operations

TEST(DnsblCacheTest, ClearCacheForgetsOnlyListedAnswers) {
    DnsblRule r;
    r.dns.listed = {"1.2.0.192.bl.example.org"};
    EXPECT_TRUE(r.CheckFrom("192.0.2.1"));
    r.clock.Advance(2);
    EXPECT_FALSE(r.CheckFrom("192.0.2.2"));
    r.clock.Advance(2);
    EXPECT_FALSE(r.CheckFrom("192.0.2.3"));
    ASSERT_EQ(r.cache.Count(), 3);

    const int shown = r.shown;
    r.cache.Clear();
    EXPECT_EQ(r.cache.Count(), 2);
    EXPECT_EQ(r.shown, shown + 1);
    EXPECT_EQ(r.Entry(0).address, 0u);
    EXPECT_EQ(r.Entry(0).info, 0);
    EXPECT_EQ(r.Entry(1).address, InetAddr("192.0.2.2"));

    // The formerly listed client is asked again; the unlisted one is still a hit.
    r.clock.Advance(2);
    EXPECT_TRUE(r.CheckFrom("192.0.2.1"));
    EXPECT_FALSE(r.CheckFrom("192.0.2.2"));
    EXPECT_EQ(r.dns.asked.size(), 4u);
    EXPECT_EQ(r.Stat(kStatRblCacheHits), 1);
}

TEST(DnsblCacheTest, AnotherZoneStartsAnEmptyCache) {
    DnsblRule r("bl.example.org", true);
    r.dns.listed = {"1.2.0.192.bl.example.org", "1.2.0.192.other.example.org"};
    EXPECT_TRUE(r.CheckFrom("192.0.2.1"));
    ASSERT_EQ(r.cache.Entries().size(), kRblCacheSizeKestova);

    r.cache.ChangeZone("bl.example.org");  // the same zone: nothing changes
    EXPECT_EQ(r.cache.Count(), 1);
    EXPECT_EQ(r.Entry(0).address, InetAddr("192.0.2.1"));

    const int shown = r.shown;
    r.cache.ChangeZone("other.example.org");
    EXPECT_EQ(r.smtp.RblZone, "other.example.org");
    EXPECT_EQ(r.cache.Count(), 0);
    EXPECT_EQ(r.shown, shown + 1);
    EXPECT_EQ(r.Entry(0).address, 0u);
    EXPECT_EQ(r.cache.Entries().size(), kRblCacheSizeKestova);
    EXPECT_EQ(r.Stat(kStatRblCacheSize), 1);  // until the next query

    r.clock.Advance(2);
    EXPECT_TRUE(r.CheckFrom("192.0.2.1"));
    EXPECT_EQ(r.dns.asked.back(), "1.2.0.192.other.example.org");
    EXPECT_EQ(r.Stat(kStatRblCacheSize), 1);
}

// ---------------------------------------------------------------------------------------------
// SMTP.RBL

TEST(DnsblFileTest, LoadingTakesWellFormedLinesAndSkipsTheRest) {
    DnsblRule r;
    r.folder.write("SMTP.RBL",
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
    r.cache.Load();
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
        EXPECT_EQ(r.Entry(i).address, expected[i].address) << i;
        EXPECT_EQ(r.Entry(i).info, expected[i].info) << i;
    }
    EXPECT_EQ(r.Entry(expected.size()).address, 0u);
    EXPECT_EQ(r.cache.Count(), 8);
    EXPECT_EQ(r.Stat(kStatRblCacheSize), 8);

    // Monday's listed answer of 1.2.3.6 is a hit on Tuesday.
    EXPECT_TRUE(r.CheckFrom("1.2.3.6"));
    EXPECT_TRUE(r.dns.asked.empty());
}

TEST(DnsblFileTest, LoadingStopsWhenTheCacheIsFull) {
    struct Case {
        bool kestova;
        size_t capacity;
        int loaded;
    };
    const std::vector<Case> cases = {{false, kRblCacheSize, 1000}, {true, 20000, 1500}};
    for (const Case& c : cases) {
        DnsblRule r("bl.example.org", c.kestova);
        r.folder.write("SMTP.RBL", ManyLines(1500, "+2"));
        r.cache.Load();
        EXPECT_EQ(r.cache.Entries().size(), c.capacity);
        EXPECT_EQ(r.cache.Count(), c.loaded);
        EXPECT_EQ(r.Stat(kStatRblCacheSize), c.loaded);
    }
}

TEST(DnsblFileTest, AFileFourOrMoreDayBoundariesOldIsIgnored) {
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
        DnsblRule r;
        r.stats.Set(kStatRblCacheSize, 7);  // as the saved counters left it
        const std::string path = r.folder.write("SMTP.RBL", "192.0.2.7=-1\r\n");
        SetModified(path, r.clock.Now() + c.modified);
        r.cache.Load();
        EXPECT_EQ(r.cache.Count(), c.loaded) << c.modified;
        EXPECT_EQ(r.Stat(kStatRblCacheSize), c.loaded) << c.modified;
    }
}

TEST(DnsblFileTest, TheFileAgeCountsLocalDayBoundariesWithTheDaylightShift) {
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
        DnsblRule r;
        r.clock.SetZone(c.zone);
        r.clock.Set(2024, 7, 10, 1, 0, 0);
        const std::string path = r.folder.write("SMTP.RBL", "192.0.2.7=-1\r\n");
        // The seconds are taken as a UTC time.
        SetModified(path, MakeLocalSeconds(2024, 7, 6, c.hour, c.minute, 0));
        r.cache.Load();
        EXPECT_EQ(r.cache.Count(), c.loaded) << c.name;
    }
}

TEST(DnsblFileTest, AnUnreadableFileIsAnErrorNamingIt) {
    DnsblRule r;
    std::filesystem::create_directories(r.folder.file("SMTP.RBL"));
    try {
        r.cache.Load();
        ADD_FAILURE() << "an unreadable file loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(r.folder.file("SMTP.RBL")), std::string::npos)
            << e.what();
    }
}

TEST(DnsblFileTest, SavingWritesTheFilledEntriesAndTheNextLoadReadsThem) {
    DnsblRule r;
    r.dns.listed = {"7.2.0.192.bl.example.org"};
    EXPECT_TRUE(r.CheckFrom("192.0.2.7"));
    r.clock.Advance(kDay);  // Wednesday
    EXPECT_FALSE(r.CheckFrom("10.0.0.1"));
    r.cache.Clear();  // leaves a gap at entry 0
    r.clock.Advance(2);
    EXPECT_TRUE(r.CheckFrom("192.0.2.7"));
    EXPECT_TRUE(r.cache.Save());
    EXPECT_EQ(r.folder.read("SMTP.RBL"),
              "Velmora-SMTP RBL Cache File. Do not edit.\r\n"
              "192.0.2.7=-3\r\n"
              "10.0.0.1=+3\r\n");

    DnsblRule next;
    next.clock.Set(r.clock.Now());
    next.folder.write("SMTP.RBL", r.folder.read("SMTP.RBL"));
    next.cache.Load();
    EXPECT_EQ(next.cache.Count(), 2);
    EXPECT_EQ(next.Entry(0).address, InetAddr("192.0.2.7"));
    EXPECT_EQ(next.Entry(0).info, 3 + kRblListed);
    EXPECT_EQ(next.Entry(1).address, InetAddr("10.0.0.1"));
}

TEST(DnsblFileTest, WithTheCheckOffNoCacheFileRemains) {
    DnsblRule r("");
    r.folder.write("SMTP.RBL", ManyLines(3, "-2"));
    r.cache.Load();
    EXPECT_EQ(r.cache.Count(), 3);  // loaded all the same
    EXPECT_TRUE(r.cache.Save());
    EXPECT_FALSE(std::filesystem::exists(r.folder.file("SMTP.RBL")));
}

// The save never deletes the file before the new one is in place: were it killed half-way (here:
// its temporary file cannot be made), the old file is still there.
TEST(DnsblFileTest, ASaveReplacesTheOldFileAndNeverLeavesNone) {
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
        DnsblRule r;
        r.folder.write("SMTP.RBL", old);
        r.cache.Load();
        r.cache.Clear();  // forgets the loaded answers, all listed
        r.dns.listed = {"7.2.0.192.bl.example.org"};
        ASSERT_TRUE(r.CheckFrom("192.0.2.7"));
        if (c.writeFails) std::filesystem::create_directories(r.folder.file("SMTP.RBL.new"));

        EXPECT_EQ(r.cache.Save(), c.result);
        EXPECT_EQ(r.folder.read("SMTP.RBL"), c.after);
    }
}

TEST(DnsblFileTest, TheSecondEditionNamesItselfInTheHeader) {
    DnsblRule r("bl.example.org", true);
    r.dns.listed = {"7.2.0.192.bl.example.org"};
    EXPECT_TRUE(r.CheckFrom("192.0.2.7"));
    EXPECT_TRUE(r.cache.Save());
    EXPECT_EQ(r.folder.read("SMTP.RBL"),
              "Kestova-SMTP RBL Cache File. Do not edit.\r\n192.0.2.7=-2\r\n");
}

// ---------------------------------------------------------------------------------------------
// The server's cache: start-up, the status label, the state save, a session's address

class DnsblInServerTest : public ::testing::Test {
  protected:
    void Start(const std::string& zone, const std::string& switches = "") {
        h.folder.write("TAVELKIN.INI", "[SMTP]\r\nRBL=" + zone + "\r\n");
        ASSERT_EQ(h.Start(switches).outcome, StartupOutcome::Running);
        h.server.resolver = &dns;
    }

    EngineHarness h;
    FakeResolver dns;
};

TEST_F(DnsblInServerTest, StartUpLoadsSMTPRBLAndTheLabelFollowsTheCount) {
    h.folder.write("SMTP.RBL", ManyLines(2, "-2") + "192.0.2.8=+2\r\n");
    Start("bl.example.org");
    EXPECT_EQ(h.server.dnsbl.Count(), 3);
    EXPECT_EQ(h.server.stats.Get(kStatRblCacheSize), 3);
    EXPECT_EQ(h.server.StatusLabel, "RBL: 3  ");
    h.server.ClearRblCache();
    EXPECT_EQ(h.server.StatusLabel, "RBL: 1  ");
    h.server.dnsbl.ChangeZone("other.example.org");
    EXPECT_EQ(h.server.StatusLabel, "");
}

TEST_F(DnsblInServerTest, AnUnreadableCacheFileEndsStartUp) {
    std::filesystem::create_directories(h.folder.file("SMTP.RBL"));
    const StartupResult result = h.Start();
    EXPECT_EQ(result.outcome, StartupOutcome::Failed);
    EXPECT_NE(result.message.find("SMTP.RBL"), std::string::npos) << result.message;
}

TEST_F(DnsblInServerTest, ASessionsAddressIsCheckedAndOnlyAFullStateSaveWritesTheFile) {
    Start("bl.example.org");
    dns.listed = {"7.2.0.192.bl.example.org"};
    const int slot = h.Connect("192.0.2.7");
    EXPECT_TRUE(CheckNow(h.server.dnsbl, slot));
    EXPECT_EQ(dns.asked, std::vector<std::string>{"7.2.0.192.bl.example.org"});
    EXPECT_EQ(h.server.StatusLabel, "RBL: 1  ");

    h.server.SaveState(false);
    EXPECT_FALSE(std::filesystem::exists(h.folder.file("SMTP.RBL")));
    h.server.SaveState(true);
    EXPECT_EQ(h.folder.read("SMTP.RBL"),
              "Velmora-SMTP RBL Cache File. Do not edit.\r\n192.0.2.7=-2\r\n");
}

}  // namespace
}  // namespace velmora
