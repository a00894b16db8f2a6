// A started server on fakes with its lifecycle and window, and a recorder of the documents it
// opens.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <string>
#include <vector>

#include "base/config_readers.h"
#include "server/lifecycle.h"
#include "support/engine_harness.h"
#include "ui/main_window.h"

namespace velmora {

class WindowTest : public ::testing::Test {
  protected:
    WindowTest()
        : window(lifecycle, [this](const std::string& path) {
              opened.push_back(path);
              return openSucceeds;
          }) {
        // The offscreen platform has no notification area; a desktop with one is the usual case.
        window.tray().systemTrayAvailable = [] { return true; };
    }

    // Runs start-up through the lifecycle, as the program does; a TAVELKIN.INI written before
    // goes in with it.
    void Start(const std::string& registryFile = "") {
        StartupInput input{h.folder.path(), h.folder.file("windows"), registryFile, ""};
        ASSERT_EQ(lifecycle.Start(input).outcome, StartupOutcome::Running);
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
    Lifecycle lifecycle{h.server, h.hooks};
    std::vector<std::string> opened;
    bool openSucceeds = true;
    MainWindow window;
};

}  // namespace velmora
