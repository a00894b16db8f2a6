// The main window driven on the offscreen platform over a whole server on fakes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include "ui/adjust_fonts.h"
#include "ui/ansi_text.h"
#include "ui/config_dialog.h"
#include "ui/stats_dialog.h"
#include "ui_fixture.h"

// QEvent keeps its spontaneous flag private; Qt's own test library reaches it through this friend.
class QSpontaneKeyEvent {
  public:
    // Most tests drive the main window through the WindowTest fixture after its Start(); others
    // build their own EngineHarness, Lifecycle and MainWindow so they can begin from a chosen
    // settings file or tray setting. Helpers send a close event flagged as spontaneous so the
    // window takes it for the close box, find a button by its exact caption, and turn twips into
    // pixels at the primary screen's logical DPI. The checks cover the tray's minimize and restore
    // paths, the WPos placement written at unload as state,left,top,width,height, layout on
    // resize, the watchdog alarm, the Help and Log buttons, the log box, the status label and
    // AdjustFonts.
    static void SetSpontaneous(QEvent* event) { event->setSpontaneous(); }
};

namespace velmora {
namespace {

// The close box as the window system delivers it; true when the close was accepted.
bool CloseBox(QWidget& window) {
    QCloseEvent event;
    QSpontaneKeyEvent::SetSpontaneous(&event);
    // sendEvent() would clear the flag again.
    QCoreApplication::instance()->notify(&window, &event);
    // The window refuses a close by ignoring the event, so false here means the window stayed
    // alive.
    return event.isAccepted();
}

// The caption must match exactly, '&' included, and the first match wins; nullptr when no button
// has that caption.
QPushButton* Button(QWidget& parent, const char* caption) {
    for (QPushButton* b : parent.findChildren<QPushButton*>())
        if (b->text() == QLatin1String(caption)) return b;
    return nullptr;
}

// Layout expectations are written in twips, so they are converted at the same DPI the window uses.
int Px(int twips) {
    return TwipsToPixels(twips, QGuiApplication::primaryScreen()->logicalDotsPerInchX());
}

TEST_F(WindowTest, StartUpSetsTitleTrayAndControls) {
    Start();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Velmora-SMTP"));
    EXPECT_TRUE(window.tray().Present());
    EXPECT_EQ(window.tray().Tip(), QStringLiteral("Velmora-SMTP"));
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.WindowMinimized());
    for (const char* caption : {"&Help", "&Stats", "&Config", "&Log"})
        EXPECT_NE(Button(window, caption), nullptr) << caption;
    EXPECT_TRUE(window.logBox().isReadOnly());
    // The start banner of the listener is in the log box.
    EXPECT_FALSE(h.server.log.LogBoxText().empty());
    // The log is kept as ANSI text with CRLF line ends, while the text edit's plain text uses LF,
    // so the expected text is converted and its line ends replaced before comparing.
    EXPECT_EQ(window.logBox().toPlainText(),
              FromAnsi(h.server.log.LogBoxText()).replace(QLatin1String("\r\n"), "\n"));

