// The operator's window as main() sees it. Two builds provide it: one with Qt Widgets, and a
// headless-only one that links no GUI library, so main() itself needs no compile-time switch.
#pragma once

#include <QCoreApplication>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velmora {

class Server;
class RunFolderHost;

class OperatorWindow {
  public:
    virtual ~OperatorWindow() = default;
    virtual void SetTitle(const std::string& title) = 0;
    virtual void ApplyWindowPlacement(const std::string& wpos) = 0;
    virtual void AddTrayIcon(const std::string& tip) = 0;
    virtual void ShowAsPlaced() = 0;
    virtual void Unload() = 0;
    virtual void OnHostMessage(uint32_t message, int32_t wParam, int32_t lParam) = 0;
};

// False in the headless-only build: every run is headless then.
bool WindowBuiltIn();

// The application object; a widget application only when a window will show.
std::unique_ptr<QCoreApplication> MakeApplication(int& argc, char** argv, bool windowed);

// Opens the window on the server and routes the host's notices to it; onUnloaded runs when the
// window has ended the run in order. Null in the headless-only build.
std::unique_ptr<OperatorWindow> OpenOperatorWindow(Server& server, RunFolderHost& host,
                                                   std::function<void()> onUnloaded);

// A start-up failure in a message box, on top of the line on standard error.
void ShowStartupFailure(const std::string& title, const std::string& message);

}  // namespace velmora
