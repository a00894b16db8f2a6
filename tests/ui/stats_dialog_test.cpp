// The statistics dialog over a started server.
#include "ui/stats_dialog.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QPushButton>
#include <QThread>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "ui/ansi_text.h"
#include "ui_fixture.h"

namespace velmora {
namespace {

// Checks the statistics dialog that the main window opens over a started server. Its text is a
// snapshot of the counter report, converted from Windows-1252. While the dialog is open it stays
// the same dialog, and a fresh one takes a new snapshot once the closed one has been deleted.
// Reset zeroes every counter except kStatRblCacheSize, stamps the reset time and closes the
// dialog. Help opens SMTP.HTM through the fixture's recorder, and Unload closes both dialogs. With
// rrdtool and a database present, the graph arrives after the dialog is shown, so the test polls
// the event loop for it.
TEST_F(WindowTest, StatsDialogShowsTheReportSnapshot) {
    Start();
    h.server.stats.Raise(kStatAcceptedMails, 12);
    h.server.stats.Raise(kStatInvalidHelo, 3);
    window.ShowStatsDialog();
    StatsDialog* dialog = window.statsDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("SMTP Statistics"));
    EXPECT_FALSE(dialog->isModal());
    // Report() keeps the raw report string exactly as the server formatted it; the text box shows
    // the same report after conversion.
    EXPECT_EQ(dialog->Report(), h.server.stats.StatsReport(0));
    QString want = FromAnsi(h.server.stats.StatsReport(0));
    // The edit's plain text comes back with LF line ends, so the expected text has its CRLF pairs
    // replaced before the comparison.
    want.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    EXPECT_EQ(dialog->text().toPlainText(), want);
    EXPECT_TRUE(dialog->text().toPlainText().contains(QStringLiteral("Accepted mails   12")));
    EXPECT_TRUE(dialog->text().isReadOnly());
    EXPECT_EQ(dialog->text().font().family(), QStringLiteral("Courier New"));
    EXPECT_DOUBLE_EQ(dialog->text().font().pointSizeF(), 9.75);
    EXPECT_EQ(dialog->text().palette().color(QPalette::Base), QColor(0xE0, 0xE0, 0xE0));
    EXPECT_EQ(dialog->helpButton().text(), QStringLiteral("&Help"));
    EXPECT_EQ(dialog->resetButton().text(), QStringLiteral("&Reset"));
    EXPECT_EQ(dialog->closeButton().text(), QStringLiteral("&Close"));
    EXPECT_TRUE(dialog->closeButton().isDefault());

    // A snapshot: a second click while it is open shows the same dialog and text.
    h.server.stats.Raise(kStatAcceptedMails, 1);
    window.ShowStatsDialog();
    // A second show returns the same pointer: the open dialog is reused, not rebuilt, so the mail
    // counted just above stays out of its text.
    EXPECT_EQ(window.statsDialog(), dialog);
    EXPECT_EQ(dialog->text().toPlainText(), want);

