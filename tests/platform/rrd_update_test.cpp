// The RRD feed through the real process starter and the real rrdtool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/run_folder_host.h"
#include "server/event_log.h"
#include "support/fake_clock.h"
#include "support/temp_folder.h"

namespace velmora {
namespace {

std::string RunTool(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    p.waitForFinished(20000);
    return p.readAllStandardOutput().toStdString();
}

TEST(RrdUpdate, RealRrdtoolReceivesTheThreeCounters) {
    if (!std::filesystem::exists("/usr/bin/rrdtool")) GTEST_SKIP() << "rrdtool is not installed";
    TempFolder folder;
    const std::string db = folder.file("SMTP.RRD");
    RunTool("/usr/bin/rrdtool",
            {"create", QString::fromStdString(db), "--step", "300", "DS:accepted:GAUGE:600:0:U",
             "DS:greylisted:GAUGE:600:0:U", "DS:errors:GAUGE:600:0:U", "RRA:LAST:0.5:1:10"});
    ASSERT_TRUE(std::filesystem::exists(db));
    // The server starts the tool detached; this stand-in runs the real one and then leaves a
    // mark, so that the test waits for exactly the update it started.
    const std::string done = folder.file("update.done");
    folder.write("RRDTOOL.EXE", "#!/bin/sh\n/usr/bin/rrdtool \"$@\"\necho $? > \"" + done +
                                    ".tmp\"\nmv \"" + done + ".tmp\" \"" + done + "\"\n");
    std::filesystem::permissions(folder.file("RRDTOOL.EXE"), std::filesystem::perms::owner_all);

    Settings settings;
    settings.ProgramFolder = folder.path();
    settings.RrdProgram = folder.file("RRDTOOL.EXE");
    settings.RrdDatabase = db;
    FakeClock clock(MakeLocalSeconds(2024, 3, 5, 14, 0, 0));
    settings.StartTime = clock.Now();
    RunFolderHost host(folder.file("run"), true);
    uint32_t options = 0;
    bool busy = false;
    EventLog log(
        settings, clock, host, [](int) -> const Session* { return nullptr; }, options, busy);
    log.RrdCounters = {3, 1, 2};

    clock.Advance(300);
    log.LogOutcome(-1, "421 Timeout");
    EXPECT_EQ(log.RrdCounters, (std::array<int32_t, 3>{0, 0, 0}));

    // However loaded the machine, the started update ends; the test's time-out is the bound.
    while (!std::filesystem::exists(done))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(folder.read("update.done"), "0\n");
    const std::string last =
        RunTool("/usr/bin/rrdtool", {"lastupdate", QString::fromStdString(db)});
    EXPECT_NE(last.find(": 3 1 2"), std::string::npos) << last;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
