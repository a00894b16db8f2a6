// The operator window of the Widgets build: the MainWindow behind the interface main() uses,
// wired to the run folder host's notices.
#include <QApplication>
#include <QMessageBox>

#include "app/operator_window.h"
#include "platform/run_folder_host.h"
#include "ui/ansi_text.h"
#include "ui/main_window.h"

namespace velmora {

namespace {

class WidgetsWindow : public OperatorWindow {
  public:
    explicit WidgetsWindow(Server& server) : window_(server) {}
    void SetTitle(const std::string& title) override { window_.SetTitle(title); }
    void ApplyWindowPlacement(const std::string& wpos) override {
        window_.ApplyWindowPlacement(wpos);
    }
    void AddTrayIcon(const std::string& tip) override { window_.AddTrayIcon(tip); }
    void ShowAsPlaced() override { window_.ShowAsPlaced(); }
    void Unload() override { window_.Unload(); }
    void OnHostMessage(uint32_t message, int32_t wParam, int32_t lParam) override {
        window_.OnHostMessage(message, wParam, lParam);
    }
    MainWindow& window() { return window_; }

  private:
    MainWindow window_;
};

}  // namespace

bool WindowBuiltIn() {
    return true;
}

std::unique_ptr<QCoreApplication> MakeApplication(int& argc, char** argv, bool windowed) {
    if (!windowed) return std::make_unique<QCoreApplication>(argc, argv);
    auto widgets = std::make_unique<QApplication>(argc, argv);
    // The window hides itself in the tray; only the unload ends the run.
    widgets->setQuitOnLastWindowClosed(false);
    return widgets;
}

std::unique_ptr<OperatorWindow> OpenOperatorWindow(Server& server, RunFolderHost& host,
                                                   std::function<void()> onUnloaded) {
    auto owner = std::make_unique<WidgetsWindow>(server);
    MainWindow* w = &owner->window();
    host.onLogLine = [w](const std::string&) {
        w->RefreshLog();
        w->RefreshStatus();
    };
    host.onLogBoxChanged = [w] { w->RefreshLog(); };
    host.onStatusChanged = [w] { w->RefreshStatus(); };
    host.onBeep = [] { QApplication::beep(); };
    host.isMinimized = [w] { return w->WindowMinimized(); };
    QObject::connect(w, &MainWindow::unloaded, w, [done = std::move(onUnloaded)] { done(); });
    return owner;
}

void ShowStartupFailure(const std::string& title, const std::string& message) {
    QMessageBox box(QMessageBox::NoIcon, FromAnsi(title), FromAnsi(message), QMessageBox::Ok);
    box.exec();
}

}  // namespace velmora
