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
    std::filesystem::create_symlink("/usr/bin/rrdtool", folder.file("RRDTOOL.EXE"));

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

    // The update runs detached; wait for rrdtool to have written it.
    std::string last;
    for (int i = 0; i < 200; ++i) {
        last = RunTool("/usr/bin/rrdtool", {"lastupdate", QString::fromStdString(db)});
        if (last.find(": 3 1 2") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(last.find(": 3 1 2"), std::string::npos) << last;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
