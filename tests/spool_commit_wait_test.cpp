// The commit of an accepted message away from the session: the 250 waits for it, input behind
// the final dot waits with it, a taken name moves on to the next, a failed commit ends the
// session, and a session that ended meanwhile still has its message land. The fake committer
// completes each commit only when the test says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "server/server.h"
#include "support/engine_harness.h"

namespace velmora {
namespace {

// Ends in CRLF, so the "." line sent after it is the final dot.
const std::string kBody = "Subject: test\r\n\r\n" + std::string(90, 'x') + "\r\n";

class SpoolCommitWaitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        h.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=96,5,-,\r\n");
        ASSERT_EQ(h.Start().outcome, StartupOutcome::Running);
        // With autoCommit off, each commit is held in the fake committer until CompleteNext or
        // FailNext is called.
        h.autoCommit = false;
    }
    // A session with one inbound recipient that has sent DATA; the 354 is checked.
    int Ready(const std::string& peer = "192.0.2.5") {
        const int slot = h.OpenTransaction("s@example.org", peer);
        h.Feed(slot, "RCPT TO:<user@example.test>\r\n");
        EXPECT_EQ(h.Feed(slot, "DATA\r\n"), "354 OK End with <CRLF>.<CRLF>\r\n");
        return slot;
    }
    bool InSpool(const std::string& name) const {
        return std::filesystem::exists(h.folder.file("SPOOL.DIR/" + name));
    }

    EngineHarness h;
};

TEST_F(SpoolCommitWaitTest, ReplyAndPipelinedCommandsWaitForTheCommitThenLeaveInOrder) {
    const int slot = Ready();
    // The final dot and two pipelined commands arrive together, and nothing is sent while the
    // commit is held.
    EXPECT_EQ(h.Feed(slot, kBody + ".\r\nMAIL FROM:<t@example.org>\r\nNOOP\r\n"), "");
    ASSERT_EQ(h.committer.InFlight(), 1u);
    EXPECT_EQ(h.committer.Next().finalName, "S0000001.IN");
    // The commit moves the slot's temporary file to the first free spool name.
    EXPECT_EQ(h.committer.Next().tempPath, h.server.reception.TempSpoolName(slot));
    EXPECT_FALSE(InSpool("S0000001.IN"));
    // Nothing is counted and nothing appears in the spool until the commit completes.
    EXPECT_EQ(h.server.stats.Get(kStatAcceptedMails), 0);
    EXPECT_EQ(h.Feed(slot, "RSET\r\n"), "");  // still held: arrived while waiting

    // Completion sends the 250, then one reply per held command in arrival order, the RSET
    // included.
    h.committer.CompleteNext();
    EXPECT_EQ(h.sockets.connections[slot].sent.substr(
                  h.sockets.connections[slot].sent.find("250 Accepted")),
              "250 Accepted\r\n250 OK\r\n250 OK\r\n250 OK\r\n");
    EXPECT_NE(h.Spool("S0000001.IN").find(kBody), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(h.server.reception.TempSpoolName(slot)));
    EXPECT_EQ(h.server.stats.Get(kStatAcceptedMails), 1);
    EXPECT_EQ(h.server.log.RrdCounters[kRrdAccepted], 1);
    EXPECT_TRUE(h.server.run.InboundPending);
    // After the held RSET, the session is back in Ready with no wait pending.
    EXPECT_EQ(h.session(slot).State, SessionState::Ready);
    EXPECT_EQ(h.session(slot).Waiting, WaitKind::None);
    const std::vector<std::string> log = h.LogOf(slot);
    // The log shows that the held commands were read only after the 250 went out.
    const auto accepted = std::find(log.begin(), log.end(), "> 250 Accepted");
    EXPECT_EQ(std::vector<std::string>(accepted, log.end()),
              (std::vector<std::string>{"> 250 Accepted", "< MAIL FROM:<t@example.org>", "> 250 OK",
                                        "< NOOP", "> 250 OK", "< RSET", "> 250 OK"}));
}

