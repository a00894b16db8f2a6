// The folders and keys are worked out as start-up does, with the same readers, but only read:
// access() answers "could the server write here" without creating anything.
#include "server/config_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/config_readers.h"
#include "base/run_folder_check.h"
#include "base/settings.h"
#include "base/text_util.h"
#include "protect/ip_lists.h"
#include "protect/shared_state.h"
#include "server/command_line.h"

namespace velmora {

namespace {

// Missing stands for any stat failure, not just an absent path; KindOf puts the errno text in
// *error.
enum class Kind { Missing, Folder, File, Other };

// Uses stat, which follows symbolic links, so a link to a folder counts as Folder. Sockets,
// devices and pipes are Other.
Kind KindOf(const std::string& path, std::string* error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        *error = std::strerror(errno);
        return Kind::Missing;
    }
    if (S_ISDIR(st.st_mode)) return Kind::Folder;
    return S_ISREG(st.st_mode) ? Kind::File : Kind::Other;
}

// Empty when access() grants mode, else the errno text. access() judges by the real user and group
// IDs, and it creates nothing.
std::string AccessProblem(const std::string& path, int mode) {
    return ::access(path.c_str(), mode) == 0 ? std::string() : std::strerror(errno);
}

// Strips trailing slashes but keeps a lone root: "/var/spool//" becomes "/var/spool", and "/"
// stays "/".
std::string WithoutSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Keeps findings in the order found. Fatal marks a finding the server could not run with; Warn
// marks one it could.
class Findings {
  public:
    void Fatal(const std::string& text) { list.push_back({true, text}); }
    void Warn(const std::string& text) { list.push_back({false, text}); }
    std::vector<CheckFinding> list;
};

void CheckUserDirectory(const Settings& s, Findings& out) {
    // The index file's name depends on the edition.
    const std::string index = s.KestovaMode ? "GATEWAY.IND" : "GATEWAY.IDX";
    for (const std::string& name : {std::string("GATEWAY.DAT"), index}) {
        const std::string path = s.WorkFolder + name;
        std::string error;
        const Kind kind = KindOf(path, &error);
        // The first missing file ends the check, so a missing GATEWAY.DAT leaves the index
        // unchecked.
        if (kind == Kind::Missing) {
            out.Warn(name + " missing in " + s.WorkFolder +
                     ": every recipient in a local domain is accepted");
            return;
        }
        // A path that exists but is not a regular file is reported without probing access.
        const std::string problem = kind == Kind::File ? AccessProblem(path, R_OK) : "not a file";
        if (!problem.empty()) {
            out.Fatal(path + ": " + problem + ": no recipient can be looked up");
            return;
        }
    }
}

// Settings whose TAVELKIN.INI is the one a start would read: the program folder's, or the seed
// start-up would copy there.
Settings SettingsFileOf(const StartupInput& input) {
    Settings s;
    s.ProgramFolder = input.programFolder;
    s.WindowsFolder = input.windowsFolder;
    // When start-up would copy a seed, the settings are read from the windows folder instead.
    // Pointing ProgramFolder there makes the same readers find the seed's keys.
    if (!SettingsSeedToCopy(s).empty()) s.ProgramFolder = WithoutSlash(input.windowsFolder);
    return s;
}

void CheckTlsKeys(const StartupInput& input, Findings& out) {
    const Settings s = SettingsFileOf(input);
    const TlsKeys keys = LoadTlsKeys(s);
    // Fatal only when exactly one of the two is set; both empty or both given pass.
    if (keys.certificate.empty() != keys.key.empty())
        out.Fatal(
            "TAVELKIN.INI [SMTP]: TlsCertificate and TlsKey go together; one is missing: "
            "start-up ends");
    const std::string port = Trim(ReadSmtpKey(s, "TlsPort"));
    // Empty or "0" means no implicit-TLS listener was asked for, so nothing is reported. Any other
    // text that LoadTlsKeys turned into port 0 (e.g. TlsPort=70000) gets the range warning.
    if (port.empty() || port == "0") return;
    if (keys.port == 0) {
        out.Warn("TAVELKIN.INI [SMTP] TlsPort=" + port +
                 " is not a port from 1 to 65535: no implicit-TLS listener");
    } else if (!keys.On()) {
        out.Warn("TAVELKIN.INI [SMTP] TlsPort=" + port +
                 " without TlsCertificate and TlsKey: no implicit-TLS listener");
    }
}

// Entries and values that would quietly do nothing.
void CheckFleetKeys(const StartupInput& input, Findings& out) {
    const Settings s = SettingsFileOf(input);
    const std::string proxies = Trim(ReadSmtpKey(s, "ProxyFrom"));
    for (const std::string& entry : UnusableAddressEntries(proxies))
        out.Warn("TAVELKIN.INI [SMTP] ProxyFrom: " + entry +
                 " is no address, range or prefix: it lists no proxy");
    const MetricsListen metrics = MetricsListenFromKey(ReadSmtpKey(s, "MetricsListen"));
    // An absent key yields empty text and no warning.
    if (!metrics.text.empty() && !metrics.Usable())
        out.Warn("TAVELKIN.INI [SMTP] MetricsListen=" + metrics.text +
                 " is not an IPv4 address and a port (127.0.0.1:9325): no metrics endpoint");
}

// Figures the server would set aside for its built-in ones without a word.
void CheckTuningKeys(const StartupInput& input, Findings& out) {
    const Settings s = SettingsFileOf(input);
    const std::string sync = Trim(ReadSmtpKey(s, "SpoolSync"));
    if (!KnownSpoolSync(sync))
        out.Warn("TAVELKIN.INI [SMTP] SpoolSync=" + sync +
                 " is not group, file or filesystem: group is used");
    for (const UnusedKey& k : UnusedStressKeys(s))
        out.Warn("TAVELKIN.INI [SMTP] " + k.key + "=" + k.text +
                 " is not a whole number in its range: " + std::to_string(k.used) + " is used");
}

void CheckSharedState(const StartupInput& input, Findings& out) {
    // The key is read from the same file a start would read. The parser's reason fills why, which
    // goes into the fatal text.
    const std::string text = Trim(ReadSmtpKey(SettingsFileOf(input), "SharedState"));
    if (text.empty()) return;
    std::string why;
    if (!ParseSharedStateKey(text, &why))
        out.Fatal("TAVELKIN.INI [SMTP] SharedState=" + text + ": " + why + ": start-up ends");
}

// False when nothing else can be checked. Start-up copies the settings file's seed and ends when
// that fails.
bool CheckProgramFolder(const Settings& s, Findings& out) {
    std::string error;
    // Three steps in order: the path must be an existing folder, then readable and searchable;
    // only then is writability probed. The first two failures stop every other check.
    const Kind programKind = KindOf(s.ProgramFolder, &error);
    if (programKind != Kind::Folder) {
        out.Fatal("program folder " + s.ProgramFolder + ": " +
                  (programKind == Kind::Missing ? error : "not a folder"));
        return false;
    }
    error = AccessProblem(s.ProgramFolder, R_OK | X_OK);
    if (!error.empty()) {
        out.Fatal("program folder " + s.ProgramFolder + ": " + error);
        return false;
    }
    const std::string unwritable = AccessProblem(s.ProgramFolder, W_OK);
    if (unwritable.empty()) return true;
    out.Warn("program folder " + s.ProgramFolder + ": " + unwritable +
             ": the state (TAVELKIN.INI, SMTP.GRY, SMTP.RBL) cannot be saved");
    // An unwritable folder is fatal only when start-up must copy the settings seed into it.
    if (const std::string seed = SettingsSeedToCopy(s); !seed.empty())
        out.Fatal("TAVELKIN.INI cannot be copied from " + seed + " into the program folder (" +
                  unwritable + "): start-up ends");
    return true;
}

// The work folder, the edition and the transfer folder as start-up's steps 3 to 7 find them.
void CheckFolders(Settings& s, const StartupInput& input, Findings& out) {
    const RegistrySource registry{input.registryFile, input.windowsFolder};
    // The work folder comes from the registry source, falling back on what WorkFolderOf derives
    // from the program folder.
    s.WorkFolder = WorkFolderOf(registry, s.ProgramFolder);
    std::string candidate;
    // A non-empty result names the configuration problem and is fatal, yet checking goes on with
    // whatever candidate was filled.
    if (const std::string config = ReadEditionAndTransfer(s, registry, &candidate); !config.empty())
        out.Fatal(config + ": start-up ends with \"Gateway configuration error\"");
    // The switch flags are put on s before TransferFolderOf reads s, as start-up does.
    ApplySwitches(s, ParseSwitches(input.switchText));
    s.TransferFolder = TransferFolderOf(s, candidate);
    // The spool is SPOOL.DIR under the transfer folder, so this expects TransferFolder to end in a
    // slash.
    const std::string spool = SpoolFolderProblem(s.TransferFolder + "SPOOL.DIR/");
    if (!spool.empty()) out.Fatal(spool);
}

void CheckGatewayIni(const Settings& s, Findings& out) {
    std::string error;
    // A missing file only warns. Any other kind goes on to the read probe, and only a readable
    // file has its Domain key checked.
    if (KindOf(s.GatewayIni(), &error) == Kind::Missing) {
        out.Warn("GATEWAY.INI missing in " + s.ProgramFolder +
                 ": no local domain, the greeting names ???");
        return;
    }
    error = AccessProblem(s.GatewayIni(), R_OK);
    if (!error.empty())
        out.Fatal(s.GatewayIni() + ": " + error);
    else if (ReadGatewayKey(s, "Start", "Domain").empty())
        out.Warn("GATEWAY.INI [Start] Domain is empty: the greeting names ???");
}

void CheckLogFolder(const Settings& s, Findings& out) {
    const std::string logs = LogFolderOf(s);
    std::string error;
    // No finding when LOGS.DIR is the program folder itself, which was checked already, or when it
    // is not an existing folder.
    if (logs == EnsureTrailingSlash(s.ProgramFolder) || KindOf(logs, &error) != Kind::Folder)
        return;
    error = AccessProblem(logs, W_OK | X_OK);
    if (!error.empty())
        out.Warn("LOGS.DIR: " + error + ": SMTP.TXT and ERRORS.TXT cannot be written");
}

// Start-up makes a missing run folder; a service manager may make it instead (systemd's
// RuntimeDirectory=), so a folder this user cannot make is only worth a warning.
void CheckRunFolder(const std::string& folder, bool given, Findings& out) {
    if (const std::string problem = RunFolderProblem(folder, given); !problem.empty()) {
        out.Fatal(problem + ": start-up ends");
        return;
    }
    const std::string unreachable = RunFolderUnreachable(folder);
    if (unreachable.empty()) return;
    struct stat st {};
    // stat failed but lstat succeeded, so the entry exists and does not resolve. Making the folder
    // cannot help, so this is fatal.
    if (::lstat(folder.c_str(), &st) == 0) {  // a link to nothing
        out.Fatal(unreachable + ": start-up ends");
        return;
    }
    // The parent is probed for the right to make the folder: "/run/velmora/" gives "/run",
    // "/velmora" gives "/", and "velmora" gives ".".
    const std::string path = WithoutSlash(folder);
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    const std::string problem = AccessProblem(parent, W_OK | X_OK);
    if (!problem.empty())
        out.Warn("run folder " + folder + " is missing and this user cannot make it (" + problem +
                 "): start-up ends unless it is made first");
}

}  // namespace

