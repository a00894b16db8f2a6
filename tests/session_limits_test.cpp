// The limits that keep one client from starving the rest: output queued per session, the
// deadline of a command line and the rate of DATA.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/ipv4.h"
#include "server/server.h"
#include "support/engine_harness.h"

namespace velmora {
namespace {

constexpr const char* kHelpReply =
    "211-SMTP statistics: X-STATS\r\n211 See RFC 2821 for standard commands\r\n";

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class SessionLimitsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        h.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=96,5,-,\r\n");
        ASSERT_EQ(h.Start().outcome, StartupOutcome::Running);
    }
    FakeSocketPort::Connection& Socket(int slot) { return h.sockets.connections[slot]; }

    EngineHarness h;
};

TEST_F(SessionLimitsTest, ClientThatDoesNotReadIsHeldAtTheCapAndGoesOnWhenDrained) {
    const int slot = h.Connect();
    Socket(slot).peerReads = false;
    Socket(slot).unsent = 0;
    const size_t lines = 5000;  // about 335 KB of replies, beyond the cap
    std::string input;
    for (size_t i = 0; i < lines; ++i) input += "HELP\r\n";
    const std::string replies = h.Feed(slot, input);

    const size_t reply = std::string(kHelpReply).size();
    EXPECT_GT(Socket(slot).unsent, kOutputCap);
    EXPECT_LE(Socket(slot).unsent, kOutputCap + reply);
    EXPECT_TRUE(Socket(slot).held);
    EXPECT_EQ(Socket(slot).resumeAt, kOutputLowMark);
    const size_t answered = Count(replies, kHelpReply);
    EXPECT_LT(answered, lines);
    EXPECT_TRUE(h.Open(slot));

    // The client reads: the buffered lines are answered, in order, none lost.
    Socket(slot).unsent = 0;
    Socket(slot).held = false;
    const size_t before = Socket(slot).sent.size();
    h.server.OnDrained(slot);
    EXPECT_EQ(answered + Count(Socket(slot).sent.substr(before), kHelpReply), lines);
    EXPECT_FALSE(Socket(slot).held);
    EXPECT_TRUE(h.session(slot).InputBuffer.empty());
}

TEST_F(SessionLimitsTest, CommandLineMustEndWithinItsDeadline) {
    struct Case {
        const char* name;
        int64_t stepSeconds;  // one byte per step, each within the idle time
        size_t bytes;
        bool cut;
    };
    const Case cases[] = {
        {"a slow line ending before the deadline", 25, 11, false},  // 250 s
        {"a line that never ends", 10, 40, true},                   // 390 s
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int slot = h.Connect();
        const std::string line = "NOOP" + std::string(c.bytes - 6, ' ') + "\r\n";
        std::string replies;
        for (size_t i = 0; i < line.size() && h.Open(slot); ++i) {
            if (i > 0) h.clock.Advance(c.stepSeconds);
            replies += h.Feed(slot, line.substr(i, 1));
        }
        EXPECT_EQ(!h.Open(slot), c.cut);
        if (c.cut) {
            EXPECT_EQ(h.LogOf(slot).back(), "421 Timeout");
            EXPECT_EQ(replies, "");
        } else {
            EXPECT_EQ(replies, "250 OK\r\n");
            // The next line has a deadline of its own.
            h.clock.Advance(200);
            EXPECT_EQ(h.Feed(slot, "NO"), "");
            h.clock.Advance(200);
            EXPECT_EQ(h.Feed(slot, "OP\r\n"), "250 OK\r\n");
            h.Feed(slot, "QUIT\r\n");
        }
    }
}

