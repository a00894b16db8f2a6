// The server's permanent window: the log box, the status label, the four buttons and the tray
// icon. It observes the Server through the lifecycle; the only state of its own is the placement
// and the dialogs.
#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>

#include "server/lifecycle.h"
#include "ui/tray_icon.h"
#include "ui/window_placement.h"

namespace velmora {

class Server;
class StatsDialog;
class ConfigDialog;

// The read-only log box; a double click copies the whole log.
class LogBox : public QPlainTextEdit {
    Q_OBJECT
  public:
    using QPlainTextEdit::QPlainTextEdit;

  Q_SIGNALS:
    void doubleClicked();

  protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};

class MainWindow : public QWidget, public RunView {
    Q_OBJECT
  public:
    // Opens a document with the desktop's default application; false on failure.
    using DocumentOpener = std::function<bool(const std::string& path)>;

    // Attaches itself to the lifecycle as its view for as long as it lives.
    explicit MainWindow(Lifecycle& lifecycle, DocumentOpener opener = {});
    ~MainWindow() override;

    // Start-up's calls.
    void SetTitle(const std::string& title) override;
    void ApplyWindowPlacement(const std::string& wpos) override;
    void AddTrayIcon(const std::string& tip) override;
    void RunStarted(const std::string& logBox) override;
    // Shows the window as the placement left it, once start-up is through.
    void ShowAsPlaced();

    // The server's notices: a log line was shown, the log box was replaced or cut.
    void ShowLogLine(const std::string& windowLine) override;
    void LogBoxChanged() override { RefreshLog(); }
    void StatusChanged() override { RefreshStatus(); }
    void RefreshLog();
    void RefreshStatus();

    // The lifecycle's calls: a second copy's show request, the unload.
    void ShowRequested() override { RestoreWindow(); }
    void SavePlacement() override { WriteWPos(); }
    void RunEnded() override;

    // Opens SMTP.HTM of the help folder, or beeps; the dialogs' Help buttons call it.
    void CmdHelp_Click();
    void OpenProtocolLog();
    void ShowStatsDialog();
    void ShowConfigDialog();
    // Opens a document of the program folder, or beeps when it does not exist; false when it
    // exists and could not be opened.
    bool OpenDocument(const std::string& path);

    void RestoreWindow();
    void MinimizeWindow();
    bool WindowMinimized() const override;
    // The screen clamp of a window in the normal state (the configuration dialog asks for it).
    void ClampToScreen();

    // The orderly end: placement, sessions and state saved, tray icon removed, dialogs closed.
    void Unload() { lifecycle_.Unload(); }
    bool Unloaded() const { return lifecycle_.Unloaded(); }

    Server& server() { return server_; }
    TrayIcon& tray() { return tray_; }
    LogBox& logBox() { return *txtLog_; }
    QLabel& statusLabel() { return *lblStat_; }
    const WindowPlacement& placement() const { return placement_; }
    StatsDialog* statsDialog() const;
    ConfigDialog* configDialog() const;

    // Geometry in twips: left and top of the frame, width and height of the window's inside.
    TwipRect GeometryTwips() const;
    void SetGeometryTwips(const TwipRect& rect);
    int ScreenWidthTwips() const;
    int ScreenHeightTwips() const;

  Q_SIGNALS:
    void unloaded();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void ConnectTray();
    void LayOut();
    void PlaceControls(int width, int height);
    void HideToTray();
    bool TrayAvailable() const;
    void CopyLogToClipboard();
    void WriteWPos();
    double Dpi() const;
    int ToPixels(int twips) const;
    int ToTwips(int pixels) const;

    Lifecycle& lifecycle_;
    Server& server_;
    DocumentOpener opener_;
    LayoutAnchors anchors_;
    ControlPlaces places_;
    WindowPlacement placement_;
    bool placed_ = false;
    LogBox* txtLog_ = nullptr;
    QLabel* lblStat_ = nullptr;
    QPushButton* cmdHelp_ = nullptr;
    QPushButton* cmdStats_ = nullptr;
    QPushButton* cmdCfg_ = nullptr;
    QPushButton* cmdLog_ = nullptr;
    TrayIcon tray_;
    QPointer<StatsDialog> stats_;
    QPointer<ConfigDialog> config_;
    std::string shownLog_;
    bool minimizedToTray_ = false;
    bool layingOut_ = false;
};

}  // namespace velmora
