// The one context object of a run: settings, session table, protection state, counters and
// loggers, owned together and passed by reference. The window only observes it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "address/address_env.h"
#include "base/clock.h"
#include "base/config_readers.h"
#include "base/host_services.h"
#include "base/settings.h"
#include "base/spool_committer.h"
#include "base/spool_file.h"
#include "protect/dnsbl_cache.h"
#include "protect/dos_policy.h"
#include "protect/greylist.h"
#include "protect/ip_lists.h"
#include "protect/resolver.h"
#include "server/event_log.h"
#include "server/server_observer.h"
#include "server/window_post.h"
#include "session/auth_login.h"
#include "session/command_interpreter.h"
#include "session/message_reception.h"
#include "session/protection.h"
#include "session/run_state.h"
#include "session/session.h"
#include "session/session_table.h"
#include "session/socket_events.h"
#include "session/socket_port.h"
#include "state/smtp_keys.h"
#include "state/stat_counters.h"

namespace velmora {

class Server : public SocketEvents {
  public:
    Server(Clock& clock, HostServices& host, SocketPort& sockets, SpoolCommitter& committer);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    Clock& clock;
    HostServices& host;
    SocketPort& sockets;
    SpoolCommitter& committer;  // accepted messages are made durable through it

    Settings settings;
    RegistrySource registry;
    SmtpSettings smtp;
    SpoolFolder spool{settings};
    StatCounters stats;
    RunState run;
    bool WinsockReady = false;

    EventLog log;
    std::unique_ptr<SpecialIpFile> specialIp;  // formed once the program folder is known

    Greylist greylist;
    DosPolicy dos;
    DnsblCache dnsbl;
    Resolver* resolver = nullptr;   // DNS block list lookups; none until the resolver started
    SharedState* shared = nullptr;  // the fleet's learned state; none without SharedState

    // The session engine's parts, each given what it works with.
    SessionTable table;
    Protection protection;
    MessageReception reception;
    AuthLogin auth;
    CommandInterpreter interpreter;

    AddressEnv AddressEnvironment() { return AddressEnv{settings, log, smtp.MaxMailSize}; }
    // Reads the [SMTP] keys and the state files into the tables.
    void LoadState();
    // A tick of the gateway's watchdog: BusyMode, the busy count reported back, the idle
    // accounting, the listener restart and the no-mail alarm. True when the alarm ends the run.
    bool WatchdogTick();
    int32_t OwnHandle = 0;  // the handle the watchdog is told: the process id
    int LastTickSeconds = 0;

    // The orderly end: commits in flight finished and answered, every slot closed
    // (half-received messages deleted), held protocol-log lines written, the state saved.
    void Unload();

    Session* SessionAt(int slot) { return table.At(slot); }

    // Socket events, as the platform reports them.
    void OnAcceptRequest() override { table.OnAccept(); }
    void OnConnected(int slot) override { table.OnConnect(slot); }
    void OnReadable(int slot, const std::string& data) override { interpreter.OnRead(slot, data); }
    void OnIdleTimeout(int slot) override { table.OnIdleTimeout(slot); }
    void OnDisconnected(int slot) override { table.OnDisconnect(slot); }
    void OnDrained(int slot) override { interpreter.OnDrained(slot); }
    void OnTlsReady(int slot, const std::string& version, const std::string& cipher) override {
        interpreter.TlsReady(slot, version, cipher);
    }
    void OnTlsFailed(int slot, const std::string& reason) override {
        interpreter.TlsFailed(slot, reason);
    }

    // Re-reads the [Start] keys and runs the periodic housekeeping (at most once a minute).
    void RefreshSettings();
    // The same at once, whenever the last one was.
    void ReloadSettings();
    // Writes the protection state; a partial save leaves the options and the RBL cache alone.
    void SaveState(bool full);

    // The dialog's Clear and Remove: this server's tables and, with SharedState, the fleet's.
    void ClearGreylist();
    void ClearRblCache();
    void RemoveDosBlock(const std::string& selected);

    // Housekeeping of the settings refresh.
    void ExpireDosEntries() { dos.Expire(); }
    void AgeGreylist() { greylist.Age(); }
    int RblCacheCount() const { return dnsbl.Count(); }
    int GreyCount() const { return greylist.Count(); }
    // The status label text of the window.
    std::string StatusLabel;
    void ShowStat() {
        StatusLabel = ShowStatText(RblCacheCount(), GreyCount());
        if (observer_ != nullptr) observer_->StatusChanged();
    }
    // The window or the headless printer: log lines, the status label, the log box.
    void SetObserver(ServerObserver* observer) {
        observer_ = observer;
        log.SetObserver(observer);
    }

  private:
    ServerObserver* observer_ = nullptr;
    const std::string watchdogTitle_ = "Tollik";
    WindowPost watchdog_{host, watchdogTitle_};
};

}  // namespace velmora
