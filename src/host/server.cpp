/*
 * The server object ties the clock, host services and socket port to its settings and subsystems,
 * each of which is handed the server itself. State lives in stored SMTP keys. LoadState reads
 * them, SaveState writes them back, and Unload closes the sessions before a full save.
 */
#include "host/server.h"

namespace velmora {

Server::Server(Clock& clockRef, HostServices& hostRef, SocketPort& socketsRef)
    : clock(clockRef),
      host(hostRef),
      sockets(socketsRef),
      log(
          settings, clockRef, hostRef,
          [this](int slot) -> const Session* { return SessionAt(slot); }, smtp.OptionFlags,
          BusyMode),
      table(*this),
      reception(*this),
      interpreter(*this),
      auth(*this),
      protection(*this) {}

void Server::LoadState() {
    smtp = LoadSmtpSettings(settings);
    dosRestored = ParseDosKey(ReadSmtpKey(settings, "DoS"));
    stats = ParseStatsKey(ReadSmtpKey(settings, "Stats"), settings.StartTime);
    // The RBL cache size starts at 0 whatever was stored.
    stats.Set(kStatRblCacheSize, 0);
}

void Server::Unload() {
    // Slots run from 0 up to SlotsLoaded inclusive.
    for (int slot = 0; slot <= SlotsLoaded; ++slot) table.CloseSession(slot);
    log.FlushProtocolLog();
    SaveState(true);
}

void Server::SaveState(bool full) {
    WriteSmtpKey(settings, "Stats", FormatStatsKey(stats));
    // Zero addresses are left out of the stored DoS list.
    std::vector<uint32_t> blocked;
    for (uint32_t address : dosRestored)
        if (address != 0) blocked.push_back(address);
    WriteSmtpKey(settings, "DoS", FormatDosKey(blocked));
    // A partial save stops after statistics and DoS; only a full one also writes options, RBL
    // zone, trusted list and CmpHelo.
    if (!full) return;
    WriteSmtpKey(settings, "Opts",
                 FormatOpts(smtp.OptionFlags, smtp.MaxMailSize, smtp.BlockedHeloList));
    WriteSmtpKey(settings, "RBL", smtp.RblZone);
    WriteSmtpKey(settings, "Trusted", smtp.Trusted);
    WriteSmtpKey(settings, "CmpHelo", smtp.CmpHelo);
}

}  // namespace velmora