    QMenu& menu = window.tray().Menu();
    EXPECT_EQ(menu.title(), QStringLiteral("PopMenu"));
    ASSERT_EQ(menu.actions().size(), 3);
    EXPECT_EQ(menu.actions()[0]->text(), QStringLiteral("Open"));
    EXPECT_EQ(menu.actions()[1]->text(), QStringLiteral("Config"));
    EXPECT_EQ(menu.actions()[2]->text(), QStringLiteral("Quit"));
    // Open is the default action, the one shown as the menu's main entry.
    EXPECT_EQ(menu.defaultAction(), menu.actions()[0]);
}

TEST_F(WindowTest, CloseBoxMinimizesToTheTrayAndTheServerGoesOn) {
    Start();
    // From a normal window, the close box is refused and only sends the window to the tray.
    EXPECT_FALSE(CloseBox(window));
    EXPECT_TRUE(window.WindowMinimized());
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(window.Unloaded());
    EXPECT_TRUE(window.tray().Present());
    // Nothing is written at this point: the placement is stored only when the window is unloaded.
    EXPECT_TRUE(SmtpKey("WPos").empty());
    // Sessions are still served.
    EXPECT_GT(h.Connect(), 0);
}

TEST_F(WindowTest, CloseRequestsOtherThanTheCloseBoxOrWhileMinimizedEndTheServer) {
    struct Case {
        const char* name;
        bool closeBox;
        bool minimized;
        bool accepted;
    };
    // Only the close box on a normal window is refused; every other close unloads and writes WPos.
    // A minimized unload writes "1,0,0,0,0", because this harness starts without WPos and the
    // hidden window's rectangle is not stored, while a normal unload stores the rectangle set
    // above.
    const Case cases[] = {
        {"close box, normal", true, false, false},
        {"close box, minimized", true, true, true},
        {"program or session, normal", false, false, true},
        {"program or session, minimized", false, true, true},
    };
    for (const Case& c : cases) {
        EngineHarness harness;
        Lifecycle life(harness.server, harness.hooks);
        MainWindow w(life, [](const std::string&) { return true; });
        StartupInput input{harness.folder.path(), harness.folder.file("windows"), "", ""};
        ASSERT_EQ(life.Start(input).outcome, StartupOutcome::Running);
        // A known rectangle lets the accepted normal case check the exact string written.
        w.SetGeometryTwips(TwipRect{1500, 1200, 6000, 3000});
        if (c.minimized) w.MinimizeWindow();
        const bool accepted = c.closeBox ? CloseBox(w) : w.close();
        EXPECT_EQ(accepted, c.accepted) << c.name;
        EXPECT_EQ(w.Unloaded(), c.accepted) << c.name;
        EXPECT_EQ(w.tray().Present(), !c.accepted) << c.name;
        const std::string wpos = ReadSmtpKey(harness.server.settings, "WPos");
        if (!c.accepted) {
            EXPECT_TRUE(w.WindowMinimized()) << c.name;
            EXPECT_TRUE(wpos.empty()) << c.name;
        } else {
            EXPECT_EQ(wpos, c.minimized ? "1,0,0,0,0" : "0,1500,1200,6000,3000") << c.name;
        }
    }
}

TEST_F(WindowTest, RestoringFromTheTrayLaysTheWindowOutAgain) {
    Start();
    const int screenWidth = window.ScreenWidthTwips();
    window.SetGeometryTwips(TwipRect{1500, 300, 6000, 3000});
    window.MinimizeWindow();
    // While hidden the window is moved partly off the screen and the caret leaves the end.
    window.move(window.x() + Px(screenWidth), window.y());
    QTextCursor start = window.logBox().textCursor();
    start.movePosition(QTextCursor::Start);
    window.logBox().setTextCursor(start);
    ASSERT_GT(window.logBox().toPlainText().size(), 0);
    Q_EMIT window.tray().leftClicked();
    const TwipRect g = window.GeometryTwips();
    // After the restore the right edge sits on the screen's right edge, within 30 twips to allow
    // for rounding between twips and pixels.
    EXPECT_NEAR(g.left + g.width, screenWidth, 30);
    // The caret goes back to the end of the text with nothing selected, so the newest lines are
    // shown.
    EXPECT_EQ(window.logBox().textCursor().position(), window.logBox().toPlainText().size());
    EXPECT_FALSE(window.logBox().textCursor().hasSelection());
}

TEST_F(WindowTest, ShowRequestTrayClickAndOpenRestoreTheWindow) {
    Start();
    struct Case {
        const char* name;
        std::function<void()> restore;
    };
    const Case cases[] = {
        {"message 24", [&] { lifecycle.OnOwnMessage(24, 1, 0); }},
        {"left click", [&] { Q_EMIT window.tray().leftClicked(); }},
        {"menu Open", [&] { window.tray().OpenAction().trigger(); }},
    };
    for (const Case& c : cases) {
        window.MinimizeWindow();
        ASSERT_FALSE(window.isVisible()) << c.name;
        c.restore();
        EXPECT_TRUE(window.isVisible()) << c.name;
        EXPECT_FALSE(window.WindowMinimized()) << c.name;
        // Each restore path has to leave the window in the normal state, neither minimized nor
        // maximized.
        EXPECT_EQ(window.windowState() & (Qt::WindowMinimized | Qt::WindowMaximized),
                  Qt::WindowNoState)
            << c.name;
    }
    // A left click on the icon of a shown window minimizes it.
    Q_EMIT window.tray().leftClicked();
    EXPECT_TRUE(window.WindowMinimized());
    EXPECT_FALSE(window.isVisible());
}

TEST_F(WindowTest, GoingToTheTrayNeverAsksTheWindowManagerToMinimize) {
    // A minimize request answered after the next restore would hide the restored window again:
    // the tray only withdraws the window, in its normal state.
    struct Case {
        const char* name;
        std::function<void()> toTray;
    };
    const Case cases[] = {
        {"close box", [&] { CloseBox(window); }},
        {"left click", [&] { Q_EMIT window.tray().leftClicked(); }},
        {"window manager's minimize", [&] { window.setWindowState(Qt::WindowMinimized); }},
    };
    Start();
    for (const Case& c : cases) {
        c.toTray();
        EXPECT_FALSE(window.isVisible()) << c.name;
        EXPECT_TRUE(window.WindowMinimized()) << c.name;
        // Only this case sets the minimized flag itself; the other two must withdraw the window
        // without it.
        if (std::string(c.name) != "window manager's minimize") {
            EXPECT_FALSE(window.windowState() & Qt::WindowMinimized) << c.name;
        }
        lifecycle.OnOwnMessage(24, 1, 0);
        EXPECT_TRUE(window.isVisible()) << c.name;
        EXPECT_FALSE(window.WindowMinimized()) << c.name;
        // After the restore no minimized flag remains in any case, including the one the window
        // manager set.
        EXPECT_FALSE(window.windowState() & Qt::WindowMinimized) << c.name;
    }
}

TEST_F(WindowTest, MinimizedStartIsWithdrawnNormalAndOneRestoreShowsIt) {
    // State 1 in WPos starts the window minimized, which here means withdrawn to the tray.
    WriteSmtpSection("WPos=1,1500,1200,6000,3000\r\n");
    Start();
    EXPECT_FALSE(window.isVisible());
    // The window is hidden but its state stays normal, so a single Open shows it without a second
    // restore.
    EXPECT_FALSE(window.windowState() & Qt::WindowMinimized);
    window.tray().OpenAction().trigger();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.windowState() & (Qt::WindowMinimized | Qt::WindowMaximized),
              Qt::WindowNoState);
}