// Reads the same file CheckTlsKeys reads.
TlsKeys TlsKeysToCheck(const StartupInput& input) {
    return LoadTlsKeys(SettingsFileOf(input));
}

// *text is always set. A malformed key also yields none, because the parse reason is dropped with
// nullptr; the caller tells the cases apart by whether *text is empty.
std::optional<SharedStateTarget> SharedStateToCheck(const StartupInput& input, std::string* text) {
    *text = Trim(ReadSmtpKey(SettingsFileOf(input), "SharedState"));
    if (text->empty()) return std::nullopt;
    return ParseSharedStateKey(*text, nullptr);
}

MetricsListen MetricsListenToCheck(const StartupInput& input) {
    return MetricsListenFromKey(ReadSmtpKey(SettingsFileOf(input), "MetricsListen"));
}

// The trailing slash is stripped before stat. Missing and non-folder cases each return their own
// text, and a folder is then probed for write and search.
std::string SpoolFolderProblem(const std::string& spoolDir) {
    const std::string path = WithoutSlash(spoolDir);
    std::string error;
    switch (KindOf(path, &error)) {
        case Kind::Missing:
            return "SPOOL.DIR " + path + ": " + error + ": no message can be accepted";
        case Kind::Folder:
            break;
        default:
            return "SPOOL.DIR " + path + " is not a folder: no message can be accepted";
    }
    // Messages are written as VLSMTPn.$$$ in SPOOL.DIR itself and renamed there, so the rename
    // never crosses a file system; the folder only has to take new files.
    error = AccessProblem(path, W_OK | X_OK);
    if (!error.empty()) return "SPOOL.DIR " + path + ": " + error + ": no message can be accepted";
    return {};
}

std::vector<CheckFinding> CheckConfiguration(const StartupInput& input,
                                             const std::string& runFolder, bool runFolderGiven) {
    Findings out;
    Settings s;
    s.ProgramFolder = input.programFolder;
    s.WindowsFolder = input.windowsFolder;
    // Only a program-folder failure stops early. Every other check runs even after a fatal
    // finding, so one run reports all problems.
    if (!CheckProgramFolder(s, out)) return out.list;
    CheckFolders(s, input, out);
    CheckGatewayIni(s, out);
    CheckLogFolder(s, out);
    CheckUserDirectory(s, out);
    CheckTlsKeys(input, out);
    CheckFleetKeys(input, out);
    CheckTuningKeys(input, out);
    CheckSharedState(input, out);
    // Run folder checks are skipped when the caller passes no folder.
    if (!runFolder.empty()) CheckRunFolder(runFolder, runFolderGiven, out);
    return out.list;
}

}  // namespace velmora
