// The start-up sequence: edition, folders, settings, single instance, state, listener.
#pragma once

#include <string>

#include "protect/shared_state.h"
#include "state/smtp_keys.h"

namespace velmora {

class Server;

// Shared with the gateway's configuration program, which writes BaseTransferDir.
constexpr int kTransferDirBase = 65535;

// True when the value "folder|number" carries the right check number; the folder goes to *folder.
bool CheckBaseTransferDir(const std::string& value, std::string* folder);

struct Settings;
struct RegistrySource;
struct Switches;

// Start-up's step 5, which --check runs as well: the second edition (MPT) and the transfer folder
// candidate from VELMORA.INI, else from the registry's AS_PATH. Empty, or the configuration error
// that ends start-up, naming the file, section, key and value.
std::string ReadEditionAndTransfer(Settings& s, const RegistrySource& registry,
                                   std::string* candidate);

// The folders of start-up's steps, which --check works out with the same functions so that the
// two never disagree.
// Step 3: the registry's work folder, else the program folder; with its trailing slash.
std::string WorkFolderOf(const RegistrySource& registry, const std::string& programFolder);
// Step 4: the TAVELKIN.INI start-up copies into the program folder, or empty when it copies none.
std::string SettingsSeedToCopy(const Settings& s);
// Step 6.
void ApplySwitches(Settings& s, const Switches& sw);
// Step 7: the transfer folder candidate unless there is none or the network is off; with its
// trailing slash.
std::string TransferFolderOf(const Settings& s, const std::string& candidate);
// Step 9: LOGS.DIR of the program folder when it has one, else the program folder itself.
std::string LogFolderOf(const Settings& s);

// What start-up needs of the window and the host.
class StartupHooks {
  public:
    virtual ~StartupHooks() = default;
    // Asks a running copy with this title to show its window; true when there was one.
    virtual bool HandOverToRunningCopy(const std::string& productTag) = 0;
    virtual void SetTitle(const std::string& /*title*/) {}
    virtual void ApplyWindowPlacement(const std::string& /*wpos*/) {}
    // Starts the resolver used for DNS block list queries; false when it cannot run.
    virtual bool StartResolver() { return true; }
    virtual void AddTrayIcon(const std::string& /*tip*/) {}
    // Loads the certificate and key the TLS keys name and hands them to the socket layer, before
    // any listener opens; false with *error when they cannot be used.
    virtual bool StartTls(const TlsKeys& /*keys*/, std::string* error) {
        *error = "TLS is not available in this build";
        return false;
    }
    // SIGHUP: the files are read again. True with a line for the log (empty without TLS), or
    // false with the error, the pair in use kept.
    virtual bool ReloadTls(std::string* /*report*/) { return true; }
    // Connects the store SharedState names (in the background: a store that is away only
    // means the local tables answer) and hands it to the server.
    virtual void StartSharedState(const SharedStateTarget& /*target*/,
                                  const std::string& /*text*/) {}
};

struct StartupInput {
    std::string programFolder;  // without trailing slash
    std::string windowsFolder;
    std::string registryFile;
    std::string switchText;
};

enum class StartupOutcome { Running, ConfigError, SecondCopy, Failed };

struct StartupResult {
    StartupOutcome outcome = StartupOutcome::Running;
    std::string message;  // for ConfigError and Failed
    std::string detail;   // for ConfigError: the file, section and key at fault, and why
    std::string title;    // the message box title (ProductTag once known)
};

StartupResult RunStartup(Server& server, const StartupInput& input, StartupHooks& hooks);

}  // namespace velmora