TEST_F(SpoolCommitWaitTest, ANameTakenMeanwhileMovesOnToTheNextFreeName) {
    const int slot = Ready();
    h.Feed(slot, kBody + ".\r\n");
    // Another program takes the first name before the commit completes.
    h.folder.write("SPOOL.DIR/S0000001.IN", "another program");
    // That completion finds the name taken, so no reply is sent and a second commit starts for the
    // next name.
    h.committer.CompleteNext();
    EXPECT_EQ(h.sockets.connections[slot].sent.find("250 Accepted"), std::string::npos);
    ASSERT_EQ(h.committer.InFlight(), 1u);
    EXPECT_EQ(h.committer.Next().finalName, "S0000002.IN");
    h.committer.CompleteNext();
    EXPECT_EQ(h.Feed(slot, "NOOP\r\n"), "250 OK\r\n");
    EXPECT_NE(h.sockets.connections[slot].sent.find("250 Accepted\r\n250 OK\r\n"),
              std::string::npos);
    EXPECT_EQ(h.Spool("S0000001.IN"), "another program");
    EXPECT_NE(h.Spool("S0000002.IN").find(kBody), std::string::npos);
    // The spool counter has moved past both names, while the message itself counts once.
    EXPECT_EQ(h.server.spool.counter, 2);
    EXPECT_EQ(h.server.stats.Get(kStatAcceptedMails), 1);
}