TEST_F(WindowTest, DialogButtonsBringAMinimizedDialogBackNormal) {
    Start();
    struct Case {
        const char* name;
        std::function<QWidget*()> dialog;
        std::function<void()> open;
    };
    const Case cases[] = {
        {"Config button", [&]() -> QWidget* { return window.configDialog(); },
         [&] { Button(window, "&Config")->click(); }},
        {"tray Config", [&]() -> QWidget* { return window.configDialog(); },
         [&] { window.tray().ConfigAction().trigger(); }},
        {"Stats button", [&]() -> QWidget* { return window.statsDialog(); },
         [&] { Button(window, "&Stats")->click(); }},
    };
    for (const Case& c : cases) {
        c.open();
        QWidget* dialog = c.dialog();
        ASSERT_NE(dialog, nullptr) << c.name;
        // What a window manager's minimize button does to it.
        dialog->setWindowState(Qt::WindowMinimized);
        // Opening again for an existing dialog has to lift it out of the minimized state, not only
        // raise it.
        c.open();
        ASSERT_NE(c.dialog(), nullptr) << c.name;
        EXPECT_TRUE(c.dialog()->isVisible()) << c.name;
        EXPECT_FALSE(c.dialog()->windowState() & Qt::WindowMinimized) << c.name;
        c.dialog()->close();
        DeleteClosed();
    }
}

