// The run's lifecycle: start-up, the messages at the server's own endpoint (a second copy's show
// request, the watchdog's ticks) and the unload. The window only adds its own placement.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "server/server_observer.h"
#include "server/startup.h"

namespace velmora {

class Server;

// The face of the run, the window or the headless printer: what it shows, and the window's own
// part of start-up and unload.
class RunView : public ServerObserver {
  public:
    virtual void SetTitle(const std::string& /*title*/) {}
    virtual void ApplyWindowPlacement(const std::string& /*wpos*/) {}
    virtual void AddTrayIcon(const std::string& /*tip*/) {}
    // Start-up is through; logBox holds the start banner or the port error.
    virtual void RunStarted(const std::string& /*logBox*/) {}
    virtual void ShowRequested() {}
    // A reload (SIGHUP) has read the settings again.
    virtual void Reloaded() {}
    // Before the server's unload, whose state save comes last.
    virtual void SavePlacement() {}
    virtual void RunEnded() {}
};

class Lifecycle {
  public:
    // The platform's hooks answer the single-instance check and start the resolver.
    Lifecycle(Server& server, StartupHooks& platform);
    Lifecycle(const Lifecycle&) = delete;
    Lifecycle& operator=(const Lifecycle&) = delete;

    // The view observes the server from here on; nullptr detaches it.
    void Attach(RunView* view);
    StartupResult Start(const StartupInput& input);
    // A message at the server's own endpoint.
    void OnOwnMessage(uint32_t message, int32_t wParam, int32_t lParam);
    // SIGHUP: the settings are read again at once, and the TLS certificate and key; nothing is
    // saved or reset.
    void Reload();
    // The orderly end, once: placement, sessions and state saved, the view told.
    void Unload();
    bool Unloaded() const { return unloaded_; }
    Server& server() { return server_; }

    // Called when the unload begins (the service manager is told) and after it; the program
    // leaves its event loop there.
    std::function<void()> onUnloading;
    std::function<void()> onEnded;

  private:
    class Hooks;

    Server& server_;
    StartupHooks& platform_;
    RunView none_;
    RunView* view_ = &none_;
    bool unloaded_ = false;
};

}  // namespace velmora
