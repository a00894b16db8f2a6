// The temporary file of a message is made away from the session: the 354 and any input behind
// DATA wait for it, a failed creation ends the session as a failed write did, and a session that
// ends meanwhile keeps its slot, and so its temporary name, until the creation is over. The fake
// committer creates the files only when the test says so.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "server/server.h"
#include "support/engine_harness.h"

namespace velmora {
namespace {

const std::string kBody = "Subject: test\r\n\r\n" + std::string(90, 'x') + "\r\n";

class SpoolOpenWaitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        h.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=96,5,-,\r\n");
        ASSERT_EQ(h.Start().outcome, StartupOutcome::Running);
        h.autoCommit = false;
        h.autoOpen = false;
    }
    // A session with one inbound recipient whose DATA waits for its file.
    int AtData(const std::string& peer = "192.0.2.5") {
        const int slot = h.OpenTransaction("s@example.org", peer);
        h.Feed(slot, "RCPT TO:<user@example.test>\r\n");
        EXPECT_EQ(h.Feed(slot, "DATA\r\n"), "");
        return slot;
    }
    std::string Temp(int slot) const { return h.server.reception.TempSpoolName(slot); }

    EngineHarness h;
};

TEST_F(SpoolOpenWaitTest, The354AndInputBehindDataWaitForTheFile) {
    const int slot = AtData();
    FakeSocketPort::Connection& socket = h.sockets.connections[slot];
    EXPECT_EQ(h.committer.OpensInFlight(), 1u);
    EXPECT_EQ(h.session(slot).Waiting, WaitKind::SpoolOpen);
    EXPECT_TRUE(socket.paused);
    EXPECT_EQ(socket.idleMs, 0);
    EXPECT_FALSE(std::filesystem::exists(Temp(slot)));
    // A client that sends its message without waiting for the 354.
    EXPECT_EQ(h.Feed(slot, kBody + ".\r\n"), "");
    h.clock.Advance(34);
    h.server.OnIdleTimeout(slot);  // waiting for the disk is not idling
    EXPECT_TRUE(h.Open(slot));

    h.committer.CompleteOpens();
    EXPECT_EQ(socket.sent.substr(socket.sent.find("354")), "354 OK End with <CRLF>.<CRLF>\r\n");
    ASSERT_EQ(h.committer.InFlight(), 1u);
    EXPECT_EQ(h.committer.Next().tempPath, Temp(slot));
    h.committer.CompleteNext();
    EXPECT_NE(socket.sent.find("354 OK End with <CRLF>.<CRLF>\r\n250 Accepted\r\n"),
              std::string::npos);
    // The trace headers carry the time the DATA came, not the time the file was made.
    const std::string spooled = h.Spool("S0000001.IN");
    EXPECT_NE(spooled.find("Tue, 05 Mar 2024 14:03:07"), std::string::npos) << spooled;
    EXPECT_NE(spooled.find(kBody), std::string::npos);
    EXPECT_FALSE(socket.paused);
    EXPECT_EQ(socket.idleMs, h.server.table.idleMs);
    const std::vector<std::string> log = h.LogOf(slot);
    EXPECT_EQ(std::find(log.begin(), log.end(), "421 Timeout"), log.end());
}

TEST_F(SpoolOpenWaitTest, AFailedCreationEndsTheSessionWithoutA354) {
    const int slot = AtData();
    h.committer.failOpens = EACCES;
    h.committer.CompleteOpens();
    const std::string error = Temp(slot) + ": Permission denied";
    EXPECT_FALSE(h.Open(slot));
    EXPECT_EQ(h.sockets.connections[slot].sent.find("354"), std::string::npos);
    const std::vector<std::string> log = h.LogOf(slot);
    EXPECT_NE(std::find(log.begin(), log.end(), error), log.end());
    EXPECT_NE(h.ProtocolLog().find(error), std::string::npos);
    EXPECT_EQ(h.host.beeps, 1);
    EXPECT_EQ(h.session(slot).Waiting, WaitKind::None);
    EXPECT_EQ(h.Connect("192.0.2.10"), slot);  // the slot is free again
}

TEST_F(SpoolOpenWaitTest, ASessionThatEndsMeanwhileKeepsItsNameUntilTheFileIsMadeThenLeavesNone) {
    for (const int failure : {0, EIO}) {
        SCOPED_TRACE(failure);
        EngineHarness fresh;
        fresh.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=96,5,-,\r\n");
        ASSERT_EQ(fresh.Start().outcome, StartupOutcome::Running);
        fresh.autoCommit = false;
        fresh.autoOpen = false;
        const int slot = fresh.OpenTransaction("s@example.org", "192.0.2.5");
        fresh.Feed(slot, "RCPT TO:<user@example.test>\r\nDATA\r\n");
        const size_t sentBefore = fresh.sockets.connections[slot].sent.size();
        fresh.server.OnDisconnected(slot);
        EXPECT_FALSE(fresh.Open(slot));
        // Another client gets another slot, so no second file is asked for under this name.
        const int next = fresh.Connect("192.0.2.9");
        EXPECT_NE(next, slot);

        fresh.committer.failOpens = failure;
        fresh.committer.CompleteOpens();
        EXPECT_EQ(fresh.sockets.connections[slot].sent.size(), sentBefore);
        EXPECT_EQ(fresh.SpoolNames(), std::vector<std::string>{});
        EXPECT_EQ(fresh.host.beeps, 0);
        EXPECT_EQ(fresh.Connect("192.0.2.10"), slot);  // free again once the file is gone
    }
}

TEST_F(SpoolOpenWaitTest, UnloadLetsAWaitingSessionFinishItsMessage) {
    const int slot = AtData();
    h.Feed(slot, kBody + ".\r\n");
    h.server.Unload();
    EXPECT_EQ(h.committer.OpensInFlight(), 0u);
    EXPECT_EQ(h.committer.InFlight(), 0u);
    EXPECT_NE(
        h.sockets.connections[slot].sent.find("354 OK End with <CRLF>.<CRLF>\r\n250 Accepted\r\n"),
        std::string::npos);
    EXPECT_NE(h.Spool("S0000001.IN").find(kBody), std::string::npos);
}

}  // namespace
}  // namespace velmora