TEST_F(SessionLimitsTest, DataMustKeepItsMinimumRate) {
    struct Case {
        const char* name;
        size_t bytesPerStep;
        int64_t stepSeconds;
        int steps;
        bool cut;
    };
    const Case cases[] = {
        // 2 KB per 20 s is a slow link, far above 1 KB per 30 s.
        {"a slow link", 2048, 20, 60, false},
        {"a trickle of a line every 10 s", 30, 10, 60, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int slot = h.OpenTransaction();
        h.Feed(slot, "RCPT TO:<user@example.test>\r\n");
        ASSERT_EQ(h.Feed(slot, "DATA\r\n"), "354 OK End with <CRLF>.<CRLF>\r\n");
        h.Feed(slot, "Subject: slow\r\n\r\n");
        const std::string line = std::string(c.bytesPerStep - 2, 'x') + "\r\n";
        for (int i = 0; i < c.steps && h.Open(slot); ++i) {
            h.clock.Advance(c.stepSeconds);
            h.Feed(slot, line);
        }
        EXPECT_EQ(!h.Open(slot), c.cut);
        if (c.cut) {
            EXPECT_EQ(h.LogOf(slot).back(), "421 Timeout");
            EXPECT_NE(h.ProtocolLog().find("421 Timeout"), std::string::npos);
        } else {
            EXPECT_EQ(h.Feed(slot, ".\r\n"), "250 Accepted\r\n");
        }
    }
}

TEST_F(SessionLimitsTest, WithEverySlotTakenTheLongestStalledSessionMakesRoom) {
    struct Case {
        const char* name;
        const char* held;  // what each of the 31 sessions sent last
        bool admitted;
    };
    const Case cases[] = {
        {"slow clients inside a line", "NOO", true},
        {"clients between complete commands", "NOOP\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness fresh;
        // The rules without stress mode, which has a hand-over of its own.
        fresh.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=96,5,-,\r\nStressMode=0\r\n");
        ASSERT_EQ(fresh.Start().outcome, StartupOutcome::Running);
        std::vector<int> held;
        for (int i = 0; i < kSlotCount - 1; ++i) {
            held.push_back(fresh.Connect("198.51.100." + std::to_string(i + 1)));
            fresh.Feed(held.back(), c.held);
            fresh.clock.Advance(1);
        }
        fresh.clock.Advance(kStalledSeconds);
        const int slot = fresh.Connect("192.0.2.77");
        const std::string greeting = fresh.sockets.connections[slot].sent;
        if (c.admitted) {
            // The first of them has stalled longest and gave its slot.
            EXPECT_EQ(slot, held.front());
            EXPECT_EQ(greeting.substr(0, 4), "220 ");
            EXPECT_EQ(fresh.session(slot).PeerIp, InetAddr("192.0.2.77"));
            const std::vector<std::string> log = fresh.LogOf(slot);
            EXPECT_NE(std::find(log.begin(), log.end(), "421 Timeout"), log.end());
            for (size_t i = 1; i < held.size(); ++i) EXPECT_TRUE(fresh.Open(held[i]));
        } else {
            EXPECT_EQ(greeting, "421 Too many connections\r\n");
            for (int h : held) EXPECT_TRUE(fresh.Open(h));
        }
    }
}

TEST_F(SessionLimitsTest, ASessionWaitingForItsCommitIsNeverHandedOver) {
    // Thirty clients between commands and one slow sender hold every slot; the slow sender's final
    // dot is in and its commit in flight when a new client comes. Without stress mode, which
    // would hand it a quiet client's slot (its own rules keep the commit too).
    h.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=96,5,-,\r\nStressMode=0\r\n");
    h.server.smtp.Stress.on = false;
    h.autoCommit = false;
    for (int i = 0; i < kSlotCount - 2; ++i)
        h.Feed(h.Connect("198.51.100." + std::to_string(i + 1)), "NOOP\r\n");
    const int slow = h.OpenTransaction("s@example.org", "192.0.2.5");
    h.Feed(slow, "RCPT TO:<user@example.test>\r\n");
    ASSERT_EQ(h.Feed(slow, "DATA\r\n"), "354 OK End with <CRLF>.<CRLF>\r\n");
    const std::string body = "Subject: slow\r\n\r\n" + std::string(90, 'x') + "\r\n";
    h.Feed(slow, body.substr(0, 17));
    h.clock.Advance(kStalledSeconds + 10);
    h.Feed(slow, body.substr(17) + ".\r\n");
    ASSERT_EQ(h.committer.InFlight(), 1u);
    h.clock.Advance(1);

    const int late = h.Connect("192.0.2.77");
    EXPECT_NE(late, slow);
    EXPECT_EQ(h.sockets.connections[late].sent, "421 Too many connections\r\n");
    EXPECT_TRUE(h.Open(slow));
    const std::string temp = h.server.reception.TempSpoolName(slow);
    EXPECT_EQ(h.committer.Next().tempPath, temp);

    h.committer.CompleteNext();
    const std::string& sent = h.sockets.connections[slow].sent;
    EXPECT_EQ(sent.substr(sent.size() - 14), "250 Accepted\r\n");
    EXPECT_EQ(h.SpoolNames(), std::vector<std::string>{"S0000001.IN"});
    EXPECT_NE(h.Spool("S0000001.IN").find(body), std::string::npos);
}

}  // namespace
}  // namespace velmora