TEST_F(WindowTest, WithoutANotificationAreaTheWindowMinimizesToTheTaskBar) {
    // The tray's availability check is replaced before Start(), so the window starts up as if no
    // notification area exists.
    window.tray().systemTrayAvailable = [] { return false; };
    Start();
    window.SetGeometryTwips(TwipRect{1500, 1200, 6000, 3000});
    for (const auto& minimize :
         std::vector<std::function<void()>>{[&] { EXPECT_FALSE(CloseBox(window)); },
                                            [&] { window.setWindowState(Qt::WindowMinimized); }}) {
        // Without a tray, both the close box and the window manager's minimize keep the window
        // visible and minimized on the task bar, and neither unloads the server.
        minimize();
        EXPECT_TRUE(window.isVisible());
        EXPECT_TRUE(window.isMinimized());
        EXPECT_FALSE(window.Unloaded());
        lifecycle.OnOwnMessage(24, 1, 0);
        EXPECT_TRUE(window.isVisible());
        EXPECT_FALSE(window.WindowMinimized());
    }
    // After the loop the window is restored, so this close box minimizes it again; the unload that
    // follows therefore stores state 1.
    CloseBox(window);
    window.Unload();
    ASSERT_EQ(ParseWPos(SmtpKey("WPos")).state, 1);

    // The next start without a tray shows the window minimized, where it can be restored.
    EngineHarness next;
    // The next start reads the WPos that the unload above wrote.
    next.folder.write("TAVELKIN.INI", "[SMTP]\r\nWPos=" + SmtpKey("WPos") + "\r\n");
    Lifecycle life(next.server, next.hooks);
    MainWindow w(life, [](const std::string&) { return true; });
    w.tray().systemTrayAvailable = [] { return false; };
    StartupInput input{next.folder.path(), next.folder.file("windows"), "", ""};
    ASSERT_EQ(life.Start(input).outcome, StartupOutcome::Running);
    EXPECT_TRUE(w.isVisible());
    // With state 1 and no tray, the window is shown minimized rather than hidden, so it can still
    // be reached.
    EXPECT_TRUE(w.isMinimized());
}

TEST_F(WindowTest, QuitWritesPlacementAndStateAndRemovesTheTray) {
    Start();
    int unloads = 0;
    QObject::connect(&window, &MainWindow::unloaded, [&] { ++unloads; });
    window.SetGeometryTwips(TwipRect{1500, 1200, 6000, 3000});
    // Raising the accepted-mail counter by 4 gives a value whose presence in the saved Stats line
    // can be checked.
    h.server.stats.Raise(kStatAcceptedMails, 4);
    const int slot = h.OpenTransaction("a@example.org", "127.0.0.1");
    // DATA is started but never ended, so a temporary spool file for a half-received message
    // exists when Quit arrives.
    h.Feed(slot, "RCPT TO:<postmaster>\r\nDATA\r\nSubject: half\r\n");
    const std::string temp = h.server.reception.TempSpoolName(slot);
    ASSERT_TRUE(std::filesystem::exists(temp));

    window.tray().QuitAction().trigger();

    EXPECT_EQ(unloads, 1);
    EXPECT_TRUE(window.Unloaded());
    EXPECT_FALSE(window.tray().Present());
    EXPECT_EQ(ParseWPos(SmtpKey("WPos")), (WindowPlacement{0, 1500, 1200, 6000, 3000}));
    // The full save: options and counters are there, the half-received message is gone.
    EXPECT_FALSE(SmtpKey("Opts").empty());
    EXPECT_NE(SmtpKey("Stats").find(",4"), std::string::npos) << SmtpKey("Stats");
    // The full save removes the spool file of the unfinished message.
    EXPECT_FALSE(std::filesystem::exists(temp));
    // A second unload does nothing.
    window.Unload();
    // The unloaded signal still fired only once, so a second unload neither saves nor signals
    // again.
    EXPECT_EQ(unloads, 1);
}

