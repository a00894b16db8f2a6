// The watchdog's tick on a started server under the fake clock: BusyMode from the session count,
// the report to the watchdog, which gaps count, the listener's restart after three idle minutes
// and the no-mail alarm of each edition.
#include <gtest/gtest.h>

#include "support/engine_harness.h"

namespace velmora {
namespace {

class WatchdogTickTest : public ::testing::Test {
  protected:
    void StartWith(const std::string& gatewayStartKeys, const std::string& opts = "96",
                   const std::string& switches = "") {
        h.folder.write("GATEWAY.INI", "[Start]\r\nDomain=example.test\r\n" + gatewayStartKeys);
        h.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=" + opts + ",5,-,\r\n");
        ASSERT_EQ(h.Start(switches).outcome, StartupOutcome::Running);
        h.server.OwnHandle = 4242;
    }
    void OpenSessions(int n) {
        for (int i = 0; i < n; ++i) h.Connect("192.0.2." + std::to_string(10 + i));
    }
    // Ticks `count` times, `gap` seconds apart; returns the tick number that asked to end the run.
    int Tick(int count, int gap) {
        for (int i = 1; i <= count; ++i) {
            h.clock.Advance(gap);
            if (h.server.WatchdogTick()) return i;
        }
        return 0;
    }
    EngineHarness h;
};

TEST_F(WatchdogTickTest, BusyModeFollowsTheBusyCountUnlessAuthIsAllowed) {
    struct Case {
        const char* opts;
        int sessions;
        bool before;
        bool after;
    };
    const Case cases[] = {
        {"96", 12, false, true},    // 10 or more without AUTH
        {"352", 12, false, false},  // AUTH allowed: never switched on
        {"352", 12, true, true},    // ... but stays on until fewer than 4 are busy
        {"96", 6, true, true},      // between 4 and 9 it stays as it was
        {"96", 6, false, false},   {"96", 3, true, false},
    };
    for (const Case& c : cases) {
        EngineHarness fresh;
        fresh.folder.write("TAVELKIN.INI", std::string("[SMTP]\r\nOpts=") + c.opts + ",5,-,\r\n");
        ASSERT_EQ(fresh.Start().outcome, StartupOutcome::Running);
        for (int i = 0; i < c.sessions; ++i) fresh.Connect("192.0.2." + std::to_string(10 + i));
        fresh.server.run.BusyMode = c.before;
        fresh.server.WatchdogTick();
        EXPECT_EQ(fresh.server.run.BusyMode, c.after) << c.opts << " " << c.sessions;
    }
}

TEST_F(WatchdogTickTest, ReportsTheBusyCountToTheWatchdogAndFindsItAgain) {
    StartWith("");
    OpenSessions(12);
    h.host.windows["Tollik"] = 7;
    h.server.WatchdogTick();
    ASSERT_EQ(h.host.DeliveredPosts().size(), 1u);
    EXPECT_EQ(h.host.DeliveredPosts()[0].message, 1028u);
    EXPECT_EQ(h.host.DeliveredPosts()[0].wParam, 4242);
    EXPECT_EQ(h.host.DeliveredPosts()[0].lParam, 12);
    // The watchdog restarted under a new handle: the failed post looks it up again.
    h.host.windows["Tollik"] = 9;
    h.server.WatchdogTick();
    ASSERT_EQ(h.host.DeliveredPosts().size(), 2u);
    EXPECT_EQ(h.host.DeliveredPosts()[1].handle, 9);
}

TEST_F(WatchdogTickTest, OnlyGapsOfOneToFiftyNineSecondsCount) {
    StartWith("");
    h.clock.Set(2024, 3, 5, 10, 0, 0);
    h.server.WatchdogTick();  // the first tick of the run counts nothing
    EXPECT_EQ(h.server.run.IdleSeconds, 0);
    Tick(2, 30);
    EXPECT_EQ(h.server.run.IdleSeconds, 60);
    Tick(3, 60);
    EXPECT_EQ(h.server.run.IdleSeconds, 60);
    h.Feed(h.OpenTransaction(), "");
    EXPECT_EQ(h.server.run.IdleSeconds, 0);  // a MAIL command starts the count again
}

TEST_F(WatchdogTickTest, ListenerIsRestartedAfterThreeIdleMinutes) {
    StartWith("");
    h.sockets.listenSucceeds = false;
    h.sockets.listening = false;
    h.server.WatchdogTick();
    const int callsBefore = h.sockets.listenCalls;
    Tick(6, 30);  // 180 seconds: not yet more than 180
    EXPECT_EQ(h.sockets.listenCalls, callsBefore);
    Tick(1, 30);
    EXPECT_EQ(h.sockets.listenCalls, callsBefore + 1);
}

TEST_F(WatchdogTickTest, NoMailAlarmEndsTheRunInTheDefaultEdition) {
    StartWith("NoAlarm=600\r\n");
    h.server.WatchdogTick();
    EXPECT_EQ(Tick(30, 30), 21);
}

TEST_F(WatchdogTickTest, NoMailAlarmIsWrittenToTheErrorFileInKestovaMode) {
    StartWith("NoAlarm=600\r\n", "96", "KESTOVA");
    h.server.WatchdogTick();
    EXPECT_EQ(Tick(21, 30), 0);
    EXPECT_EQ(h.server.run.IdleSeconds, -3000);
    EXPECT_NE(h.folder.read("ERRORS.TXT").find("[SMTP] No incoming mails\r\n"), std::string::npos);
}

}  // namespace
}  // namespace velmora
