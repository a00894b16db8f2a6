// The server's own keys of [SMTP] in TAVELKIN.INI: reading them with their defaults, and the
// texts the state save writes back.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ipv4.h"
#include "base/settings.h"
#include "base/spool_committer.h"
#include "state/stat_counters.h"

namespace velmora {

// Bits of the option word, the first field of Opts.
enum OptionBit : uint32_t {
    OptDynHelo = 1,
    OptRblWarn = 2,
    OptSpamFilter = 4,
    OptGreylist = 8,
    OptDosCheck = 16,
    OptLogLevel = 0x60,  // two bits: the "Write log" level
    OptDos6h = 128,
    OptAuth = 256,
    OptTarpit = 512,
};

constexpr int kOptLogLevelShift = 5;

enum LogLevelValue : int {
    kLogNone = 0,
    kLogErrors = 1,
    kLogWarnings = 2,
    kLogAll = 3,
};

constexpr int LogLevel(uint32_t flags) {
    return static_cast<int>((flags & OptLogLevel) >> kOptLogLevelShift);
}
constexpr uint32_t WithLogLevel(uint32_t flags, int level) {
    return (flags & ~static_cast<uint32_t>(OptLogLevel)) |
           ((static_cast<uint32_t>(level) << kOptLogLevelShift) & OptLogLevel);
}

// A bare entry and a prefix=word entry for two large free-mail providers.
constexpr const char* kDefaultCmpHelo = "yahoo. hotmail.=.outlook.";
constexpr int32_t kDefaultMaxMailSize = 5242880;
constexpr int32_t kBytesPerMegabyte = 1048576;
// Places read from DoS; a DosTable entry per place.
constexpr size_t kDosKeyPlaces = 32;

// With every session slot taken the server is under stress: the rules below apply then, for as
// long as clients are still turned away, and for lingerSeconds after. Keys StressMode (0: off),
// StressDeadline, StressDataRate, StressCommands, StressSessionAge, StressLinger,
// StressConnections (0: no rate limit) and StressReserve; a missing or unusable value takes the
// default.
struct StressLimits {
    bool on = true;
    int deadlineSeconds = 10;       // a command line, the next command, a reply left unread
    int dataRate = 500;             // bytes a second DATA carries at the least
    int commands = 10;              // commands outside a transaction, per accepted message
    int ageSeconds = 60;            // a session older ends at its next command
    int lingerSeconds = 30;         // stress lasts this long after the last full table
    int connectionsPerMinute = 30;  // of one address, refusals counted too
    int reserve = 2;                // free slots only addresses without a session may take
};

StressLimits LoadStressLimits(const Settings& settings);

// A key whose text the server does not use, and the figure it uses instead; for --check.
struct UnusedKey {
    std::string key;
    std::string text;
    int used;
};
// The Stress* figures given but not used: not a whole number, or out of their range.
std::vector<UnusedKey> UnusedStressKeys(const Settings& settings);
// Whether a SpoolSync text names a mode; empty names the default.
bool KnownSpoolSync(const std::string& text);

struct SmtpSettings {
    std::string Trusted;
    std::string CmpHelo;
    std::string RblZone;  // empty: no DNSBL check
    uint32_t OptionFlags = 0;
    int32_t MaxMailSize = kDefaultMaxMailSize;
    std::string BlockedHeloList;                 // fourth field of Opts
    SpoolSync SpoolSyncMode = SpoolSync::Group;  // SpoolSync=group|file|filesystem
    bool AuthWithoutTls = false;  // AuthWithoutTls=1: AUTH in clear although TLS is on
    // StateTrace=1: every change of a session's state as a line on standard error, outside the
    // window log and the log files.
    bool StateTrace = false;
    // ProxyFrom=: addresses in the Trusted list's form whose connections begin with a PROXY
    // header naming the client; empty: no proxies, and nobody's header is read.
    std::string ProxyFrom;
    StressLimits Stress;
};

// The TLS keys: TlsCertificate and TlsKey together turn TLS on; TlsPort adds a listener that
// speaks TLS from the first byte (0: none).
struct TlsKeys {
    std::string certificate;
    std::string key;
    int port = 0;
    bool On() const { return !certificate.empty() && !key.empty(); }
};

TlsKeys LoadTlsKeys(const Settings& settings);
// The port of a TlsPort text: 1 to 65535, else 0.
int TlsPortFromKey(const std::string& text);

// MetricsListen=ADDR:PORT: the HTTP endpoint for the metrics and the health check.
struct MetricsListen {
    std::string text;      // the key as stored, trimmed; empty: no endpoint
    uint32_t address = 0;  // host byte order
    int port = 0;          // 0 when the text is not a dotted IPv4 address, a colon and a port
    bool Usable() const { return port != 0; }
};
MetricsListen MetricsListenFromKey(const std::string& text);

// Trusted, CmpHelo, RBL, Opts, SpoolSync, AuthWithoutTls, StateTrace and ProxyFrom with their
// defaults (the Trusted one is kDefaultTrusted).
SmtpSettings LoadSmtpSettings(const Settings& settings);
// The value texts as stored, each with the default or format applied.
std::string TrustedFromKey(const std::string& text);
std::string CmpHeloFromKey(const std::string& text);
std::string RblZoneFromKey(const std::string& text);
// "file" in any letter case: the spool's files synced by a few workers, as earlier versions did;
// "filesystem": a group's data synced with its whole file system; anything else the group sync.
SpoolSync SpoolSyncFromKey(const std::string& text);
// Fills OptionFlags, MaxMailSize and BlockedHeloList of out from an Opts text.
void ParseOptsKey(const std::string& text, SmtpSettings& out);

// "option word,whole megabytes,-,blocked HELO list".
std::string FormatOpts(uint32_t optionFlags, int32_t maxMailSize,
                       const std::string& blockedHeloList);

// Address of each of the 32 places, 0 where a place is empty or not a usable address; place i
// belongs to DosTable entry i.
std::array<uint32_t, kDosKeyPlaces> ParseDosKey(const std::string& text);
// The blocked addresses in table order, upper-case hexadecimal, separated by single blanks;
// stops once the text has grown past 230 characters.
std::string FormatDosKey(const std::vector<uint32_t>& blockedAddresses);

// StatsSince (empty: now) and the 15 counters (missing: 0).
StatCounters ParseStatsKey(const std::string& text, int64_t now);
std::string FormatStatsKey(const StatCounters& stats);

}  // namespace velmora
