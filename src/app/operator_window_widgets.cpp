// The operator window of the Widgets build: the MainWindow behind the interface main() uses,
// guarded against the loss of its X display.
#include <QApplication>
#include <optional>

#include "app/operator_window.h"
#include "platform/run_folder_host.h"
#include "server/lifecycle.h"
#include "ui/display_loss.h"
#include "ui/main_window.h"
#include "ui/start_error_box.h"

namespace velmora {

namespace {

class WidgetsWindow : public OperatorWindow {
  public:
    explicit WidgetsWindow(Lifecycle& lifecycle) : window_(lifecycle) {
        // Losing the X display ends the run like Quit.
        displayLoss_.emplace([&lifecycle] { lifecycle.Unload(); });
    }
    ~WidgetsWindow() override { displayLoss_.reset(); }  // gone before the window it unloads

  private:
    MainWindow window_;
    std::optional<DisplayLossGuard> displayLoss_;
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

std::unique_ptr<OperatorWindow> OpenOperatorWindow(Lifecycle& lifecycle, RunFolderHost& host) {
    host.onBeep = [] { QApplication::beep(); };
    return std::make_unique<WidgetsWindow>(lifecycle);
}

void ShowStartupFailure(const std::string& title, const std::string& message) {
    StartErrorBox(title, message)->exec();
}

}  // namespace velmora
