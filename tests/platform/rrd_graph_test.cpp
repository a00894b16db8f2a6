// The 24-hour graph drawn by the real rrdtool from a database shaped like the feed's.
#include "server/rrd_graph.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace velmora {
namespace {

// Runs /usr/bin/rrdtool and waits up to 60 seconds; returns its exit code, or -1 on a time-out or
// an abnormal end, and copies stderr out when asked.
int RunRrdtool(const std::vector<std::string>& args, std::string* errors = nullptr) {
    QStringList list;
    for (const std::string& a : args) list << QString::fromStdString(a);
    QProcess p;
    p.start(QStringLiteral("/usr/bin/rrdtool"), list);
    if (!p.waitForFinished(60000)) return -1;
    if (errors != nullptr) *errors = p.readAllStandardError().toStdString();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

TEST(RrdGraph, TheRealRrdtoolDrawsTheLastDayIntoAPng) {
    if (!std::filesystem::exists("/usr/bin/rrdtool")) GTEST_SKIP() << "rrdtool is not installed";
    // A colon in the folder must reach rrdtool escaped, or the DEF would be cut there.
    for (const std::string sub : {"plain", "with:colon"}) {
        TempFolder folder;
        std::filesystem::create_directories(folder.file(sub));
        const std::string db = folder.file(sub + "/SMTP.RRD");
        // The database starts 300 s before the first update, since rrdtool accepts only updates
        // later than its start.
        const long now = static_cast<long>(std::time(nullptr));
        const long start = now - 6 * 3600;
        // Three gauges with a 600 s heartbeat and no upper limit, plus one average archive of 600
        // five-minute rows.
        ASSERT_EQ(RunRrdtool({"create", db, "--start", std::to_string(start - 300), "--step", "300",
                              "DS:accepted:GAUGE:600:0:U", "DS:greylisted:GAUGE:600:0:U",
                              "DS:errors:GAUGE:600:0:U", "RRA:AVERAGE:0.5:1:600"}),
                  0)
            << sub;
        for (long t = start; t < now; t += 300) {
            // i counts five-minute steps; the values i % 7, i % 3 and i % 5 vary so that each line
            // has shape.
            const long i = (t - start) / 300;
            ASSERT_EQ(RunRrdtool({"update", db,
                                  std::to_string(t) + ":" + std::to_string(i % 7) + ":" +
                                      std::to_string(i % 3) + ":" + std::to_string(i % 5)}),
                      0);
            // Updates for i = 0 through 13 are written, so fourteen points rather than all 72 of
            // the six hours.
            if (i > 12) break;  // enough points for a line
        }
        const std::string image = folder.file(sub + "/graph.png");
        std::string errors;
        // RrdGraphArguments builds the graph command for this database and image; rrdtool's stderr
        // is shown when it fails.
        EXPECT_EQ(RunRrdtool(RrdGraphArguments(db, image), &errors), 0) << sub << ": " << errors;
        const std::string png = folder.read(sub + "/graph.png");
        ASSERT_GT(png.size(), 8u) << sub;
        // The file must start with the eight-byte PNG signature, so rrdtool wrote an image rather
        // than nothing.
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << sub;
    }
}

}  // namespace
}  // namespace velmora
