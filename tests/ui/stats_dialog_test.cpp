// The statistics dialog over a started server.
#include "ui/stats_dialog.h"

#include <gtest/gtest.h>

#include <QPushButton>

#include "ui/ansi_text.h"
#include "ui_fixture.h"

namespace velmora {
namespace {

TEST_F(WindowTest, StatsDialogShowsTheReportSnapshot) {
    Start();
    h.server.stats.Raise(kStatAcceptedMails, 12);
    h.server.stats.Raise(kStatInvalidHelo, 3);
    window.ShowStatsDialog();
    StatsDialog* dialog = window.statsDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("SMTP Statistics"));
    EXPECT_FALSE(dialog->isModal());
    EXPECT_EQ(dialog->Report(), h.server.stats.StatsReport(0));
    QString want = FromAnsi(h.server.stats.StatsReport(0));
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
    EXPECT_EQ(window.statsDialog(), dialog);
    EXPECT_EQ(dialog->text().toPlainText(), want);

    // Closed and opened again, it takes a new snapshot.
    dialog->closeButton().click();
    DeleteClosed();
    EXPECT_EQ(window.statsDialog(), nullptr);
    window.ShowStatsDialog();
    ASSERT_NE(window.statsDialog(), nullptr);
    EXPECT_TRUE(
        window.statsDialog()->text().toPlainText().contains(QStringLiteral("Accepted mails   13")));
}

TEST_F(WindowTest, StatsResetClearsAllButTheCacheSizeAndCloses) {
    Start();
    for (int i = 0; i < kStatCount; ++i) h.server.stats.Set(i, 100 + i);
    h.clock.Set(2024, 7, 9, 8, 30, 0);
    window.ShowStatsDialog();
    StatsDialog* dialog = window.statsDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->resetButton().click();
    for (int i = 0; i < kStatCount; ++i)
        EXPECT_EQ(h.server.stats.Get(i), i == kStatRblCacheSize ? 100 + i : 0) << i;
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
    DeleteClosed();
    EXPECT_EQ(window.statsDialog(), nullptr);
    EXPECT_EQ(window.configDialog(), nullptr);
}

}  // namespace
}  // namespace velmora