TEST(SpoolCommitFailureTest, AFailedCommitIsAnsweredThenTakesTheSessionFailurePath) {
    struct Case {
        int error;
        const char* text;
        const char* reply;  // storage that ran out is told apart from other failures
    };
    const Case cases[] = {
        {EIO, "Input/output error", "451 4.3.0 Local error in processing"},
        {ENOSPC, "No space left on device", "452 4.3.1 Insufficient system storage"},
        {EDQUOT, "Disk quota exceeded", "452 4.3.1 Insufficient system storage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EngineHarness h;
        h.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=96,5,-,\r\n");
        ASSERT_EQ(h.Start().outcome, StartupOutcome::Running);
        h.autoCommit = false;
        const int slot = h.OpenTransaction("s@example.org", "192.0.2.5");
        // The NOOP pipelined after the dot must never get a reply.
        h.Feed(slot, "RCPT TO:<user@example.test>\r\nDATA\r\n" + kBody + ".\r\nNOOP\r\n");
        h.committer.FailNext(c.error);
        // The expected log line is the spool folder and final name, a colon, and the error text.
        const std::string error = h.server.settings.SpoolDir + "S0000001.IN: " + c.text;
        EXPECT_FALSE(h.Open(slot));
        const std::string& sent = h.sockets.connections[slot].sent;
        // After the 354, only the failure reply was sent; the NOOP got nothing.
        EXPECT_EQ(sent.substr(sent.find("354")),
                  "354 OK End with <CRLF>.<CRLF>\r\n" + std::string(c.reply) + "\r\n");
        EXPECT_EQ(h.LogOf(slot).back(), error);
        EXPECT_NE(h.ProtocolLog().find(error), std::string::npos);
        // One beep for the failure.
        EXPECT_EQ(h.host.beeps, 1);
        EXPECT_EQ(h.server.stats.Get(kStatAcceptedMails), 0);
        EXPECT_FALSE(h.server.run.InboundPending);
        EXPECT_EQ(h.SpoolNames(), std::vector<std::string>{});
    }
}

TEST_F(SpoolCommitWaitTest, ASessionThatEndsDuringItsCommitStillHasItsMessageLand) {
    // A window registered under this name gives the host a target for posts, checked below.
    h.host.windows["Velmora-Router"] = 77;
    const int slot = Ready();
    h.Feed(slot, kBody + ".\r\n");
    const size_t sentBefore = h.sockets.connections[slot].sent.size();
    h.server.OnDisconnected(slot);
    // The session ends while its commit is still held.
    EXPECT_FALSE(h.Open(slot));
    // The temporary name stays the in-flight file's: a new connection gets another slot.
    const int next = h.Connect("192.0.2.9");
    // The slot stays taken while its commit is in flight, because the temporary file is named
    // after the slot.
    EXPECT_NE(next, slot);
    EXPECT_TRUE(std::filesystem::exists(h.server.reception.TempSpoolName(slot)));
    EXPECT_TRUE(h.host.DeliveredPosts().empty());

    h.committer.CompleteNext();
    // Landing sends nothing to the ended connection.
    EXPECT_EQ(h.sockets.connections[slot].sent.size(), sentBefore);
    EXPECT_NE(h.Spool("S0000001.IN").find(kBody), std::string::npos);
    EXPECT_EQ(h.server.stats.Get(kStatAcceptedMails), 1);
    EXPECT_EQ(h.session(slot).Waiting, WaitKind::None);
    h.Feed(next, "QUIT\r\n");
    // Exactly one post went out once the message landed.
    ASSERT_EQ(h.host.DeliveredPosts().size(), 1u);
    EXPECT_EQ(h.host.DeliveredPosts()[0].message, 1028u);
    // The slot is handed out again only after the commit has finished.
    EXPECT_EQ(h.Connect("192.0.2.10"), slot);  // free again once it landed
}

TEST_F(SpoolCommitWaitTest, AWaitingSessionIsNotReadAndItsIdleTimerDoesNotRun) {
    const int slot = Ready();
    FakeSocketPort::Connection& socket = h.sockets.connections[slot];
    h.Feed(slot, kBody + ".\r\n");
    // Its client waits in the socket's buffers, and however long the disk takes is not idling.
    EXPECT_TRUE(socket.paused);
    // The paused socket is not read, and an idle time of 0 keeps the idle timer from running
    // during the wait.
    EXPECT_EQ(socket.idleMs, 0);
    h.clock.Advance(34);
    h.server.OnIdleTimeout(slot);  // a timer that ran out as the wait began
    // A timeout that arrives during the wait does not end the session.
    EXPECT_TRUE(h.Open(slot));

    h.committer.CompleteNext();
    EXPECT_TRUE(h.Open(slot));
    EXPECT_NE(socket.sent.find("250 Accepted\r\n"), std::string::npos);
    EXPECT_FALSE(socket.paused);
    // After the reply, the socket is resumed and its idle time is set back to the table value.
    EXPECT_EQ(socket.idleMs, h.server.table.idleMs);
    const std::vector<std::string> log = h.LogOf(slot);
    EXPECT_EQ(std::find(log.begin(), log.end(), "421 Timeout"), log.end());
}

TEST_F(SpoolCommitWaitTest, ASessionThatEndsDuringItsCommitHasTheCommitAsItsOutcome) {
    struct Case {
        const char* name;
        int error;  // of the commit; 0 lands it
        const char* outcome;
        const char* journal;
    };
    const Case cases[] = {
        {"landed", 0, "250 Accepted To=user@example.test From=s@example.org",
         "<6>[1] 192.0.2.5: 250 Accepted Spool=S0000001.IN To=user@example.test"},
        {"failed", EIO, "S0000001.IN: Input/output error To=user@example.test",
         "<3>[1] 192.0.2.5: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness fresh;
        fresh.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=96,5,-,\r\n");
        ASSERT_EQ(fresh.Start().outcome, StartupOutcome::Running);
        fresh.autoCommit = false;
        const int slot = fresh.OpenTransaction("s@example.org", "192.0.2.5");
        fresh.Feed(slot, "RCPT TO:<user@example.test>\r\nDATA\r\n" + kBody + ".\r\n");
        fresh.server.OnDisconnected(slot);
        // A session ending mid-commit is not logged as an unexpected disconnect; its commit
        // decides what is logged.
        EXPECT_EQ(fresh.ProtocolLog().find("421 Unexpected disconnect"), std::string::npos);
        if (c.error == 0) {
            fresh.committer.CompleteNext();
        } else {
            fresh.committer.FailNext(c.error);
        }
        // A landed message logs its 250 with recipient and sender, and a failed one logs the name
        // and error with the recipient. Neither case logs any 421.
        EXPECT_NE(fresh.ProtocolLog().find(c.outcome), std::string::npos) << fresh.ProtocolLog();
        EXPECT_EQ(fresh.ProtocolLog().find("421"), std::string::npos);
        // The journal line for the session starts with priority 6 when the message landed and 3
        // when the commit failed.
        const auto journal =
            std::find_if(fresh.host.events.begin(), fresh.host.events.end(),
                         [&](const std::string& e) { return e.rfind(c.journal, 0) == 0; });
        EXPECT_NE(journal, fresh.host.events.end());
        EXPECT_EQ(fresh.SpoolNames().size(), c.error == 0 ? 1u : 0u);
        EXPECT_EQ(fresh.server.stats.Get(kStatAcceptedMails), c.error == 0 ? 1 : 0);
    }
}

TEST_F(SpoolCommitWaitTest, UnloadFinishesCommitsInFlightBeforeClosingSessions) {
    const int slot = Ready();
    h.Feed(slot, kBody + ".\r\n");
    // Unload completes the held commit first, so the client still receives its 250 and the message
    // is in the spool before the session closes.
    h.server.Unload();
    EXPECT_EQ(h.committer.InFlight(), 0u);
    EXPECT_NE(h.sockets.connections[slot].sent.find("250 Accepted\r\n"), std::string::npos);
    EXPECT_FALSE(h.Open(slot));
    EXPECT_NE(h.Spool("S0000001.IN").find(kBody), std::string::npos);
}

}  // namespace
}  // namespace velmora
