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

// A folder of the user's own for the endpoints, used when the default one is denied: in the
// home folder, where no other user can take the name.
std::string FallbackRunFolder();

// The default run folder, claimed: preferred is checked (PrepareRunFolder) up to attempts times
// with pause between, since in a shared folder another user may hold its name for a moment;
// when it stays denied, fallback is checked once. *folder gets the one to use and the result is
// empty, or the result says why neither may be used; *note says why the fallback was taken.
std::string ClaimDefaultRunFolder(const std::string& preferred, const std::string& fallback,
                                  int attempts, const std::function<void()>& pause,
                                  std::string* folder, std::string* note);

// The run folder of this start: the given one as PrepareRunFolder judges it, else the default,
// claimed as above when it lies in a folder others may write to (a fallback is announced on
// standard error). Empty when *folder may be used.
std::string ClaimRunFolder(const std::string& given, std::string* folder);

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
