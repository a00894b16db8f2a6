// The start-up sequence in its numbered steps; a step that fails ends the run with a message.
// The window's and the host's parts come in through StartupHooks, so the sequence runs on fakes.
#include "server/startup.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "base/text_util.h"
#include "server/command_line.h"
#include "server/server.h"

namespace velmora {

namespace fs = std::filesystem;

bool CheckBaseTransferDir(const std::string& value, std::string* folder) {
    const size_t bar = value.find('|');
    if (bar == std::string::npos) return false;
    const std::optional<int32_t> number = RoundToInt32(LeadingNumber(value.substr(bar + 1)));
    if (!number) return false;
    int64_t check = kTransferDirBase;
    for (size_t i = 0; i < bar; ++i) check -= static_cast<unsigned char>(value[i]);
    if (check != *number) return false;
    *folder = value.substr(0, bar);
    return true;
}

std::string ReadEditionAndTransfer(Settings& s, const RegistrySource& registry,
                                   std::string* candidate) {
    std::error_code ec;
    if (!fs::exists(s.VelmoraIni(), ec)) {
        *candidate = ReadProductValue(registry, "HKEY_CURRENT_USER", "Velmora", "AS_PATH");
        return {};
    }
    if (!ReadCommonKey(s, "MPT").empty()) s.KestovaMode = true;
    const std::string base = ReadCommonKey(s, "BaseTransferDir");
    if (base.empty() || CheckBaseTransferDir(base, candidate)) return {};
    return s.VelmoraIni() + " [COMMON] BaseTransferDir=" + base +
           ": the number after '|' is not the folder's check number";
}

namespace {

bool Exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

}  // namespace

std::string WorkFolderOf(const RegistrySource& registry, const std::string& programFolder) {
    const std::string named = ReadProductValue(registry, "HKEY_CURRENT_USER", "Velmora", "Workdir");
    return EnsureTrailingSlash(named.empty() ? programFolder : named);
}

std::string SettingsSeedToCopy(const Settings& s) {
    if (s.WindowsFolder.empty()) return {};
    std::string seed = EnsureTrailingSlash(s.WindowsFolder) + "TAVELKIN.INI";
    return !Exists(s.TavelkinIni()) && Exists(seed) ? seed : std::string();
}

void ApplySwitches(Settings& s, const Switches& sw) {
    if (sw.debug) s.DebugMode = true;
    if (sw.kestova) s.KestovaMode = true;
    if (sw.nonet) s.NoNetMode = true;
}

std::string TransferFolderOf(const Settings& s, const std::string& candidate) {
    return EnsureTrailingSlash(s.NoNetMode || candidate.empty() ? s.ProgramFolder : candidate);
}

std::string LogFolderOf(const Settings& s) {
    const std::string P = EnsureTrailingSlash(s.ProgramFolder);
    return Exists(P + "LOGS.DIR") ? P + "LOGS.DIR/" : P;
}

namespace {

StartupResult Run(Server& server, const StartupInput& input, StartupHooks& hooks,
                  StartupResult& result) {
    Settings& s = server.settings;
    // 1. Start time.
    s.StartTime = server.clock.Now();
    s.ProgramFolder = input.programFolder;
    s.WindowsFolder = input.windowsFolder;
    server.registry = RegistrySource{input.registryFile, input.windowsFolder};
    const std::string P = EnsureTrailingSlash(s.ProgramFolder);

    // 3. Work folder.
    s.WorkFolder = WorkFolderOf(server.registry, s.ProgramFolder);

    // 4. Seed the server's own settings file from the Windows folder.
    if (const std::string seed = SettingsSeedToCopy(s); !seed.empty())
        fs::copy_file(seed, s.TavelkinIni());

    // 5. Edition and transfer folder candidate.
    std::string candidate;
    if (std::string error = ReadEditionAndTransfer(s, server.registry, &candidate);
        !error.empty()) {
        result.outcome = StartupOutcome::ConfigError;
        result.message = "Gateway configuration error";
        result.detail = std::move(error);
        result.title.clear();
        return result;
    }

    // 6. Command line.
    ApplySwitches(s, ParseSwitches(input.switchText));

    // 7. Transfer folder and spool.
    s.TransferFolder = TransferFolderOf(s, candidate);
    s.SpoolDir = s.TransferFolder + "SPOOL.DIR/";

    // 8. Paths in the program folder.
    s.ListFolder = P + "LIST.DIR/";
    s.NpaFolder = P + "NPA.DIR/";
    s.SpecialIpFile = P + "SMTP_IP.TXT";
    s.RblCacheFile = P + "SMTP.RBL";
    s.GreylistFile = P + "SMTP.GRY";
    server.specialIp = std::make_unique<SpecialIpFile>(s.SpecialIpFile, server.log,
                                                       [&server] { server.host.Beep(); });

    // 9. Log folder.
    s.LogFolder = LogFolderOf(s);
    s.ProtocolLogFile = s.LogFolder + "SMTP.TXT";
    s.ErrorFile = s.LogFolder + "ERRORS.TXT";
    s.DebugLogFile = P + "SMTP.LOG";

    // 10. Names.
    const std::string edition = s.KestovaMode ? "Kestova" : "Velmora";
    s.RouterTitle = edition + "-Router";
    s.ProductTag = edition + "-SMTP";
    result.title = s.ProductTag;

    // 11. Single instance.
    if (hooks.HandOverToRunningCopy(s.ProductTag)) {
        result.outcome = StartupOutcome::SecondCopy;
        return result;
    }
    // A crash leaves the temporary spool files of messages never acknowledged; only the copy
    // holding the single instance may remove them, or a second copy would cut the first's.
    for (int slot = 1; slot < kSlotCount; ++slot) {
        std::error_code ec;
        fs::remove(server.reception.TempSpoolName(slot), ec);
    }

    // 12. Title.
    hooks.SetTitle(s.ProductTag);

    // 13. First reading of the [Start] keys.
    server.RefreshSettings();

    // 14. RRD.
    s.RrdProgram = P + "RRDTOOL.EXE";
    s.RrdDatabase = P + "SMTP.RRD";
    if (!Exists(s.RrdProgram) || !Exists(s.RrdDatabase)) s.RrdProgram.clear();

    // 15. Persistent protection state.
    server.LoadState();

    // TLS, before the listener: a certificate that cannot be used ends the start, rather than a
    // server that was meant to protect passwords running without. It is the settings' fault, so
    // a restart would meet it again.
    const TlsKeys tls = LoadTlsKeys(s);
    if (!tls.certificate.empty() || !tls.key.empty()) {
        std::string error =
            "TlsCertificate and TlsKey of TAVELKIN.INI [SMTP] go together; one is missing";
        if (!tls.On() || !hooks.StartTls(tls, &error)) {
            result.outcome = StartupOutcome::ConfigError;
            result.message = error;
            return result;
        }
    }

    // Shared learned state: a text that names no store is the settings' fault, like the TLS
    // keys; a store that is away is not.
    const std::string sharedText = Trim(ReadSmtpKey(s, "SharedState"));
    if (!sharedText.empty()) {
        std::string why;
        const std::optional<SharedStateTarget> target = ParseSharedStateKey(sharedText, &why);
        if (!target) {
            result.outcome = StartupOutcome::ConfigError;
            result.message = "SharedState of TAVELKIN.INI [SMTP] names no store";
            result.detail = "TAVELKIN.INI [SMTP] SharedState=" + sharedText + ": " + why;
            return result;
        }
        hooks.StartSharedState(*target, sharedText);
    }

    // 16. Status label.
    server.ShowStat();

    // 17. Window placement.
    const std::string wpos = ReadSmtpKey(s, "WPos");
    if (!wpos.empty()) hooks.ApplyWindowPlacement(wpos);

    // 18. Service codes of the second edition.
    if (s.KestovaMode)
        s.ServiceCodes = SplitList("INMC,IMNC,TLX,TELEX,TXT,TEXT,DAT,DATA,DA8,DAN", ",", 10);

    // 19. Listener.
    server.table.OpenListener();

    // 20. Resolver.
    server.WinsockReady = hooks.StartResolver();

    // 21. Tray icon.
    hooks.AddTrayIcon(s.ProductTag);
    return result;
}

}  // namespace

StartupResult RunStartup(Server& server, const StartupInput& input, StartupHooks& hooks) {
    StartupResult result;
    try {
        return Run(server, input, hooks, result);
    } catch (const std::exception& e) {
        result.outcome = StartupOutcome::Failed;
        result.message = e.what();
        server.host.Beep();
        return result;
    }
}

}  // namespace velmora
