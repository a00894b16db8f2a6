// The settings record: filled once by start-up and by every settings refresh, read everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

// The version every banner, trace header and notice names.
constexpr const char* kVersion = "1.60";

struct Settings {
    // Start-up; never change afterwards.
    bool KestovaMode = false;
    bool DebugMode = false;
    bool NoNetMode = false;
    std::string ProgramFolder;   // no trailing slash
    std::string WindowsFolder;   // stand-in for the system's Windows folder
    std::string WorkFolder;      // trailing slash
    std::string TransferFolder;  // trailing slash
    std::string LogFolder;       // trailing slash
    std::string SpoolDir;
    std::string ListFolder;
    std::string NpaFolder;
    std::string SpecialIpFile;
    std::string RblCacheFile;
    std::string GreylistFile;
    std::string ProtocolLogFile;
    std::string ErrorFile;
    std::string DebugLogFile;
    std::string RrdProgram;  // empty: no RRD updates
    std::string RrdDatabase;
    std::string ProductTag;  // "Velmora-SMTP" or "Kestova-SMTP"
    std::string RouterTitle;
    std::vector<std::string> ServiceCodes;  // Kestova mode only
    int64_t StartTime = 0;

    // Refreshed from [Start] of GATEWAY.INI.
    int32_t NoAlarmSeconds = 0;
    std::string MainDomain;
    std::string ServerName;
    std::string PopupTarget;
    std::string BlockedSenderAddress;
    std::string BlockedHeloList;
    std::string ReplyFooter;
    bool FakedSenderCheck = false;
    bool PopupOnError = false;
    bool PopupOnReject = false;
    bool HtmlCheckAnySize = false;
    bool RejectLiteralHelo = false;

    // Set on every refresh call.
    int CurrentYear = 0;
    int CurrentMonth = 0;
    int64_t LastRefresh = 0;  // 0: never
    bool Refreshed = false;
    int HourMark = 0;  // hour of day + 1; 0: never

    std::string GatewayIni() const { return ProgramFolder + "/GATEWAY.INI"; }
    std::string VelmoraIni() const { return ProgramFolder + "/VELMORA.INI"; }
    std::string TavelkinIni() const { return ProgramFolder + "/TAVELKIN.INI"; }
};

}  // namespace velmora
