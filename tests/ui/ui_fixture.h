// A started server on fakes with its window, and a recorder of the documents it opens.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <string>
#include <vector>

#include "base/config_readers.h"
#include "server/startup.h"
#include "support/engine_harness.h"
#include "ui/main_window.h"

namespace velmora {

// Start-up's window calls go to the window, as the program wires them.
class WindowHooks : public StartupHooks {
  public:
    explicit WindowHooks(MainWindow& window) : window_(window) {}
    bool HandOverToRunningCopy(const std::string&) override { return false; }
    void SetTitle(const std::string& title) override { window_.SetTitle(title); }
    void ApplyWindowPlacement(const std::string& wpos) override {
        window_.ApplyWindowPlacement(wpos);
    }
    void AddTrayIcon(const std::string& tip) override { window_.AddTrayIcon(tip); }

  private:
    MainWindow& window_;
};

class WindowTest : public ::testing::Test {
  protected:
    WindowTest()
        : window(h.server, [this](const std::string& path) {
              opened.push_back(path);
              return openSucceeds;
          }) {
        // The offscreen platform has no notification area; a desktop with one is the usual case.
        window.tray().systemTrayAvailable = [] { return true; };
    }

    // Runs start-up through the window; a TAVELKIN.INI written before goes in with it.
    void Start(const std::string& registryFile = "") {
        WindowHooks hooks(window);
        StartupInput input{h.folder.path(), h.folder.file("windows"), registryFile, ""};
        ASSERT_EQ(RunStartup(h.server, input, hooks).outcome, StartupOutcome::Running);
        window.ShowAsPlaced();
    }
    void WriteSmtpSection(const std::string& lines) {
        h.folder.write("TAVELKIN.INI", "[SMTP]\r\n" + lines);
    }
    std::string SmtpKey(const std::string& key) const {
        return ReadSmtpKey(h.server.settings, key);
    }
    // Runs what a closed dialog left for deletion.
    static void DeleteClosed() {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    EngineHarness h;
    std::vector<std::string> opened;
    bool openSucceeds = true;
    MainWindow window;
};

}  // namespace velmora