TEST_F(WindowTest, PlacementWrittenAtShutdownByWindowState) {
    struct Case {
        const char* wpos;  // empty: no WPos at start-up
        std::function<void(MainWindow&)> then;
        WindowPlacement want;
    };
    // The rectangle comes from the start-up WPos, or is all zeros without one, and the state
    // follows the window at unload: 0 normal, 1 minimized, 2 maximized. Only a move of a normal
    // window replaces the rectangle, as the last case shows with 3000,1500,7500,4500.
    const Case cases[] = {
        {"", [](MainWindow& w) { w.MinimizeWindow(); }, {1, 0, 0, 0, 0}},
        {"0,1500,1200,6000,3000",
         [](MainWindow& w) { w.showMaximized(); },
         {2, 1500, 1200, 6000, 3000}},
        {"0,1500,1200,6000,3000",
         [](MainWindow& w) { w.MinimizeWindow(); },
         {1, 1500, 1200, 6000, 3000}},
        {"1,1500,1200,6000,3000", [](MainWindow&) {}, {1, 1500, 1200, 6000, 3000}},
        {"0,1500,1200,6000,3000",
         [](MainWindow& w) {
             w.SetGeometryTwips(TwipRect{3000, 1500, 7500, 4500});
         },
         {0, 3000, 1500, 7500, 4500}},
    };
    for (const Case& c : cases) {
        EngineHarness harness;
        Lifecycle life(harness.server, harness.hooks);
        MainWindow w(life, [](const std::string&) { return true; });
        harness.folder.write(
            "TAVELKIN.INI", std::string("[SMTP]\r\n") + (*c.wpos ? "WPos=" : "") + c.wpos + "\r\n");
        StartupInput input{harness.folder.path(), harness.folder.file("windows"), "", ""};
        ASSERT_EQ(life.Start(input).outcome, StartupOutcome::Running);
        c.then(w);
        w.Unload();
        EXPECT_EQ(ParseWPos(ReadSmtpKey(harness.server.settings, "WPos")), c.want) << c.wpos;
    }
}

TEST_F(WindowTest, MinimizedPlacementLeavesOnlyTheTrayIcon) {
    WriteSmtpSection("WPos=1,1500,1200,6000,3000\r\n");
    Start();
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(window.WindowMinimized());
    EXPECT_TRUE(window.tray().Present());
    Q_EMIT window.tray().leftClicked();
    EXPECT_TRUE(window.isVisible());
    // The restore uses the rectangle from WPos, here its width of 6000 twips.
    EXPECT_EQ(window.GeometryTwips().width, 6000);
}

TEST_F(WindowTest, NegativeWidthIsWidenedToTheMinimumWhenShown) {
    WriteSmtpSection("WPos=0,300,300,-1,-1\r\n");
    Start();
    // Negative sizes in WPos are stored as 100 by 100 in the placement.
    EXPECT_EQ(window.placement(), (WindowPlacement{0, 300, 300, 100, 100}));
    const TwipRect g = window.GeometryTwips();
    // When the window is shown, its size is widened to the minimum, with up to 30 twips of
    // rounding allowed.
    EXPECT_GE(g.width, kMinWindowWidth);
    EXPECT_LT(g.width, kMinWindowWidth + 30);
    EXPECT_GE(g.height, kMinWindowHeight);
    EXPECT_LT(g.height, kMinWindowHeight + 30);
}

