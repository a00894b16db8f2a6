// A session waiting at MAIL FROM for the block list's answer, which a stand-in resolver gives
// later: other sessions go on, buffered commands follow in order, and what each kind of answer
// means for the reply and the cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/ipv4.h"
#include "protect/dnsbl_cache.h"
#include "server/server.h"
#include "support/engine_harness.h"

namespace velmora {
namespace {

constexpr const char* kZone = "bl.example.org";

// Holds each lookup until the test answers it.
class LaterResolver : public Resolver {
  public:
    std::vector<std::string> asked;
    Done pending;
    int cancels = 0;

    void Lookup(const std::string& hostName, Done done) override {
        asked.push_back(hostName);
        pending = std::move(done);
    }
    void Cancel() override {
        ++cancels;
        pending = nullptr;
    }
    bool Out() const { return static_cast<bool>(pending); }
    void Answer(DnsAnswer::Kind kind, std::vector<uint32_t> addresses = {}) {
        ASSERT_TRUE(Out());
        Done done = std::move(pending);
        pending = nullptr;
        done(DnsAnswer{kind, std::move(addresses)});
    }
};

// A server started on the block list zone with its lookups going to resolver.
bool StartWithZone(EngineHarness& h, LaterResolver& resolver, int opts = 96) {
    h.folder.write("TAVELKIN.INI", std::string("[SMTP]\r\nRBL=") + kZone +
                                       "\r\nOpts=" + std::to_string(opts) + ",5,-,\r\n");
    if (h.Start().outcome != StartupOutcome::Running) return false;
    h.server.UseResolver(&resolver);
    return true;
}

class DnsblWaitTest : public ::testing::Test {
  protected:
    void Start(int opts = 96) { ASSERT_TRUE(StartWithZone(h, dns, opts)); }
    // A greeted ESMTP client from peer; its MAIL FROM is sent with the given tail.
    int Greeted(const std::string& peer) {
        const int slot = h.Connect(peer);
        h.Feed(slot, "EHLO client.example.org\r\n");
        return slot;
    }
    std::string SentSince(int slot, size_t before) {
        return h.sockets.connections[slot].sent.substr(before);
    }
    size_t SentSize(int slot) { return h.sockets.connections[slot].sent.size(); }
    int RefusalLogLines() const {
        return static_cast<int>(std::count_if(
            h.host.shownLines.begin(), h.host.shownLines.end(), [](const std::string& line) {
                return line.find("the list refused the query") != std::string::npos;
            }));
    }

