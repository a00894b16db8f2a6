// The operator's window as main() sees it. Two builds provide it: one with Qt Widgets, and a
// headless-only one that links no GUI library, so main() itself needs no compile-time switch.
#pragma once

#include <QCoreApplication>
#include <memory>
#include <string>

namespace velmora {

class Lifecycle;
class RunFolderHost;

// Owns the window for the run; destroying it closes the window.
class OperatorWindow {
  public:
    virtual ~OperatorWindow() = default;
};

// False in the headless-only build: every run is headless then.
bool WindowBuiltIn();

// The application object; a widget application only when a window will show.
std::unique_ptr<QCoreApplication> MakeApplication(int& argc, char** argv, bool windowed);

// Opens the window as the lifecycle's view. Null in the headless-only build.
std::unique_ptr<OperatorWindow> OpenOperatorWindow(Lifecycle& lifecycle, RunFolderHost& host);

// A start-up failure in a message box, on top of the line on standard error.
void ShowStartupFailure(const std::string& title, const std::string& message);

}  // namespace velmora