TEST_F(WindowTest, ResizeSnapsToTheMinimumAndButtonsKeepTheirDistances) {
    Start();
    // The design's distances hold while the captions fit the design's buttons; a larger font
    // widens the buttons at the default size, and the distances taken there hold from then on.
    std::map<std::string, int> fromRight;
    // Measured from the right edge, the buttons lie 720 twips apart (2790, 2070, 1350, 630), so a
    // 615-twip Config button leaves a gap of 105 twips to its neighbour.
    const std::map<std::string, int> design = {
        {"&Help", 2790}, {"&Stats", 2070}, {"&Config", 1350}, {"&Log", 630}};
    // A Config button of exactly 615 twips means the captions fit the design's buttons; otherwise
    // the distances measured at the default size are used instead.
    const bool designFits = Button(window, "&Config")->width() == Px(615);
    for (const auto& [caption, twips] : design) {
        fromRight[caption] =
            designFits ? Px(twips) : window.width() - Button(window, caption.c_str())->x();
    }
    // The first size is below the minimum and must snap up to it; the second is larger than the
    // minimum and is kept.
    for (const TwipRect size : {TwipRect{300, 300, 3000, 1000}, TwipRect{300, 300, 9000, 6000}}) {
        window.SetGeometryTwips(size);
        // The resize event is sent directly so the layout code runs at once, without waiting for
        // the platform.
        QResizeEvent event(window.size(), window.size());
        QCoreApplication::sendEvent(&window, &event);
        const int w = window.width();
        const int hgt = window.height();
        // The window may come out 15 twips smaller than asked because of rounding between twips
        // and pixels.
        EXPECT_GE(window.GeometryTwips().width, std::max(size.width, kMinWindowWidth) - 15);
        EXPECT_GE(window.GeometryTwips().height, std::max(size.height, kMinWindowHeight) - 15);
        for (const auto& [caption, distance] : fromRight) {
            QPushButton* b = Button(window, caption.c_str());
            ASSERT_NE(b, nullptr);
            EXPECT_NEAR(w - b->x(), distance, 1) << caption;
            // Every button's top sits 360 twips above the bottom, whatever the window size.
            EXPECT_NEAR(hgt - b->y(), Px(360), 1) << caption;
        }
        // The log box fills the window less 15 twips in width and 480 in height, leaving the
        // button row below it, and the status label sits 285 twips above the bottom, 30 twips from
        // the left.
        EXPECT_NEAR(w - window.logBox().width(), Px(15), 1);
        EXPECT_NEAR(hgt - window.logBox().height(), Px(480), 1);
        EXPECT_NEAR(hgt - window.statusLabel().y(), Px(285), 1);
        EXPECT_NEAR(window.statusLabel().x(), Px(30), 1);
    }
}

TEST_F(WindowTest, ResizeMovesAWindowBeyondTheRightEdgeBack) {
    Start();
    const int screenWidth = window.ScreenWidthTwips();
    // The window starts with only 2000 of its 6000 twips on the screen.
    window.SetGeometryTwips(TwipRect{screenWidth - 2000, 300, 6000, 3000});
    QResizeEvent event(window.size(), window.size());
    QCoreApplication::sendEvent(&window, &event);
    const TwipRect g = window.GeometryTwips();
    EXPECT_NEAR(g.left + g.width, screenWidth, 30);
    // The resize moves the window left and keeps its width.
    EXPECT_EQ(g.width, 6000);
}

