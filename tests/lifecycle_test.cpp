// The lifecycle without a window: which endpoint messages it acts on, the order of the unload
// steps, and what a view is told during start-up.
#include "server/lifecycle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "server/headless_printer.h"
#include "server/journal_line.h"
#include "support/engine_harness.h"

namespace velmora {
namespace {

// Records the calls in order; the placement step also records whether the state was saved yet.
class RecordingView : public RunView {
  public:
    // The folder is held by reference, so the harness that owns it must outlive the view; the
    // fixture guarantees this by declaring h first.
    explicit RecordingView(const TempFolder& folder) : folder_(folder) {}
    void SetTitle(const std::string& title) override { calls.push_back("title " + title); }
    void AddTrayIcon(const std::string& tip) override { calls.push_back("tray " + tip); }
    void RunStarted(const std::string& logBox) override { calls.push_back("started " + logBox); }
    void ShowRequested() override { calls.push_back("show"); }
    void SavePlacement() override {
        // Looking for "Stats=" in the state file shows whether the state was already saved when
        // the placement step ran, which lets the tests check the order of the unload steps.
        const bool saved = folder_.read("TAVELKIN.INI").find("Stats=") != std::string::npos;
        calls.push_back(saved ? "placement after save" : "placement");
    }
    void RunEnded() override { calls.push_back("ended"); }
    void StatusChanged() override { ++statusChanges; }
    void ShowLogText(int slot, const std::string& text, Severity severity) override {
        // Lines are stored exactly as the journal would print them, so the tests can compare
        // against strings such as "<6>...".
        texts.push_back(WithSeverity(severity, JournalText(slot, text)));
    }

    std::vector<std::string> calls;
    std::vector<std::string> texts;  // log lines with their journal priority
    int statusChanges = 0;

  private:
    const TempFolder& folder_;
};

class LifecycleTest : public ::testing::Test {
  protected:
    // The view is attached before any start-up so it receives the start-up calls. onEnded records
    // "quit", so the end of the run appears as the final entry.
    LifecycleTest() {
        lifecycle.Attach(&view);
        lifecycle.onEnded = [this] { view.calls.push_back("quit"); };
    }
    void Start() {
        StartupInput input{h.folder.path(), h.folder.file("windows"), "", ""};
        ASSERT_EQ(lifecycle.Start(input).outcome, StartupOutcome::Running);
        // Clearing the calls after start-up leaves each test with only what happens after it.
        view.calls.clear();
        view.statusChanges = 0;
    }

