// The run's parts wired in one constructor, and what spans them: the state load at start-up, the
// unload's order, the state save and the dialog's buttons that also reach the shared store.
#include "server/server.h"

#include "base/ipv4.h"

namespace velmora {

Server::Server(Clock& clockRef, HostServices& hostRef, SocketPort& socketsRef,
               SpoolCommitter& committerRef)
    : clock(clockRef),
      host(hostRef),
      sockets(socketsRef),
      committer(committerRef),
      log(
          settings, clockRef, hostRef,
          [this](int slot) -> const Session* { return SessionAt(slot); }, smtp.OptionFlags,
          run.BusyMode),
      greylist(settings, clockRef, smtp.OptionFlags, [this] { ShowStat(); }),
      dos(settings, smtp, clockRef, log, spool, stats, [this] { table.NoteInboundSpooled(); }),
      dnsbl(DnsblEnv{settings, smtp, clockRef, stats, log, WinsockReady, resolver,
                     [this](int slot) -> std::optional<uint32_t> {
                         const Session* s = SessionAt(slot);
                         if (s == nullptr) return std::nullopt;
                         return s->PeerIp;
                     },
                     [this] { ShowStat(); }, shared}),
      table(socketsRef, clockRef, log, hostRef, settings, smtp, stats, run),
      protection(settings, smtp, stats, log, run, dos, dnsbl, shared, specialIp),
      reception(spool, committerRef, protection, stats, log, clockRef, settings, smtp),
      auth(socketsRef, settings, smtp, log),
      interpreter(
          table, reception, auth, protection, socketsRef, log,
          CommandInterpreter::Context{clockRef, hostRef, settings, smtp, stats, greylist, shared}) {
    table.refreshSettings = [this] { RefreshSettings(); };
    table.saveState = [this](bool full) { SaveState(full); };
    table.greeted = [this](Session& s) { interpreter.AskFleet(s); };
    table.ending = [this](Session& s) {
        dnsbl.Withdraw(s.slot);
        reception.Abandon(s);
    };
    interpreter.mailCommandSeen = [this] { run.IdleSeconds = 0; };
}

void Server::LoadState() {
    smtp = LoadSmtpSettings(settings);
    dos.Restore(ReadSmtpKey(settings, "DoS"));
    stats = ParseStatsKey(ReadSmtpKey(settings, "Stats"), settings.StartTime);
    dnsbl.Load();
    stats.Set(kStatRblCacheSize, dnsbl.Count());
    greylist.Load();
}

void Server::Unload() {
    // A lookup still out would answer a session that is about to go; nobody waits for it.
    dnsbl.Cancel();
    committer.Drain();
    for (int slot = 0; slot <= run.SlotsLoaded; ++slot) table.CloseSlot(slot);
    // Input buffered behind an answered commit may have ended another message meanwhile.
    committer.Drain();
    log.FlushProtocolLog();
    SaveState(true);
}

void Server::ClearGreylist() {
    greylist.Clear();
    if (shared != nullptr) shared->ClearGrey();
}

void Server::ClearRblCache() {
    dnsbl.Clear();
    if (shared != nullptr) shared->ClearListed();
}

void Server::RemoveDosBlock(const std::string& selected) {
    dos.RemoveText(selected);
    if (shared != nullptr && selected.size() > 6) shared->RemoveBlock(InetAddr(selected));
}

void Server::SaveState(bool full) {
    // A failed write ends the save where it happened.
    if (!greylist.Save()) return;
    if (!WriteSmtpKey(settings, "Stats", FormatStatsKey(stats))) return;
    if (!WriteSmtpKey(settings, "DoS", dos.KeyText())) return;
    if (!full) return;
    if (!dnsbl.Save()) return;
    if (!WriteSmtpKey(settings, "Opts",
                      FormatOpts(smtp.OptionFlags, smtp.MaxMailSize, smtp.BlockedHeloList)))
        return;
    if (!WriteSmtpKey(settings, "RBL", smtp.RblZone)) return;
    if (!WriteSmtpKey(settings, "Trusted", smtp.Trusted)) return;
    WriteSmtpKey(settings, "CmpHelo", smtp.CmpHelo);
}

}  // namespace velmora