TEST_F(WindowTest, WatchdogTicksCountAndTheAlarmUnloads) {
    Start();
    // With a 30-second limit, 20 idle seconds pass and 40 raise the alarm.
    h.server.settings.NoAlarmSeconds = 30;
    int unloads = 0;
    QObject::connect(&window, &MainWindow::unloaded, [&] { ++unloads; });
    lifecycle.OnOwnMessage(258, 65, 0);  // another key press
    // A message that is not a tick leaves the tick time at zero.
    EXPECT_EQ(h.server.LastTickSeconds, 0);
    lifecycle.OnOwnMessage(258, 160, 0);  // the first tick counts nothing
    h.clock.Advance(20);
    // The second tick measures the 20 seconds advanced since the first.
    lifecycle.OnOwnMessage(258, 161, 0);
    EXPECT_EQ(h.server.run.IdleSeconds, 20);
    EXPECT_EQ(unloads, 0);
    h.clock.Advance(20);
    // 40 idle seconds exceed the 30-second limit, so the alarm unloads the window and performs the
    // full save.
    lifecycle.OnOwnMessage(258, 160, 0);
    EXPECT_EQ(unloads, 1);
    EXPECT_TRUE(window.Unloaded());
    EXPECT_FALSE(SmtpKey("WPos").empty());
    EXPECT_FALSE(window.tray().Present());
}

TEST_F(WindowTest, SessionEndWhileNormalIsAcceptedAndStoresThePlacement) {
    Start();
    window.SetGeometryTwips(TwipRect{1500, 1200, 6000, 3000});
    // What the program does on SIGTERM.
    window.Unload();
    EXPECT_EQ(SmtpKey("WPos"), "0,1500,1200,6000,3000");
    // A close after the unload is not refused.
    EXPECT_TRUE(window.close());
}

TEST_F(WindowTest, HelpOpensSmtpHtmFromTheHelpFolderOrBeeps) {
    struct Case {
        bool registryFolder;
        bool fileThere;
    };
    // The cases cover a help folder named in the registry file or the program folder, with the
    // help file present or missing.
    for (const Case c :
         {Case{true, true}, Case{false, true}, Case{false, false}, Case{true, false}}) {
        EngineHarness harness;
        std::vector<std::string> docs;
        Lifecycle life(harness.server, harness.hooks);
        MainWindow w(life, [&](const std::string& p) {
            docs.push_back(p);
            return true;
        });
        std::string registry;
        const std::string folder =
            c.registryFolder ? harness.folder.file("HELP") : harness.folder.path();
        if (c.registryFolder)
            registry = harness.folder.write(
                "registry.ini",
                "[HKEY_CURRENT_USER\\SOFTWARE\\Tavelkin\\Velmora]\r\nHelp=" + folder + "\r\n");
        if (c.fileThere)
            harness.folder.write(c.registryFolder ? "HELP/SMTP.HTM" : "SMTP.HTM", "<html>");
        StartupInput input{harness.folder.path(), harness.folder.file("windows"), registry, ""};
        ASSERT_EQ(life.Start(input).outcome, StartupOutcome::Running);
        // The beep count is taken after start-up, so only a beep caused by the click is counted.
        const int beeps = harness.host.beeps;
        Button(w, "&Help")->click();
        if (c.fileThere) {
            ASSERT_EQ(docs.size(), 1u);
            // The opener gets the chosen folder joined to SMTP.HTM with a slash.
            EXPECT_EQ(docs[0], folder + "/SMTP.HTM");
            EXPECT_EQ(harness.host.beeps, beeps);
        } else {
            EXPECT_TRUE(docs.empty());
            EXPECT_EQ(harness.host.beeps, beeps + 1);
        }
    }
}

TEST_F(WindowTest, LogButtonOpensTheProtocolLog) {
    Start();
    const std::string path = h.server.settings.LogFolder + "SMTP.TXT";
    // With the log file removed, the click only beeps and nothing is opened.
    std::filesystem::remove(path);
    int beeps = h.host.beeps;
    Button(window, "&Log")->click();
    EXPECT_EQ(h.host.beeps, beeps + 1);
    EXPECT_TRUE(opened.empty());

    // The test expects the log folder to be the harness folder here, so writing SMTP.TXT there
    // makes the next click open that path.
    h.folder.write("SMTP.TXT", "x\r\n");
    Button(window, "&Log")->click();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], path);
    EXPECT_EQ(h.server.log.LogBoxText().find("Could not open"), std::string::npos);

    // When the opener reports failure, the window writes a "Could not open" line ending in the
    // path at the end of the log box.
    openSucceeds = false;
    Button(window, "&Log")->click();
    const std::string& box = h.server.log.LogBoxText();
    EXPECT_EQ(box.substr(box.size() - ("Could not open " + path).size()), "Could not open " + path);
}

