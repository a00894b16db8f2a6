// The life of a connection: listener, accept, connect-time checks and greeting, idle timer,
// disconnect and close.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/host_services.h"
#include "base/settings.h"
#include "protect/connection_rate.h"
#include "session/run_state.h"
#include "session/session.h"
#include "session/session_log.h"
#include "session/socket_port.h"
#include "session/stress_mode.h"
#include "state/smtp_keys.h"
#include "state/stat_counters.h"

namespace velmora {

constexpr int kSlotCount = 32;

// Sessions one address may hold at once.
constexpr int kSessionsPerAddress = 5;
constexpr int kSessionsPerAddressKestova = 20;
constexpr int kIdleMs = 30000;
constexpr int kTarpitMs = 15000;
// With every slot taken, a session stalled this long in a line (or below the DATA rate) gives
// its slot to a new client.
constexpr int64_t kStalledSeconds = 30;
// "421 Too many connections" is logged at most once in this long; the line after a pause counts
// the refusals left out.
constexpr uint64_t kRefusalLogMs = 10000;

class SessionTable {
  public:
    SessionTable(SocketPort& sockets, const Clock& clock, SessionLog& log, HostServices& host,
                 const Settings& settings, const SmtpSettings& smtp, StatCounters& stats,
                 RunState& run);

    // The session of a slot; none for the listener's index beyond the table.
    Session* At(int slot) {
        return slot >= 0 && slot < kSlotCount ? &sessions_[static_cast<size_t>(slot)] : nullptr;
    }
    const Session* At(int slot) const {
        return slot >= 0 && slot < kSlotCount ? &sessions_[static_cast<size_t>(slot)] : nullptr;
    }

    void OpenListener();
    void OnAccept();
    void OnConnect(int slot);
    void OnIdleTimeout(int slot);
    // Ends a session that took too long, as the idle timer does.
    void TimeOut(Session& s);
    void OnDisconnect(int slot);
    // A session waits for an answer (its commit, the block list's verdict): its client is not
    // read and its idle timer does not run until EndWait.
    void BeginWait(Session& s, WaitKind kind);
    void EndWait(Session& s);

    void ResetSlot(int slot);
    void ResetTransaction(Session& s);
    // Closes a socket of any index: the listener, a session's, or one refused at once.
    void CloseSlot(int slot);
    void CloseSession(Session& s);
    // A message for a local user reached the spool: the router hears of it once the table idles.
    void NoteInboundSpooled() { run_.InboundPending = true; }
    // With a message for the router waiting and every session ended, the router is told.
    void NoticeRouterIfIdle();
    int CountSessionsFrom(uint32_t address) const;
    // Whether the rules of stress apply now (StressMode on, and stress).
    bool UnderStress() const;
    // The idle timer's length now: shorter under stress.
    int IdleMs() const;

    // Idle timer lengths; tests shorten them.
    int idleMs = kIdleMs;
    int tarpitMs = kTarpitMs;

    // What the table asks of the rest of the run, wired by its owner: the settings re-read as
    // the first slot is taken, the state saved by an idle table, a client greeted, and a session
    // that ends (its block list question withdrawn, its unfinished message dropped).
    std::function<void()> refreshSettings;
    std::function<void(bool full)> saveState;
    std::function<void(Session&)> greeted;
    std::function<void(Session&)> ending;

  private:
    // The socket alone; the listener is opened again when it was lost.
    void CloseSocket(int slot);
    // The idle timer's end, or a session handed over: logged (with its outcome where one is
    // due) and closed.
    void EndTimedOut(int slot, const Session* s);
    // A slot takes a new connection once its socket is closed and no commit of its is in flight:
    // the slot's temporary file name belongs to that message until its commit ended.
    bool Free(int slot) const;
    // Ends the session stalled longest, if any has stalled kStalledSeconds; its slot or 0.
    int FreeSlowestSlot();
    // Under stress: ends the session doing least (StressMode::Judge), the one without progress
    // longest among equals; its slot or 0.
    int HandOver();
    // Stress begins or goes on; when it begins, the sessions' idle timers are shortened.
    void NoteStress();
    // Session slots free for a new connection; every one taken.
    int FreeSessionSlots() const;
    bool Full() const;
    // A connection turned away for too many connections: counted, logged now and then.
    void Refuse(int slot, uint32_t peer, const std::string& why);

    SocketPort& sockets_;
    const Clock& clock_;
    SessionLog& log_;
    HostServices& host_;
    const Settings& settings_;
    const SmtpSettings& smtp_;
    StatCounters& stats_;
    RunState& run_;
    std::array<Session, kSlotCount> sessions_;
    StressMode stress_;
    ConnectionRate rates_;
    uint32_t pendingPeer_ = 0;  // the connection OnAccept took, and its rate
    int pendingRate_ = 0;
    bool pendingKeptOut_ = false;  // refused for the slots kept under stress
    bool refusalLogged_ = false;
    uint64_t refusalLoggedMs_ = 0;
    int refusalsUnlogged_ = 0;
};

}  // namespace velmora
