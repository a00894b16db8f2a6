// Window messages, the mailslot and the single-instance check as Unix datagram endpoints in the
// run folder: one endpoint per window title, a message is three little-endian 32-bit integers.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/host_services.h"

namespace velmora {

// $XDG_RUNTIME_DIR/velmora, else a folder of root or of the user.
std::string DefaultRunFolder();

// Makes the run folder (mode 0700) when missing and accepts it only when RunFolderProblem finds
// nothing (base/run_folder_check.h), so that no other user can plant an endpoint there. Empty
// when it may be used, else why not, naming the folder.
std::string PrepareRunFolder(const std::string& folder, bool given);

// True when a live copy holds the endpoint: it takes a connection, and is sent nothing.
bool EndpointListening(const std::string& path);

// Sends one message datagram to an endpoint; false when nothing listens there.
bool SendEndpointMessage(const std::string& path, uint32_t message, int32_t wParam, int32_t lParam);

class RunFolderHost : public QObject, public HostServices {
    Q_OBJECT
  public:
    RunFolderHost(std::string runFolder, bool headless);
    ~RunFolderHost() override;

    int64_t FindWindow(const std::string& title) override;
    bool PostMessage(int64_t handle, uint32_t message, int32_t wParam, int32_t lParam) override;
    bool WriteMailslot(const std::string& message) override;
    bool StartProgram(const std::string& program, const std::vector<std::string>& args) override;
    void Beep() override;

    // The single-instance check: asks a live copy at the title's endpoint to show its window
    // (true), or takes the endpoint over, replacing a stale one (false).
    bool HandOverOrClaim(const std::string& title);
    // Messages that reach the server's own endpoint (show requests, watchdog ticks).
    std::function<void(uint32_t message, int32_t wParam, int32_t lParam)> onMessage;
    // The window's beep, when there is a window.
    std::function<void()> onBeep;

    const std::string& runFolder() const { return runFolder_; }

  private:
    void ReadOwnEndpoint();

    std::string runFolder_;
    bool headless_;
    std::vector<std::string> handles_;
    int ownFd_ = -1;
    std::string ownPath_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace velmora