TEST_F(WindowTest, LogBoxFollowsTheEventLogAndDoubleClickCopiesIt) {
    Start();
    // The byte 0x80 in the ANSI log has to reach the text edit as the character the assertion
    // expects, not as a raw byte.
    h.server.log.LogLine(-1, "price \x80 5");
    window.RefreshLog();
    const QString shown = window.logBox().toPlainText();
    EXPECT_TRUE(shown.endsWith(QString::fromUtf8("price \u20AC 5"))) << shown.toStdString();
    EXPECT_EQ(window.logBox().textCursor().position(), shown.size());

    // A replaced box (the cut) is shown whole.
    h.server.log.SetLogBox("fresh start");
    window.RefreshLog();
    EXPECT_EQ(window.logBox().toPlainText(), QStringLiteral("fresh start"));
    h.server.log.LogLine(2, "next");
    window.RefreshLog();
    // Lines logged after the replacement are added after a line break.
    EXPECT_TRUE(window.logBox().toPlainText().startsWith(QStringLiteral("fresh start\n")));

    QApplication::clipboard()->setText(QStringLiteral("old"));
    QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
    // The double click goes to the viewport, where the text edit takes its mouse events.
    QCoreApplication::sendEvent(window.logBox().viewport(), &dbl);
    // The clipboard receives the whole log text, not a selection, and no selection is left behind.
    EXPECT_EQ(QApplication::clipboard()->text(), FromAnsi(h.server.log.LogBoxText()));
    EXPECT_FALSE(window.logBox().textCursor().hasSelection());
}

TEST_F(WindowTest, StatusLabelShowsTheServersText) {
    Start();
    h.folder.write("SMTP.GRY", std::string("\1\0\0\0\2\0\0\0", 8));
    // The greylist is loaded from the file, and ShowStat builds the status text that RefreshStatus
    // copies to the label.
    h.server.greylist.Load();
    h.server.ShowStat();
    window.RefreshStatus();
    EXPECT_EQ(window.statusLabel().text(), QStringLiteral("Grey: 2"));
}

TEST(AdjustFontsTest, SansFontsChangeOnlyOnNt51AndLater) {
    struct Case {
        SystemVersion version;
        const char* family;
        const char* want;
    };
    // With the first flag true and version 5.1 or later, any family whose name contains "sans" in
    // any letter case, "mono" included, becomes the replacement family. Other families, version
    // 5.0 and a false first flag all keep their family.
    const Case cases[] = {{{true, 5, 1}, "DejaVu Sans", "Microsoft Sans Serif"},
                          {{true, 5, 1}, "Courier New", "Courier New"},
                          {{true, 5, 0}, "DejaVu Sans", "DejaVu Sans"},
                          {{false, 10, 0}, "Noto sans", "Noto sans"},
                          {{true, 6, 1}, "noto SANS mono", "Microsoft Sans Serif"}};
    for (const Case& c : cases) {
        QWidget parent;
        auto* label = new QLabel(&parent);
        QFont font(QString::fromLatin1(c.family));
        label->setFont(font);
        // AdjustFonts is called on the parent and has to reach the label, its child.
        AdjustFonts(&parent, c.version);
        EXPECT_EQ(label->font().family(), QString::fromLatin1(c.want)) << c.family;
    }
}

}  // namespace
}  // namespace velmora
