// Stress, with every session slot taken: the hand-over to a new client of the session doing
// least, short deadlines and budgets, the connection rate of an address, and the refusals in the
// logs. All on the fake clock, through the session table, since what is judged is what the
// sessions and the new client see.
#include "session/stress_mode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/server.h"
#include "support/engine_harness.h"

namespace velmora {
namespace {

std::string Peer(int n) {
    return "198.51.100." + std::to_string(n);
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A refusal's line in SMTP.TXT after its time stamp: the address in its field, the reason.
std::string Refusal(const std::string& address, const std::string& why) {
    return address + std::string(16 - address.size(), ' ') + "421 Too many connections: " + why;
}

const std::string kBody = "Subject: t\r\n\r\n" + std::string(90, 'x') + "\r\n";

class StressInSessionsTest : public ::testing::Test {
  protected:
    void Start(const std::string& keys = "") {
        h.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=96,5,-,\r\n" + keys);
        ASSERT_EQ(h.Start().outcome, StartupOutcome::Running);
    }
    // n sessions from addresses of their own, each greeted and then quiet.
    std::vector<int> Quiet(int n, int first = 1) {
        std::vector<int> slots;
        for (int i = 0; i < n; ++i) {
            slots.push_back(h.Connect(Peer(first + i)));
            h.Feed(slots.back(), "EHLO client.example\r\n");
        }
        return slots;
    }
    // A session inside DATA.
    int InData(const std::string& peer) {
        const int slot = h.OpenTransaction("s@example.org", peer);
        EXPECT_EQ(h.Feed(slot, "RCPT TO:<postmaster>\r\nDATA\r\n"),
                  "250 OK\r\n354 OK End with <CRLF>.<CRLF>\r\n");
        return slot;
    }
    std::string Sent(int slot) { return h.sockets.connections[slot].sent; }
    bool AllOpen(const std::vector<int>& slots) {
        return std::all_of(slots.begin(), slots.end(), [&](int s) { return h.Open(s); });
    }

    EngineHarness h;
};

// ---------------------------------------------------------------------------------------------
// The hand-over

TEST_F(StressInSessionsTest, HandOverTakesTheSessionDoingLeast) {
    // Every slot taken; one session (the 16th) differs from the other thirty.
    struct Case {
        const char* name;
        char others;
        char odd;
        bool handedOver;  // the odd one gives its slot; else the client is refused
    };
    // g: greeted, nothing since; i: greeted with EHLO; t: in a transaction; d: DATA above the
    // rate floor; s: DATA below it; w: waiting for its commit.
    const Case cases[] = {
        {"the session quiet longest among those without a transaction", 'i', 'g', true},
        {"no transaction before transactions going on", 'd', 'i', true},
        {"DATA below the rate floor before transactions going on", 't', 's', true},
        {"waiting for its commit: never", 'd', 'w', false},
        {"every session going on", 't', 'd', false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness fresh;
        fresh.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=96,5,-,\r\n");
        ASSERT_EQ(fresh.Start().outcome, StartupOutcome::Running);
        std::vector<int> held;
        std::vector<char> kinds;
        for (int i = 0; i < kSlotCount - 1; ++i) {
            held.push_back(fresh.Connect(Peer(i + 1)));
            kinds.push_back(i == 15 ? c.odd : c.others);
        }
        fresh.clock.Advance(2);
        for (size_t i = 0; i < held.size(); ++i) {
            const int slot = held[i];
            switch (kinds[i]) {
                case 'g':
                    fresh.Feed(slot, "NOOP\r\n");
                    break;
                case 'i':
                    fresh.Feed(slot, "EHLO client.example\r\n");
                    break;
                case 't':
                    fresh.Feed(slot, "EHLO client.example\r\nMAIL FROM:<s@example.org>\r\n");
                    break;
                default:
                    fresh.Feed(slot,
                               "EHLO client.example\r\nMAIL FROM:<s@example.org>\r\n"
                               "RCPT TO:<postmaster>\r\nDATA\r\n");
                    ASSERT_EQ(fresh.session(slot).State, SessionState::ReceivingData);
                    if (kinds[i] == 'w') {
                        fresh.autoCommit = false;
                        fresh.Feed(slot, kBody + ".\r\n");
                        ASSERT_EQ(fresh.session(slot).Waiting, WaitKind::SpoolCommit);
                    }
            }
        }
        fresh.clock.Advance(2);
        for (size_t i = 0; i < held.size(); ++i)
            if (kinds[i] == 'd') fresh.Feed(held[i], std::string(2000, 'y') + "\r\n");

        const int slot = fresh.Connect("192.0.2.77");
        const std::string greeting = fresh.sockets.connections[slot].sent;
        if (c.handedOver) {
            EXPECT_EQ(slot, held[15]);
            EXPECT_EQ(greeting.substr(0, 4), "220 ");
            const std::vector<std::string> log = fresh.LogOf(slot);
            EXPECT_NE(std::find(log.begin(), log.end(), "421 Timeout"), log.end());
            for (size_t i = 0; i < held.size(); ++i) {
                if (i != 15) {
                    EXPECT_TRUE(fresh.Open(held[i])) << i;
                }
            }
        } else {
            EXPECT_EQ(greeting, "421 Too many connections\r\n");
            for (int s : held) EXPECT_TRUE(fresh.Open(s));
        }
    }
}

TEST_F(StressInSessionsTest, NoSlotIsFreedForAnAddressHoldingOneOrConnectingTooOften) {
    Start();
    const std::vector<int> held = Quiet(kSlotCount - 1);
    ASSERT_TRUE(h.server.table.UnderStress());

    // The flood's own addresses get nothing the hand-over frees.
    const int again = h.Connect(Peer(1));
    EXPECT_EQ(Sent(again), "421 Too many connections\r\n");
    EXPECT_TRUE(AllOpen(held));

    // A new address is served, each time by a slot freed for it, up to 30 connections a minute.
    const std::string fast = "192.0.2.88";
    for (int i = 1; i <= 30; ++i) {
        const int slot = h.Connect(fast);
        ASSERT_EQ(Sent(slot).substr(0, 4), "220 ") << i;
        h.server.OnDisconnected(slot);
    }
    h.clock.Advance(10);  // past the last logged refusal
    const int refused = h.Connect(fast);
    EXPECT_EQ(Sent(refused), "421 Too many connections\r\n");
    EXPECT_NE(h.ProtocolLog().find(
                  Refusal("192.0.2.88", "connected 31 times in the last minute, under stress")),
              std::string::npos)
        << h.ProtocolLog();
    // Others are still served meanwhile.
    EXPECT_EQ(Sent(h.Connect("192.0.2.99")).substr(0, 4), "220 ");
}

TEST_F(StressInSessionsTest, UnderStressTheLastSlotsAreKeptForAddressesWithoutASession) {
    Start();
    const std::vector<int> quiet = Quiet(kSlotCount - 1);
    ASSERT_TRUE(h.server.table.UnderStress());
    for (int i = 0; i < 3; ++i) h.server.OnDisconnected(quiet[static_cast<size_t>(i)]);
    // An address with a session may take the first of three free slots, not the last two.
    EXPECT_EQ(Sent(h.Connect(Peer(4))).substr(0, 4), "220 ");
    EXPECT_EQ(Sent(h.Connect(Peer(4))), "421 Too many connections\r\n");
    EXPECT_NE(h.ProtocolLog().find(Refusal(
                  "198.51.100.4", "the last 2 slots kept for other addresses under stress")),
              std::string::npos)
        << h.ProtocolLog();
    EXPECT_EQ(Sent(h.Connect("192.0.2.60")).substr(0, 4), "220 ");
    EXPECT_EQ(Sent(h.Connect("192.0.2.61")).substr(0, 4), "220 ");
}

// ---------------------------------------------------------------------------------------------
// Deadlines and budgets

TEST_F(StressInSessionsTest, UnderStressDeadlinesShortenAndDataMustKeepTheFloor) {
    Start();
    const std::vector<int> quiet = Quiet(kSlotCount - 4);
    EXPECT_EQ(h.sockets.connections[quiet.front()].idleMs, 30000);
    const int line = h.Connect("192.0.2.10");
    const int slow = InData("192.0.2.11");
    const int fast = InData("192.0.2.12");
    // The table is full: timers set before are shortened too.
    ASSERT_TRUE(h.server.table.UnderStress());
    EXPECT_EQ(h.sockets.connections[quiet.front()].idleMs, 10000);
    EXPECT_EQ(h.sockets.connections[line].idleMs, 10000);

    h.Feed(line, "NO");
    for (int second = 1; second <= 10; ++second) {
        h.clock.Advance(1);
        h.Feed(slow, std::string(38, 's') + "\r\n");
        h.Feed(fast, std::string(598, 'f') + "\r\n");
        if (second == 9) h.Feed(line, "O");
    }
    EXPECT_TRUE(h.Open(line));
    h.Feed(line, "P");
    EXPECT_FALSE(h.Open(line));  // 10 s inside one line
    EXPECT_FALSE(h.Open(slow));  // 40 B/s
    EXPECT_EQ(h.LogOf(slow).back(), "421 Timeout");
    EXPECT_EQ(h.Feed(fast, ".\r\n"), "250 Accepted\r\n");
}

TEST_F(StressInSessionsTest, OutsideStressNothingChanges) {
    Start();
    const std::vector<int> quiet = Quiet(kSlotCount - 4);  // one slot stays free
    const int line = h.Connect("192.0.2.10");
    const int slow = InData("192.0.2.11");
    ASSERT_FALSE(h.server.table.UnderStress());
    EXPECT_EQ(h.sockets.connections[line].idleMs, 30000);
    h.Feed(line, "NO");
    for (int second = 1; second <= 20; ++second) {
        h.clock.Advance(1);
        h.Feed(slow, std::string(38, 's') + "\r\n");
    }
    EXPECT_EQ(h.Feed(line, "OP\r\n"), "250 OK\r\n");
    EXPECT_EQ(h.Feed(slow, ".\r\n"), "250 Accepted\r\n");
    for (int i = 0; i < 20; ++i) ASSERT_EQ(h.Feed(line, "NOOP\r\n"), "250 OK\r\n");
    h.clock.Advance(100);
    EXPECT_EQ(h.Feed(line, "NOOP\r\n"), "250 OK\r\n");
}

TEST_F(StressInSessionsTest, StressEndsAWhileAfterTheTableHadRoomAgain) {
    Start("StressLinger=20\r\n");
    const std::vector<int> quiet = Quiet(kSlotCount - 1);
    ASSERT_TRUE(h.server.table.UnderStress());
    h.server.OnDisconnected(quiet[0]);
    h.clock.Advance(19);
    EXPECT_TRUE(h.server.table.UnderStress());
    // A connection that fills the table again renews stress.
    EXPECT_EQ(h.sockets.connections[h.Connect("192.0.2.50")].idleMs, 10000);
    h.server.OnDisconnected(quiet[1]);
    h.server.OnDisconnected(quiet[2]);
    h.clock.Advance(21);
    EXPECT_FALSE(h.server.table.UnderStress());
    EXPECT_EQ(h.sockets.connections[h.Connect("192.0.2.51")].idleMs, 30000);
}

TEST_F(StressInSessionsTest, UnderStressASessionHasABudgetOfCommandsAndOfAge) {
    Start("StressSessionAge=20\r\n");
    Quiet(kSlotCount - 4);
    const int chatty = h.Connect("192.0.2.10");
    const int sender = h.Connect("192.0.2.11");
    const int old = h.Connect("192.0.2.12");
    ASSERT_TRUE(h.server.table.UnderStress());

    // Ten commands without a transaction, the eleventh ends it.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(h.Feed(chatty, "NOOP\r\n"), "250 OK\r\n") << i;
    EXPECT_EQ(h.Feed(chatty, "NOOP\r\n"), "421 Too busy, try again later\r\n");
    EXPECT_FALSE(h.Open(chatty));

    // An accepted message starts the count afresh.
    h.Feed(sender, "EHLO client.example\r\nMAIL FROM:<s@example.org>\r\n");
    h.Feed(sender, "RCPT TO:<postmaster>\r\nDATA\r\n");
    EXPECT_EQ(h.Feed(sender, kBody + ".\r\n"), "250 Accepted\r\n");
    for (int i = 0; i < 10; ++i) ASSERT_EQ(h.Feed(sender, "NOOP\r\n"), "250 OK\r\n") << i;
    EXPECT_EQ(h.Feed(sender, "NOOP\r\n"), "421 Too busy, try again later\r\n");

    // Past its age a session ends at its next command.
    EXPECT_EQ(h.Feed(old, "EHLO client.example\r\n").substr(0, 4), "250-");
    h.clock.Advance(21);
    EXPECT_EQ(h.Feed(old, "NOOP\r\n"), "421 Too busy, try again later\r\n");
    EXPECT_NE(h.ProtocolLog().find("421 Too busy, try again later"), std::string::npos);
}

TEST_F(StressInSessionsTest, StressModeOffKeepsTheOldHandOver) {
    Start("StressMode=0\r\n");
    const std::vector<int> quiet = Quiet(kSlotCount - 1);
    EXPECT_FALSE(h.server.table.UnderStress());
    EXPECT_EQ(Sent(h.Connect("192.0.2.77")), "421 Too many connections\r\n");
    EXPECT_EQ(h.sockets.connections[quiet.front()].idleMs, 30000);
    EXPECT_TRUE(AllOpen(quiet));
}

// ---------------------------------------------------------------------------------------------
// Refusals in the logs

TEST_F(StressInSessionsTest, RefusalsAreLoggedAtMostOnceInTenSecondsWithTheCountLeftOut) {
    Start("StressMode=0\r\n");
    const std::vector<int> quiet = Quiet(kSlotCount - 1);
    for (int i = 0; i < 3; ++i) {
        h.Connect("192.0.2." + std::to_string(100 + i));
        h.clock.Advance(3);
    }
    EXPECT_EQ(Count(h.ProtocolLog(), "421 Too many connections"), 1u);
    EXPECT_NE(h.ProtocolLog().find(Refusal("192.0.2.100", "every session slot taken\r\n")),
              std::string::npos);
    h.clock.Advance(1);
    h.Connect("192.0.2.103");
    EXPECT_NE(h.ProtocolLog().find(Refusal("192.0.2.103",
                                           "every session slot taken; 2 more refused since the "
                                           "last such line")),
              std::string::npos)
        << h.ProtocolLog();
    // The journal has them as well, as the outcome of the extra socket's client.
    EXPECT_EQ(std::count_if(h.host.events.begin(), h.host.events.end(),
                            [](const std::string& e) {
                                return e.find("421 Too many connections: ") != std::string::npos;
                            }),
              2);
    EXPECT_NE(std::find(h.host.events.begin(), h.host.events.end(),
                        "<4>[32] 192.0.2.100: 421 Too many connections: every session slot taken"),
              h.host.events.end());

    // The per-address limit says so.
    h.clock.Advance(10);
    for (int i = 0; i < 6; ++i) h.server.OnDisconnected(quiet[static_cast<size_t>(i)]);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Sent(h.Connect("203.0.113.9")).substr(0, 4), "220 ");
    EXPECT_EQ(Sent(h.Connect("203.0.113.9")), "421 Too many connections\r\n");
    EXPECT_NE(h.ProtocolLog().find(Refusal("203.0.113.9", "5 sessions from this address")),
              std::string::npos);
    EXPECT_EQ(h.server.stats.Get(kStatTooManyConns), 5);
}

}  // namespace
}  // namespace velmora