    EngineHarness h;  // 2024-03-05 14:03:07, a Tuesday (weekday 2)
    LaterResolver dns;
};

TEST_F(DnsblWaitTest, AnotherSessionGoesOnWhileTheFirstWaitsAndTakesItsTurnAfterIt) {
    Start();
    const int waiting = Greeted("192.0.2.5");
    EXPECT_EQ(h.Feed(waiting, "MAIL FROM:<a@example.org>\r\n"), "");
    EXPECT_EQ(h.session(waiting).Waiting, WaitKind::DnsblVerdict);
    EXPECT_EQ(dns.asked, std::vector<std::string>{"5.2.0.192.bl.example.org"});
    // Its client is not read meanwhile, and the wait is not idling.
    EXPECT_TRUE(h.sockets.connections[waiting].paused);
    EXPECT_EQ(h.sockets.connections[waiting].idleMs, 0);

    const int other = Greeted("198.51.100.7");
    EXPECT_EQ(h.Feed(other, "NOOP\r\n"), "250 OK\r\n");
    // It arrives while the query is out: never let through unchecked, it waits for its turn.
    EXPECT_EQ(h.Feed(other, "MAIL FROM:<b@example.org>\r\n"), "");
    EXPECT_EQ(h.session(other).Waiting, WaitKind::DnsblVerdict);
    EXPECT_EQ(dns.asked.size(), 1u);

    const size_t before = SentSize(waiting);
    const size_t otherBefore = SentSize(other);
    h.clock.Advance(3);  // the first answer is slow; the turn after it is asked at once
    dns.Answer(DnsAnswer::Kind::Addresses, {InetAddr("127.0.0.2")});
    EXPECT_EQ(SentSince(waiting, before), "550 IP blacklisted in bl.example.org\r\n");
    EXPECT_EQ(h.session(waiting).Waiting, WaitKind::None);
    EXPECT_FALSE(h.sockets.connections[waiting].paused);
    EXPECT_EQ(h.sockets.connections[waiting].idleMs, h.server.table.idleMs);
    EXPECT_EQ(SentSince(other, otherBefore), "");
    EXPECT_EQ(dns.asked, (std::vector<std::string>{"5.2.0.192.bl.example.org",
                                                   "7.100.51.198.bl.example.org"}));
    dns.Answer(DnsAnswer::Kind::Addresses, {InetAddr("127.0.0.2")});
    EXPECT_EQ(SentSince(other, otherBefore), "550 IP blacklisted in bl.example.org\r\n");
    EXPECT_EQ(h.server.stats.Get(kStatBlockedByRbl), 2);
    EXPECT_EQ(h.server.dnsbl.Count(), 2);
}

// A never-answered query holds the list up: the clients behind it wait for their own turn,
// sessions of an address already being asked share its answer, and once too many addresses
// wait the next is told to come back later. None passes unchecked.
TEST_F(DnsblWaitTest, ListedClientsBehindASlowLookupAreRefusedOrToldToComeBack) {
    Start();
    const int slow = Greeted("192.0.2.1");
    h.Feed(slow, "MAIL FROM:<a@example.org>\r\n");
    std::vector<int> queued;
    for (const char* peer : {"198.51.100.1", "198.51.100.2", "198.51.100.1"}) {
        queued.push_back(Greeted(peer));
        EXPECT_EQ(h.Feed(queued.back(), "MAIL FROM:<b@example.org>\r\n"), "") << peer;
    }
    const int turned = Greeted("198.51.100.3");
    EXPECT_EQ(h.Feed(turned, "MAIL FROM:<b@example.org>\r\n"),
              "451 RBL check busy, try again later\r\n");
    EXPECT_EQ(h.session(turned).State, SessionState::Ready);
    EXPECT_NE(h.ProtocolLog().find("451 RBL check busy"), std::string::npos);
    // A second session of the address being asked shares that answer rather than queue.
    const int twin = Greeted("192.0.2.1");
    EXPECT_EQ(h.Feed(twin, "MAIL FROM:<c@example.org>\r\n"), "");

    std::vector<size_t> before;
    for (int slot : queued) before.push_back(SentSize(slot));
    const size_t slowBefore = SentSize(slow);
    const size_t twinBefore = SentSize(twin);
    h.clock.Advance(3);
    dns.Answer(DnsAnswer::Kind::TimedOut);
    EXPECT_EQ(SentSince(slow, slowBefore), "250 OK\r\n");
    EXPECT_EQ(SentSince(twin, twinBefore), "250 OK\r\n");
    EXPECT_EQ(dns.asked.back(), "1.100.51.198.bl.example.org");
    dns.Answer(DnsAnswer::Kind::Addresses, {InetAddr("127.0.0.2")});
    EXPECT_EQ(dns.asked.back(), "2.100.51.198.bl.example.org");
    dns.Answer(DnsAnswer::Kind::Addresses, {InetAddr("127.0.0.2")});
    EXPECT_FALSE(dns.Out());
    for (size_t i = 0; i < queued.size(); ++i)
        EXPECT_EQ(SentSince(queued[i], before[i]), "550 IP blacklisted in bl.example.org\r\n") << i;
    EXPECT_EQ(dns.asked.size(), 3u);
    EXPECT_EQ(h.server.stats.Get(kStatBlockedByRbl), 3);
}

TEST_F(DnsblWaitTest, PipelinedCommandsAreAnsweredInOrderAfterTheVerdict) {
    Start();
    const int slot = Greeted("192.0.2.5");
    EXPECT_EQ(h.Feed(slot, "MAIL FROM:<a@example.org>\r\nRSET\r\nNOOP\r\n"), "");
    EXPECT_EQ(h.session(slot).InputBuffer, "RSET\r\nNOOP\r\n");
    // More input while waiting stays behind it.
    EXPECT_EQ(h.Feed(slot, "MAIL FROM:<c@example.org>\r\n"), "");

    const size_t before = SentSize(slot);
    dns.Answer(DnsAnswer::Kind::NoSuchName);
    // The second MAIL FROM is within two seconds of the start of the last lookup: unchecked.
    EXPECT_EQ(SentSince(slot, before), "250 OK\r\n250 OK\r\n250 OK\r\n250 OK\r\n");
    EXPECT_EQ(h.session(slot).State, SessionState::InTransaction);
    EXPECT_EQ(h.session(slot).tx.Sender, "c@example.org");
    EXPECT_EQ(dns.asked.size(), 1u);
}

TEST_F(DnsblWaitTest, WarningModeMarksTheSessionWhenTheVerdictComes) {
    Start(96 + 2);
    const int slot = Greeted("192.0.2.5");
    EXPECT_EQ(h.Feed(slot, "MAIL FROM:<a@example.org>\r\n"), "");
    const size_t before = SentSize(slot);
    dns.Answer(DnsAnswer::Kind::Addresses, {InetAddr("127.0.0.4")});
    EXPECT_EQ(SentSince(slot, before), "250 OK\r\n");
    EXPECT_TRUE(h.session(slot).Has(FlagRblWarn));
    EXPECT_EQ(h.server.stats.Get(kStatBlockedByRbl), 1);
}

TEST_F(DnsblWaitTest, WhatEachAnswerMeansForTheReplyAndTheCache) {
    using Kind = DnsAnswer::Kind;
    struct Case {
        std::string what;
        Kind kind;
        std::string address;  // of an Addresses answer
        bool listed;
        bool cached;
    };
    const std::vector<Case> cases = {
        {"listing code", Kind::Addresses, "127.0.0.2", true, true},
        {"top of the listing codes", Kind::Addresses, "127.255.254.255", true, true},
        {"refusal .252", Kind::Addresses, "127.255.255.252", false, false},
        {"refusal .254", Kind::Addresses, "127.255.255.254", false, false},
        {"refusal .255", Kind::Addresses, "127.255.255.255", false, false},
        {"outside 127/8", Kind::Addresses, "10.0.0.1", false, false},
        {"NXDOMAIN", Kind::NoSuchName, "", false, true},
        {"SERVFAIL", Kind::Failed, "", false, true},
        {"time-out", Kind::TimedOut, "", false, true},
    };
    for (const Case& c : cases) {
        EngineHarness fresh;
        LaterResolver resolver;
        ASSERT_TRUE(StartWithZone(fresh, resolver));
        const int slot = fresh.Connect("192.0.2.5");
        fresh.Feed(slot, "EHLO client.example.org\r\n");
        EXPECT_EQ(fresh.Feed(slot, "MAIL FROM:<a@example.org>\r\n"), "") << c.what;
        const size_t before = fresh.sockets.connections[slot].sent.size();
        std::vector<uint32_t> addresses;
        if (!c.address.empty()) addresses.push_back(InetAddr(c.address));
        resolver.Answer(c.kind, addresses);
        EXPECT_EQ(fresh.sockets.connections[slot].sent.substr(before),
                  c.listed ? "550 IP blacklisted in bl.example.org\r\n" : "250 OK\r\n")
            << c.what;
        const RblEntry& entry = fresh.server.dnsbl.Entries().at(0);
        EXPECT_EQ(entry.address, c.cached ? InetAddr("192.0.2.5") : 0u) << c.what;
        if (c.cached) {
            EXPECT_EQ(entry.info, 2 + (c.listed ? kRblListed : 0)) << c.what;
        }
        EXPECT_EQ(fresh.server.dnsbl.Count(), c.cached ? 1 : 0) << c.what;
        const bool refusal = !c.address.empty() && !c.listed;
        const std::string line =
            "RBL: bl.example.org answered " + c.address + ": the list refused the query";
        const bool logged = std::any_of(
            fresh.host.shownLines.begin(), fresh.host.shownLines.end(),
            [&line](const std::string& l) { return l.find(line) != std::string::npos; });
        EXPECT_EQ(logged, refusal) << c.what;
        EXPECT_EQ(fresh.ProtocolLog().find(line) != std::string::npos, refusal) << c.what;
    }
}

TEST_F(DnsblWaitTest, ARefusalIsLoggedOncePerHourPerZone) {
    Start();
    auto refuse = [this](const std::string& peer) {
        const int slot = Greeted(peer);
        h.Feed(slot, "MAIL FROM:<a@example.org>\r\n");
        dns.Answer(DnsAnswer::Kind::Addresses, {InetAddr("127.255.255.254")});
        h.Feed(slot, "QUIT\r\n");
    };
    refuse("192.0.2.1");
    EXPECT_EQ(RefusalLogLines(), 1);
    h.clock.Advance(3597);
    refuse("192.0.2.2");
    EXPECT_EQ(RefusalLogLines(), 1);
    h.clock.Advance(3);  // an hour after the first
    refuse("192.0.2.3");
    EXPECT_EQ(RefusalLogLines(), 2);
    // Another zone has its own hour.
    h.server.dnsbl.ChangeZone("other.example.org");
    h.clock.Advance(2);
    refuse("192.0.2.4");
    EXPECT_EQ(RefusalLogLines(), 3);
    EXPECT_EQ(dns.asked.size(), 4u);
}

// The spacing counts from the start of the last lookup, so a slow one leaves no window behind
// it in which clients pass unchecked.
TEST_F(DnsblWaitTest, TheSpacingCountsFromTheStartOfTheLastLookup) {
    struct Case {
        int64_t lookupSeconds;
        int64_t afterAnswer;
        bool asked;
    };
    const std::vector<Case> cases = {{10, 0, true}, {2, 0, true},  {1, 0, false}, {1, 1, true},
                                     {0, 0, false}, {0, 1, false}, {0, 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lookupSeconds) + " s, then " + std::to_string(c.afterAnswer) +
                     " s");
        EngineHarness fresh;
        LaterResolver resolver;
        ASSERT_TRUE(StartWithZone(fresh, resolver));
        const int first = fresh.Connect("192.0.2.1");
        fresh.Feed(first, "EHLO client.example.org\r\nMAIL FROM:<a@example.org>\r\n");
        fresh.clock.Advance(c.lookupSeconds);
        resolver.Answer(DnsAnswer::Kind::TimedOut);
        fresh.clock.Advance(c.afterAnswer);
        const int second = fresh.Connect("192.0.2.2");
        fresh.Feed(second, "EHLO client.example.org\r\n");
        EXPECT_EQ(fresh.Feed(second, "MAIL FROM:<a@example.org>\r\n"), c.asked ? "" : "250 OK\r\n");
        EXPECT_EQ(resolver.asked.size(), c.asked ? 2u : 1u);
    }
}

TEST_F(DnsblWaitTest, ASessionClosedWhileWaitingGetsNoReplyButTheAnswerIsKept) {
    Start();
    const int slot = Greeted("192.0.2.5");
    h.Feed(slot, "MAIL FROM:<a@example.org>\r\nNOOP\r\n");
    h.server.OnDisconnected(slot);
    // The slot is taken again by another client, which waits for its own turn: the answer for
    // the one that left is not its verdict.
    const int next = Greeted("198.51.100.9");
    ASSERT_EQ(next, slot);
    EXPECT_EQ(h.Feed(next, "MAIL FROM:<b@example.org>\r\n"), "");
    const size_t before = SentSize(next);
    h.clock.Advance(1);
    dns.Answer(DnsAnswer::Kind::Addresses, {InetAddr("127.0.0.2")});
    EXPECT_EQ(SentSince(next, before), "");
    EXPECT_EQ(h.server.stats.Get(kStatBlockedByRbl), 0);
    EXPECT_EQ(h.server.dnsbl.Entries().at(0).address, InetAddr("192.0.2.5"));
    EXPECT_EQ(h.server.dnsbl.Entries().at(0).info, 2 + kRblListed);
    ASSERT_EQ(dns.asked.back(), "9.100.51.198.bl.example.org");
    dns.Answer(DnsAnswer::Kind::NoSuchName);
    EXPECT_EQ(SentSince(next, before), "250 OK\r\n");
    EXPECT_EQ(h.session(next).State, SessionState::InTransaction);

    // One that leaves while it waits behind another gives up its turn.
    const int first = Greeted("192.0.2.6");
    h.clock.Advance(2);
    h.Feed(first, "MAIL FROM:<a@example.org>\r\n");
    const int leaving = Greeted("192.0.2.7");
    h.Feed(leaving, "MAIL FROM:<a@example.org>\r\n");
    h.server.OnDisconnected(leaving);
    dns.Answer(DnsAnswer::Kind::NoSuchName);
    EXPECT_FALSE(dns.Out());
    EXPECT_EQ(dns.asked.back(), "6.2.0.192.bl.example.org");
}

TEST_F(DnsblWaitTest, UnloadCancelsTheLookupThatIsOutAndTheTurnsBehindIt) {
    Start();
    const int slot = Greeted("192.0.2.5");
    h.Feed(slot, "MAIL FROM:<a@example.org>\r\n");
    ASSERT_TRUE(dns.Out());
    const int behind = Greeted("198.51.100.7");
    h.Feed(behind, "MAIL FROM:<b@example.org>\r\n");
    const size_t before = SentSize(slot);
    const size_t behindBefore = SentSize(behind);
    h.server.Unload();
    EXPECT_EQ(SentSince(behind, behindBefore), "");
    EXPECT_EQ(dns.cancels, 1);
    EXPECT_FALSE(dns.Out());
    EXPECT_FALSE(h.server.dnsbl.LookupOut());
    EXPECT_EQ(SentSince(slot, before), "");
    EXPECT_EQ(h.server.dnsbl.Count(), 0);
}

}  // namespace
}  // namespace velmora
