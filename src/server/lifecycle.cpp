// Start-up's window calls go to the view, its host calls to the platform; both stay out of the
// numbered sequence in startup.cpp, which knows neither.
#include "server/lifecycle.h"

#include "server/config_check.h"
#include "server/server.h"

namespace velmora {

namespace {
constexpr uint32_t kCharMessage = 258;
constexpr int32_t kTickKey1 = 160;
constexpr int32_t kTickKey2 = 161;
}  // namespace

class Lifecycle::Hooks : public StartupHooks {
  public:
    Hooks(StartupHooks& platform, RunView& view) : platform_(platform), view_(view) {}
    bool HandOverToRunningCopy(const std::string& productTag) override {
        return platform_.HandOverToRunningCopy(productTag);
    }
    void SetTitle(const std::string& title) override { view_.SetTitle(title); }
    void ApplyWindowPlacement(const std::string& wpos) override {
        view_.ApplyWindowPlacement(wpos);
    }
    bool StartResolver() override { return platform_.StartResolver(); }
    bool StartTls(const TlsKeys& keys, std::string* error) override {
        return platform_.StartTls(keys, error);
    }
    void AddTrayIcon(const std::string& tip) override { view_.AddTrayIcon(tip); }
    void StartSharedState(const SharedStateTarget& target, const std::string& text) override {
        platform_.StartSharedState(target, text);
    }

  private:
    StartupHooks& platform_;
    RunView& view_;
};

Lifecycle::Lifecycle(Server& server, StartupHooks& platform)
    : server_(server), platform_(platform) {}

void Lifecycle::Attach(RunView* view) {
    view_ = view != nullptr ? view : &none_;
    server_.SetObserver(view);
}

StartupResult Lifecycle::Start(const StartupInput& input) {
    Hooks hooks(platform_, *view_);
    StartupResult result = RunStartup(server_, input, hooks);
    if (result.outcome != StartupOutcome::Running) return result;
    view_->RunStarted(server_.log.LogBoxText());
    // The server runs on without a spool, as it always did, but the operator hears of it now
    // rather than at the first DATA.
    const std::string spool = SpoolFolderProblem(server_.settings.SpoolDir);
    if (!spool.empty()) server_.log.LogError(-1, spool);
    return result;
}

void Lifecycle::OnOwnMessage(uint32_t message, int32_t wParam, int32_t /*lParam*/) {
    if (unloaded_) return;
    if (message == kShowMessage) {
        if (wParam != 0) view_->ShowRequested();
        return;
    }
    if (message == kCharMessage && (wParam == kTickKey1 || wParam == kTickKey2)) {
        if (server_.WatchdogTick()) Unload();
    }
}

void Lifecycle::Reload() {
    if (unloaded_) return;
    server_.ReloadSettings();
    // The balancers' list is nothing the server writes back, so an edit can take effect without
    // a restart (a headless server has no dialog).
    server_.smtp.ProxyFrom = LoadSmtpSettings(server_.settings).ProxyFrom;
    server_.log.LogLine(-1, "Settings read again");
    std::string report;
    if (!platform_.ReloadTls(&report)) {
        server_.log.LogError(-1, report);
    } else if (!report.empty()) {
        server_.log.LogLine(-1, report);
    }
    view_->Reloaded();
}

void Lifecycle::Unload() {
    if (unloaded_) return;
    unloaded_ = true;
    if (onUnloading) onUnloading();
    view_->SavePlacement();
    server_.Unload();
    view_->RunEnded();
    if (onEnded) onEnded();
}

}  // namespace velmora
