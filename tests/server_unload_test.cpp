// The unload of a run with messages half received: their temporary files go, the protocol log
// held back under load is written, and the state is saved.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/engine_harness.h"

namespace velmora {
namespace {

TEST(ServerUnload, DeletesHalfReceivedMessagesWritesHeldLogAndSavesState) {
    EngineHarness h;
    h.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=96,5,-,\r\n");
    ASSERT_EQ(h.Start().outcome, StartupOutcome::Running);
    int slots[2];
    for (int& slot : slots) {
        slot = h.OpenTransaction("a@example.org", "127.0.0.1");
        h.Feed(slot, "RCPT TO:<postmaster>\r\nDATA\r\nSubject: unfinished\r\n");
        ASSERT_TRUE(std::filesystem::exists(h.server.reception.TempSpoolName(slot)));
    }
    // Under load the protocol log is held back in blocks.
    h.server.run.BusyMode = true;
    h.server.log.LogOutcome(-1, "421 Held line");
    ASSERT_FALSE(h.server.log.ProtocolLogBuffer().empty());

    h.server.Unload();

    for (int slot : slots) {
        EXPECT_FALSE(std::filesystem::exists(h.server.reception.TempSpoolName(slot)));
        EXPECT_FALSE(h.Open(slot));
    }
    EXPECT_NE(h.folder.read("SMTP.TXT").find("421 Held line\r\n"), std::string::npos);
    EXPECT_NE(h.folder.read("TAVELKIN.INI").find("Stats="), std::string::npos);
}

}  // namespace
}  // namespace velmora