    EngineHarness h;
    RecordingView view{h.folder};
    // Members are built in order of declaration, so h already exists when the view and the
    // lifecycle take references to its folder, server and hooks.
    Lifecycle lifecycle{h.server, h.hooks};
};

TEST_F(LifecycleTest, StartUpGoesToTheViewAndEndsWithTheStartedCall) {
    StartupInput input{h.folder.path(), h.folder.file("windows"), "", ""};
    ASSERT_EQ(lifecycle.Start(input).outcome, StartupOutcome::Running);
    ASSERT_FALSE(view.calls.empty());
    EXPECT_EQ(view.calls.front(), "title Velmora-SMTP");
    // The tray icon comes second to last, just before the "started" call that carries the log box
    // text.
    EXPECT_EQ(view.calls[view.calls.size() - 2], "tray Velmora-SMTP");
    EXPECT_EQ(view.calls.back(), "started " + h.server.log.LogBoxText());
    EXPECT_GT(view.statusChanges, 0);  // the status label of start-up
    // Window calls go to the attached view, never to the platform hooks.
    EXPECT_EQ(h.hooks.title, "");      // the platform's hooks get no window calls
}

TEST_F(LifecycleTest, ReloadReadsTheStartKeysAtOnceAndSavesNothing) {
    h.folder.write("GATEWAY.INI", "[Start]\r\nSMSDomain=mx.one.test\r\n");
    Start();
    EXPECT_EQ(h.server.settings.ServerName, "mx.one.test");
    h.folder.write("GATEWAY.INI", "[Start]\r\nSMSDomain=mx.two.test\r\n");
    // A refresh within a minute of the last read does not reread the file, which is why the old
    // name is still in place; Reload reads it at once.
    h.server.RefreshSettings();  // within the minute the refresh does not look
    EXPECT_EQ(h.server.settings.ServerName, "mx.one.test");
    const std::string saved = h.folder.read("TAVELKIN.INI");
    lifecycle.Reload();
    EXPECT_EQ(h.server.settings.ServerName, "mx.two.test");
    // The saved state file is byte-for-byte unchanged by the reload.
    EXPECT_EQ(h.folder.read("TAVELKIN.INI"), saved);
    EXPECT_FALSE(lifecycle.Unloaded());
    EXPECT_TRUE(view.calls.empty());

    lifecycle.Unload();
    h.folder.write("GATEWAY.INI", "[Start]\r\nSMSDomain=mx.three.test\r\n");
    lifecycle.Reload();
    // Once unloaded, Reload does nothing, so the mx.three.test written above is never read.
    EXPECT_EQ(h.server.settings.ServerName, "mx.two.test");
}

TEST_F(LifecycleTest, ReloadReadsTheBalancersListButKeepsTheOtherSmtpKeys) {
    Start();
    // Trusted is captured before it is rewritten, to show that Reload leaves it alone while taking
    // ProxyFrom.
    const std::string trusted = h.server.smtp.Trusted;
    ASSERT_TRUE(WriteSmtpKey(h.server.settings, "ProxyFrom", "10.0.0.5 10.0.0.6"));
    ASSERT_TRUE(WriteSmtpKey(h.server.settings, "Trusted", "192.0.2.0/24"));
    lifecycle.Reload();
    EXPECT_EQ(h.server.smtp.ProxyFrom, "10.0.0.5 10.0.0.6");
    EXPECT_EQ(h.server.smtp.Trusted, trusted);
    // An emptied list is picked up as well, clearing the balancers.
    ASSERT_TRUE(WriteSmtpKey(h.server.settings, "ProxyFrom", ""));
    lifecycle.Reload();
    EXPECT_EQ(h.server.smtp.ProxyFrom, "");
}

TEST_F(LifecycleTest, ReloadReportsTheTlsFilesAndAnErrorAtItsPriority) {
    Start();
    struct Case {
        bool reloads;
        std::string report;
        std::string event;  // the last event, empty: "Settings read again"
    };
    const Case cases[] = {
        {true, "", ""},
        {true, "TLS certificate CN=mx.example.test, serial 1002",
         "<6>TLS certificate CN=mx.example.test, serial 1002"},
        {false, "TlsKey /k does not match TlsCertificate /c; the certificate in use stays",
         "<3>TlsKey /k does not match TlsCertificate /c; the certificate in use stays"},
    };
    for (const Case& c : cases) {
        // The hooks decide whether the TLS files reload and what report they give back.
        h.hooks.tlsReloads = c.reloads;
        h.hooks.tlsReport = c.report;
        view.texts.clear();
        lifecycle.Reload();
        ASSERT_FALSE(view.texts.empty());
        // With no report the last line is "Settings read again" at info. A successful reload's
        // report follows at info, and a failed reload's report follows at error.
        EXPECT_EQ(view.texts.back(), c.event.empty() ? "<6>Settings read again" : c.event);
    }
}

TEST_F(LifecycleTest, UnloadingIsAnnouncedBeforeAnythingIsSaved) {
    Start();
    // The hook is set after Start, so only the unload triggers it.
    lifecycle.onUnloading = [this] { view.calls.push_back("unloading"); };
    lifecycle.Unload();
    ASSERT_GE(view.calls.size(), 2u);
    EXPECT_EQ(view.calls[0], "unloading");
    // Because "Stats=" is not yet in the file, the placement is saved before the state; the view
    // records just "placement".
    EXPECT_EQ(view.calls[1], "placement");
}

TEST_F(LifecycleTest, MissingSpoolIsReportedOnceStarted) {
    // With the spool folder removed, start-up still reaches Running but puts the folder and its
    // errno text into the log box.
    std::filesystem::remove_all(h.folder.file("SPOOL.DIR"));
    StartupInput input{h.folder.path(), h.folder.file("windows"), "", ""};
    ASSERT_EQ(lifecycle.Start(input).outcome, StartupOutcome::Running);
    EXPECT_NE(h.server.log.LogBoxText().find("SPOOL.DIR " + h.folder.file("SPOOL.DIR") +
                                             ": No such file or directory"),
              std::string::npos);
    std::filesystem::create_directory(h.folder.file("SPOOL.DIR"));
    EngineHarness healthy;
    // A second harness whose spool folder exists shows that the message depends on the folder
    // being missing.
    std::filesystem::create_directory(healthy.folder.file("SPOOL.DIR"));
    Lifecycle other(healthy.server, healthy.hooks);
    ASSERT_EQ(other.Start({healthy.folder.path(), healthy.folder.file("windows"), "", ""}).outcome,
              StartupOutcome::Running);
    EXPECT_EQ(healthy.server.log.LogBoxText().find("SPOOL.DIR"), std::string::npos);
}

TEST_F(LifecycleTest, SecondCopyIsNotStarted) {
    // With another copy reported as running, Start refuses, and the view must never receive a
    // "started" call.
    h.hooks.otherCopyRunning = true;
    StartupInput input{h.folder.path(), h.folder.file("windows"), "", ""};
    EXPECT_EQ(lifecycle.Start(input).outcome, StartupOutcome::SecondCopy);
    for (const std::string& call : view.calls) EXPECT_EQ(call.find("started"), std::string::npos);
}

TEST_F(LifecycleTest, EndpointMessagesAreDecoded) {
    Start();
    h.server.settings.NoAlarmSeconds = 30;
    struct Case {
        const char* name;
        uint32_t message;
        int32_t wParam;
        std::vector<std::string> calls;
        int idleAfter;  // IdleSeconds once the message and 20 seconds have passed
    };
    // The first tick only sets the time; later ticks count the gap since the previous one, and
    // past NoAlarm the alarm ends the run.
    const Case cases[] = {
        {"show request", 24, 1, {"show"}, 0},
        {"show with 0", 24, 0, {}, 0},
        {"other key", 258, 65, {}, 0},
        {"first tick", 258, 160, {}, 0},
        {"second key code", 258, 161, {}, 20},
        {"tick as another message", 256, 160, {}, 20},
        {"alarm", 258, 160, {"placement", "ended", "quit"}, 60},
    };
    // Trace with NoAlarm at 30: the first tick at t sets the time and leaves idle at 0. Key code
    // 161 at t+20 counts a gap of 20. Message 256 at t+40 is ignored. The tick at t+60 adds the 40
    // seconds since the last counted one, making 60, which is past 30, so the alarm unloads the
    // run.
    for (const Case& c : cases) {
        view.calls.clear();
        lifecycle.OnOwnMessage(c.message, c.wParam, 0);
        h.clock.Advance(20);
        EXPECT_EQ(view.calls, c.calls) << c.name;
        EXPECT_EQ(h.server.run.IdleSeconds, c.idleAfter) << c.name;
    }
    // The alarm went through the full unload.
    EXPECT_TRUE(lifecycle.Unloaded());
    // After the unload nothing is acted on.
    view.calls.clear();
    // After the unload, neither a show request nor a tick is acted on.
    lifecycle.OnOwnMessage(24, 1, 0);
    lifecycle.OnOwnMessage(258, 160, 0);
    EXPECT_TRUE(view.calls.empty());
}

TEST_F(LifecycleTest, UnloadSavesThePlacementBeforeTheStateAndRunsOnce) {
    Start();
    lifecycle.Unload();
    // The second Unload is a no-op, so each step appears only once.
    lifecycle.Unload();
    EXPECT_EQ(view.calls, (std::vector<std::string>{"placement", "ended", "quit"}));
    EXPECT_NE(h.folder.read("TAVELKIN.INI").find("Stats="), std::string::npos);
}

TEST_F(LifecycleTest, DetachedViewHearsNothingMore) {
    Start();
    // Attaching null detaches the view. Status changes, log lines and the unload's view calls then
    // no longer reach it; only the onEnded hook, which writes to the view's list directly, still
    // records "quit".
    lifecycle.Attach(nullptr);
    h.server.ShowStat();
    h.server.log.LogLine(-1, "after detach");
    lifecycle.Unload();
    EXPECT_EQ(view.statusChanges, 0);
    EXPECT_EQ(view.calls, (std::vector<std::string>{"quit"}));
}

TEST(HeadlessPrinter, PrintsTheStartBoxALineAtATimeAndEachShownLine) {
    HeadlessPrinter printer;
    testing::internal::CaptureStdout();
    // The empty line between the two CRLFs is dropped, and every line is printed ending in LF.
    printer.RunStarted("first\r\n\r\nsecond");
    printer.ShowLogLine("14:03:07 1 line");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "first\nsecond\n14:03:07 1 line\n");
}

// With an event loop the lines of one pass leave together once the pass is over; nothing held
// is lost when the run ends or the printer goes.
TEST(HeadlessPrinter, HoldsTheLinesOfOnePassAndWritesThemWhenItEnds) {
    std::vector<std::function<void()>> passEnds;
    // Tasks are queued rather than run, and the test runs them itself to mark where a pass ends.
    auto later = [&passEnds](std::function<void()> task) { passEnds.push_back(std::move(task)); };
    testing::internal::CaptureStdout();
    {
        HeadlessPrinter printer(later);
        printer.RunStarted("first\r\nsecond");
        printer.ShowLogLine("third");
        // Several lines in one pass schedule just one flush task, and nothing is written yet.
        EXPECT_EQ(passEnds.size(), 1u);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

        testing::internal::CaptureStdout();
        // Running the task writes what was held. The next line then starts a new pass and
        // schedules a second task.
        passEnds[0]();
        printer.ShowLogLine("fourth");
        EXPECT_EQ(passEnds.size(), 2u);
        // Ending the run writes the held "fourth" without waiting for its task.
        printer.RunEnded();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "first\nsecond\nthird\nfourth\n");

        testing::internal::CaptureStdout();
        printer.ShowLogLine("last");
    }
    // Destroying the printer at the end of the block writes the line it still held.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "last\n");
}

}  // namespace
}  // namespace velmora
