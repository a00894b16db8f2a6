// --check: what a start with the given input would meet, found without starting anything or
// writing a file. Each finding says whether the server could run with it; the port is checked by
// the caller, which owns sockets.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protect/shared_state.h"
#include "server/startup.h"
#include "state/smtp_keys.h"

namespace velmora {

struct CheckFinding {
    bool fatal = false;  // the server could not run, or could accept no mail
    std::string text;
};

// runFolder is the one start-up would use (given: named on the command line rather than the
// default); empty leaves it out.
std::vector<CheckFinding> CheckConfiguration(const StartupInput& input,
                                             const std::string& runFolder = {},
                                             bool runFolderGiven = true);

// The TLS keys a start would read: the program folder's TAVELKIN.INI, or the seed start-up would
// copy there. The certificate files themselves are checked by the caller, which owns TLS.
TlsKeys TlsKeysToCheck(const StartupInput& input);
// MetricsListen of the same file, for the port probe.
MetricsListen MetricsListenToCheck(const StartupInput& input);

// The store SharedState names, for the caller to probe; none when it names none.
std::optional<SharedStateTarget> SharedStateToCheck(const StartupInput& input, std::string* text);

// Why messages could not be spooled in spoolDir (with its trailing slash), or empty: missing,
// not a folder, not writable.
std::string SpoolFolderProblem(const std::string& spoolDir);

}  // namespace velmora
