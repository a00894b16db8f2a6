// The headless-only build's stand-in for the operator window: there is none, so every run is
// headless and nothing here touches a GUI library.
#include "app/operator_window.h"

namespace velmora {

bool WindowBuiltIn() {
    return false;
}

std::unique_ptr<QCoreApplication> MakeApplication(int& argc, char** argv, bool) {
    return std::make_unique<QCoreApplication>(argc, argv);
}

std::unique_ptr<OperatorWindow> OpenOperatorWindow(Lifecycle&, RunFolderHost&) {
    return nullptr;
}

void ShowStartupFailure(const std::string&, const std::string&) {}

}  // namespace velmora