    // Closed and opened again, it takes a new snapshot.
    dialog->closeButton().click();
    // Closing only posts a deferred delete; running those events is what lets the window's pointer
    // become null.
    DeleteClosed();
    EXPECT_EQ(window.statsDialog(), nullptr);
    window.ShowStatsDialog();
    ASSERT_NE(window.statsDialog(), nullptr);
    EXPECT_TRUE(
        window.statsDialog()->text().toPlainText().contains(QStringLiteral("Accepted mails   13")));
}

TEST_F(WindowTest, StatsResetClearsAllButTheCacheSizeAndCloses) {
    Start();
    // Counter i gets 100 + i, so a counter that survives the reset is recognised by its own value;
    // counter 0 holds 100.
    for (int i = 0; i < kStatCount; ++i) h.server.stats.Set(i, 100 + i);
    h.clock.Set(2024, 7, 9, 8, 30, 0);
    window.ShowStatsDialog();
    StatsDialog* dialog = window.statsDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->resetButton().click();
    for (int i = 0; i < kStatCount; ++i)
        EXPECT_EQ(h.server.stats.Get(i), i == kStatRblCacheSize ? 100 + i : 0) << i;
    // The stamp is the fake clock's time in the form DD.MM.YY HH:MM.
    EXPECT_EQ(h.server.stats.StatsSince, "09.07.24 08:30");
    EXPECT_FALSE(dialog->isVisible());
    DeleteClosed();
    EXPECT_EQ(window.statsDialog(), nullptr);
}

TEST_F(WindowTest, StatsHelpCallsTheWindowsHelp) {
    Start();
    h.folder.write("SMTP.HTM", "<html>");
    window.ShowStatsDialog();
    window.statsDialog()->helpButton().click();
    // Help goes through the fixture's recorder, so only the path is captured and nothing is
    // actually opened.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], h.folder.path() + "/SMTP.HTM");
}

TEST_F(WindowTest, UnloadClosesTheDialogs) {
    Start();
    window.ShowStatsDialog();
    window.ShowConfigDialog();
    ASSERT_TRUE(window.statsDialog()->isVisible());
    ASSERT_TRUE(window.configDialog() != nullptr);
    window.Unload();
    // Unload only closes the dialogs; both pointers read null only after the deferred deletes have
    // run.
    DeleteClosed();
    EXPECT_EQ(window.statsDialog(), nullptr);
    EXPECT_EQ(window.configDialog(), nullptr);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// Runs rrdtool to its end; its exit code.
int Rrdtool(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral("/usr/bin/rrdtool"), args);
    // -1 stands for a failed start, a run longer than 60 seconds or an abnormal exit; otherwise
    // this is rrdtool's own exit code.
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

TEST_F(WindowTest, StatsDialogDrawsTheLastDayUnderTheCountersWhenTheDatabaseExists) {
    if (!std::filesystem::exists("/usr/bin/rrdtool")) GTEST_SKIP() << "rrdtool is not installed";
    Start();
    // Without a database there is nothing to draw.
    h.server.settings.RrdProgram = "/usr/bin/rrdtool";
    h.server.settings.RrdDatabase = h.folder.file("SMTP.RRD");
    window.ShowStatsDialog();
    ASSERT_NE(window.statsDialog(), nullptr);
    QCoreApplication::processEvents();
    // With no database file, the graph stays hidden even after queued events have had a chance to
    // run.
    EXPECT_TRUE(window.statsDialog()->graph().isHidden());
    window.statsDialog()->closeButton().click();
    DeleteClosed();

    const QString db = QString::fromStdString(h.server.settings.RrdDatabase);
    const long now = static_cast<long>(std::time(nullptr));
    const long start = now - 20 * 3600;
    // The database starts one 300-second step before the first sample, because rrdtool only
    // accepts updates later than its start time.
    ASSERT_EQ(Rrdtool({"create", db, "--start", QString::number(start - 300), "--step", "300",
                       "DS:accepted:GAUGE:600:0:U", "DS:greylisted:GAUGE:600:0:U",
                       "DS:errors:GAUGE:600:0:U", "RRA:AVERAGE:0.5:1:600"}),
              0);
    QStringList updates{"update", db};
    // Twenty hours at 300 seconds give 240 samples, which fits the 600-row archive; for example, i
    // = 2 gives accepted 9, greylisted 2 and errors 0.
    for (long t = start, i = 0; t < now; t += 300, ++i)
        updates << QString("%1:%2:%3:%4")
                       .arg(t)
                       .arg(6 + (i * 7) % 11)
                       .arg((i * 5) % 4)
                       .arg((i * 3) % 6);
    ASSERT_EQ(Rrdtool(updates), 0);

    h.server.stats.Raise(kStatAcceptedMails, 214);
    h.server.stats.Raise(kStatInvalidHelo, 17);
    window.ShowStatsDialog();
    StatsDialog* dialog = window.statsDialog();
    ASSERT_NE(dialog, nullptr);
    // The dialog is up before the picture: rrdtool runs beside the event loop.
    for (int i = 0; i < 6000 && dialog->graph().pixmap().isNull(); ++i) {
        QThread::msleep(10);
        QCoreApplication::processEvents();
    }
    ASSERT_FALSE(dialog->graph().pixmap().isNull());
    EXPECT_FALSE(dialog->graph().isHidden());
    EXPECT_GT(dialog->graph().pixmap().width(), 400);
    // VELMORA_SCREENSHOT=docs/stats-dialog.png keeps a picture of the dialog for the README.
    if (const char* shot = std::getenv("VELMORA_SCREENSHOT")) {
        dialog->show();
        dialog->adjustSize();
        QCoreApplication::processEvents();
        EXPECT_TRUE(dialog->grab().save(QString::fromLocal8Bit(shot), "PNG"));
    }
}

}  // namespace
}  // namespace velmora
