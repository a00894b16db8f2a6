// The table's steps from accept to close. Under stress the accept chooses what a new client gets:
// a free slot, one handed over from a session doing least, or a refusal.
#include "session/session_table.h"

#include <algorithm>
#include <exception>

#include "base/ipv4.h"
#include "session/session_engine.h"

namespace velmora {

void SessionTable::OpenListener() {
    ResetSlot(0);
    auto& s = server_.settings;
    if (server_.sockets.Listen() && server_.sockets.IsListening()) {
        const std::string edition = s.ProductTag.substr(0, s.ProductTag.find('-'));
        server_.log.SetLogBox(s.ProductTag + " " + kVersion + " - inbound SMTP server of the " +
                              edition + " mail gateway, Tavelkin\r\n" + "IP: " +
                              server_.sockets.ListenerAddress() + ", Domain: " + s.ServerName);
    } else {
        server_.log.SetLogBox("Error opening port " + std::to_string(server_.sockets.ListenPort()) +
                              " (potential conflict)\r\n");
        server_.host.Beep();
    }
}

void SessionTable::OnAccept() {
    int slot = 0;
    try {
        const uint64_t now = server_.clock.TickMs();
        const StressLimits& limits = server_.smtp.Stress;
        pendingPeer_ = InetAddr(server_.sockets.PendingPeerAddress());
        pendingRate_ = rates_.Note(pendingPeer_, now);
        // A session slot first, one a stalled session gives up next; only then an extra
        // socket that is refused.
        const int sessions = std::min(server_.SlotsLoaded, kSlotCount - 1);
        for (int i = 1; i <= sessions; ++i) {
            if (Free(i)) {
                slot = i;
                break;
            }
        }
        // Under stress the last few slots are kept for addresses without a session: a flood
        // that reconnects at once cannot take every slot the deadlines free.
        pendingKeptOut_ = false;
        if (slot != 0 && limits.on && limits.reserve > 0 && UnderStress() &&
            CountSessionsFrom(pendingPeer_) > 0 && FreeSessionSlots() <= limits.reserve) {
            slot = 0;
            pendingKeptOut_ = true;
        }
        if (slot == 0 && !pendingKeptOut_ && server_.SlotsLoaded + 1 >= kSlotCount) {
            if (limits.on) {
                NoteStress();
                // Never a slot for an address that holds slots already or connects too often:
                // what a flood frees goes to other clients.
                const bool rateOk =
                    limits.connectionsPerMinute == 0 || pendingRate_ <= limits.connectionsPerMinute;
                if (rateOk && CountSessionsFrom(pendingPeer_) == 0) slot = HandOver();
            } else {
                slot = FreeSlowestSlot();
            }
        }
        for (int i = kSlotCount; slot == 0 && i <= server_.SlotsLoaded; ++i)
            if (Free(i)) slot = i;
        if (slot == 0) {
            slot = server_.SlotsLoaded + 1;
            server_.SlotsLoaded = slot;
        }
        if (slot == 1) server_.RefreshSettings();
        ResetSlot(slot);
        std::string error;
        if (!server_.sockets.AcceptPending(slot, &error))
            server_.log.LogLine(slot, "Accept: " + error);
        else if (limits.on && slot < kSlotCount && Full())
            NoteStress();
    } catch (const std::exception& e) {
        server_.log.LogLine(slot, std::string("Accept: ") + e.what());
    }
}

bool SessionTable::UnderStress() const {
    return stress_.Active(server_.smtp.Stress, server_.clock.TickMs());
}

int SessionTable::IdleMs() const {
    if (!UnderStress()) return idleMs;
    return std::min(idleMs, server_.smtp.Stress.deadlineSeconds * 1000);
}

int SessionTable::FreeSessionSlots() const {
    int free = kSlotCount - 1 - std::min(server_.SlotsLoaded, kSlotCount - 1);
    const int last = std::min(server_.SlotsLoaded, kSlotCount - 1);
    for (int i = 1; i <= last; ++i)
        if (Free(i)) ++free;
    return free;
}

bool SessionTable::Full() const {
    return FreeSessionSlots() == 0;
}

void SessionTable::NoteStress() {
    if (!stress_.Note(server_.smtp.Stress, server_.clock.TickMs())) return;
    server_.log.LogLine(-1, "Every session slot taken: stress rules on");
    // Timers set before stress would run their full length.
    for (int i = 1; i < kSlotCount; ++i) {
        const Session& s = server_.slots[static_cast<size_t>(i)];
        if (s.State != SessionState::Idle && s.State != SessionState::TarpitWait &&
            s.Waiting == WaitKind::None && server_.sockets.InUse(i))
            server_.sockets.SetIdleTimer(i, IdleMs());
    }
}

int SessionTable::HandOver() {
    const uint64_t now = server_.clock.TickMs();
    const int64_t seconds = server_.clock.Now();
    int chosen = 0;
    StressMode::Standing best = StressMode::Standing::Useful;
    uint64_t since = 0;
    for (int i = 1; i < kSlotCount; ++i) {
        const Session& s = server_.slots[static_cast<size_t>(i)];
        if (!server_.sockets.InUse(i)) continue;
        const StressMode::Standing standing =
            StressMode::Judge(s, server_.smtp.Stress, now, seconds);
        if (standing == StressMode::Standing::Useful) continue;
        if (standing > best || (standing == best && s.ProgressMs < since)) {
            chosen = i;
            best = standing;
            since = s.ProgressMs;
        }
    }
    if (chosen == 0) return 0;
    TimeOut(chosen);
    return Free(chosen) ? chosen : 0;
}

void SessionTable::Refuse(int slot, uint32_t peer, const std::string& why) {
    server_.stats.Raise(kStatTooManyConns);
    const uint64_t now = server_.clock.TickMs();
    if (refusalLogged_ && now - refusalLoggedMs_ < kRefusalLogMs) {
        ++refusalsUnlogged_;
        return;
    }
    std::string line = "421 Too many connections: " + why;
    if (refusalsUnlogged_ > 0)
        line += "; " + std::to_string(refusalsUnlogged_) + " more refused since the last such line";
    server_.log.LogOutcomeOf(slot, peer, line);
    refusalLogged_ = true;
    refusalLoggedMs_ = now;
    refusalsUnlogged_ = 0;
}

int SessionTable::FreeSlowestSlot() {
    const int64_t now = server_.clock.Now();
    int slowest = 0;
    int64_t since = now;
    for (int i = 1; i < kSlotCount; ++i) {
        const Session& s = server_.slots[static_cast<size_t>(i)];
        // A session waiting for an answer is not stalled: its reply is due.
        if (s.State == SessionState::Idle || !server_.sockets.InUse(i) ||
            s.Waiting != WaitKind::None)
            continue;
        int64_t stalled = -1;
        if (s.State == SessionState::ReceivingData) {
            // Below 1 KB per 30 s in its current window.
            const int64_t elapsed = now - s.DataWindowStart;
            if (s.DataWindowStart >= 0 &&
                s.DataWindowBytes * kDataWindowSeconds < kDataWindowBytes * elapsed)
                stalled = s.DataWindowStart;
        } else if (s.LineSince >= 0 && s.Waiting == WaitKind::None) {
            stalled = s.LineSince;
        }
        if (stalled >= 0 && now - stalled >= kStalledSeconds && stalled < since) {
            slowest = i;
            since = stalled;
        }
    }
    if (slowest == 0) return 0;
    TimeOut(slowest);
    return Free(slowest) ? slowest : 0;
}

bool SessionTable::Free(int slot) const {
    if (server_.sockets.InUse(slot)) return false;
    const Session* s = server_.SessionAt(slot);
    // The slot's temporary name is still its session's while the file is made or committed.
    return s == nullptr ||
           (s->Waiting != WaitKind::SpoolCommit && s->Waiting != WaitKind::SpoolOpen);
}

void SessionTable::OnConnect(int slot) {
    const std::string peerText = server_.sockets.PeerAddress(slot);
    const uint32_t peer = InetAddr(peerText);
    const StressLimits& limits = server_.smtp.Stress;
    const bool stressed = UnderStress();
    std::string reply;
    std::string refusal;
    Session* s = server_.SessionAt(slot);
    if (s == nullptr) {
        reply = "421 Too many connections";
        refusal = pendingKeptOut_ && peer == pendingPeer_
                      ? "the last " + std::to_string(limits.reserve) +
                            " slots kept for other addresses under stress"
                      : "every session slot taken";
    } else {
        const int limit = server_.settings.KestovaMode ? 19 : 4;
        const int verdict = TrustedLookup(server_.smtp.Trusted, peer);
        const int rate =
            peer == pendingPeer_ ? pendingRate_ : rates_.Count(peer, server_.clock.TickMs());
        if (CountSessionsFrom(peer) > limit) {
            reply = "421 Too many connections";
            refusal = std::to_string(limit + 1) + " sessions from this address";
        } else if (stressed && verdict != 1 && limits.connectionsPerMinute > 0 &&
                   rate > limits.connectionsPerMinute) {
            reply = "421 Too many connections";
            refusal =
                "connected " + std::to_string(rate) + " times in the last minute, under stress";
        } else {
            s->PeerIp = peer;
            s->ConnectedMs = server_.clock.TickMs();
            s->ProgressMs = s->ConnectedMs;
            server_.log.LogLine(slot, "Connected from " + peerText);
            if (verdict == 1) {
                s->SessionFlags = FlagTrusted;
            } else if (verdict == 2) {
                reply = "421 IP is blocked";
                server_.stats.Raise(kStatBlockedByIp);
            }
        }
        if (reply.empty()) {
            reply = "220 " + server_.settings.ServerName + " " + server_.settings.ProductTag + " " +
                    kVersion;
            server_.sockets.SetIdleTimer(slot, IdleMs());
        }
    }
    if (!refusal.empty()) {
        Refuse(slot, peer, refusal);
        // Clients still turned away: the flood goes on, and so does stress.
        if (stressed) NoteStress();
    }
    server_.log.LogLine(slot, "> " + reply);
    server_.sockets.Send(slot, reply + "\r\n");
    // Entered after the greeting is logged, so a DEBUG log opens with the connection and the 220.
    if (s != nullptr && reply.compare(0, 3, "220") == 0) {
        EnterState(slot, *s, SessionState::Greeted, server_.smtp.StateTrace, server_.log);
        server_.interpreter.AskFleet(slot);
    }
    if (reply.compare(0, 3, "421") == 0) CloseSession(slot);
}

void SessionTable::OnIdleTimeout(int slot) {
    if (slot <= 0) return;
    Session* s = server_.SessionAt(slot);
    // A timer that ran out just before the wait began: waiting is not idling.
    if (s != nullptr && s->Waiting != WaitKind::None) return;
    if (s != nullptr && s->State == SessionState::TarpitWait) {
        const std::string reply = "451 Try again later";
        server_.sockets.Send(slot, reply + "\r\n");
        EnterState(slot, *s, SessionState::InTransaction, server_.smtp.StateTrace, server_.log);
        server_.log.LogLine(slot, "> " + reply);
        server_.log.LogOutcome(slot, reply);
        server_.sockets.SetIdleTimer(slot, IdleMs());
        return;
    }
    TimeOut(slot);
}

namespace {
// Whether a session that ends now has its outcome logged with the end's reason: a message in
// DATA or a recipient in the tarpit, not a message whose commit is in flight (the commit's result
// is its outcome).
bool EndIsOutcome(const Session* s, bool inTarpit) {
    if (s == nullptr || s->Waiting == WaitKind::SpoolCommit) return false;
    return s->State == SessionState::ReceivingData ||
           (inTarpit && s->State == SessionState::TarpitWait);
}
}  // namespace

void SessionTable::TimeOut(int slot) {
    Session* s = server_.SessionAt(slot);
    server_.log.LogLine(slot, "421 Timeout");
    if (EndIsOutcome(s, false)) server_.log.LogOutcome(slot, "421 Timeout");
    CloseSession(slot);
}

void SessionTable::OnDisconnect(int slot) {
    if (slot == 0) {
        if (!server_.sockets.IsListening()) server_.sockets.Listen();
        return;
    }
    server_.log.LogLine(slot, "421 Unexpected disconnect");
    if (EndIsOutcome(server_.SessionAt(slot), true))
        server_.log.LogOutcome(slot, "421 Unexpected disconnect");
    CloseSession(slot);
}

void SessionTable::BeginWait(int slot, WaitKind kind) {
    Session* s = server_.SessionAt(slot);
    if (s == nullptr) return;
    s->Waiting = kind;
    server_.sockets.PauseReading(slot);
    server_.sockets.SetIdleTimer(slot, 0);
}

void SessionTable::EndWait(int slot) {
    Session* s = server_.SessionAt(slot);
    if (s == nullptr) return;
    s->Waiting = WaitKind::None;
    if (!server_.sockets.InUse(slot) || s->State == SessionState::Idle) return;
    server_.sockets.ResumeReading(slot);
    server_.sockets.SetIdleTimer(slot, IdleMs());
}

void SessionTable::ResetSlot(int slot) {
    Session* s = server_.SessionAt(slot);
    if (s == nullptr) return;
    ResetTransaction(slot);
    s->InputBuffer.clear();
    s->Waiting = WaitKind::None;
    s->LineSince = -1;
    s->DataWindowStart = -1;
    s->DataWindowBytes = 0;
    s->MaskedLines = 0;
    s->ConnectedMs = 0;
    s->ProgressMs = 0;
    s->DataSinceMs = 0;
    s->DataReceived = 0;
    s->LooseCommands = 0;
    s->HeloName.clear();
    s->AuthUser.clear();
    s->LastGreyRcpt.clear();
    // A slot's next connection starts in clear, whatever the last one spoke.
    s->TlsVersion.clear();
    s->TlsCipher.clear();
    s->SessionFlags = 0;
    s->ErrorCount = 0;
    EnterState(slot, *s, SessionState::Idle, server_.smtp.StateTrace, server_.log);
    s->PeerIp = 0;
}

void SessionTable::ResetTransaction(int slot) {
    Session* s = server_.SessionAt(slot);
    if (s == nullptr) return;
    s->DropTransaction();
}

void SessionTable::CloseSession(int slot) {
    server_.sockets.Close(slot);
    server_.sockets.SetIdleTimer(slot, 0);
    if (!server_.sockets.IsListening()) server_.sockets.Listen();
    Session* s = server_.SessionAt(slot);
    if (s == nullptr || slot == 0) return;
    server_.dnsbl.Withdraw(slot);
    // A message whose commit is in flight is complete: it is left to land.
    server_.reception.Abandon(
        slot, s->State == SessionState::ReceivingData && s->Waiting != WaitKind::SpoolCommit);
    EnterState(slot, *s, SessionState::Idle, server_.smtp.StateTrace, server_.log);
    s->InputBuffer.clear();
    NoticeRouterIfIdle();
}

void SessionTable::NoticeRouterIfIdle() {
    if (!server_.InboundPending) return;
    const int last = std::min(server_.SlotsLoaded, kSlotCount - 1);
    for (int i = 1; i <= last; ++i)
        if (server_.slots[static_cast<size_t>(i)].State != SessionState::Idle) return;
    server_.InboundPending = false;
    if (server_.settings.KestovaMode) {
        const int hour = BreakDown(server_.clock.Now()).hour;
        if (hour < 7 || hour >= 20 || hour == server_.LastSaveHour) return;
        server_.LastSaveHour = hour;
        server_.SaveState(false);
        return;
    }
    server_.log.NotifyRouter(1028, 0);
}

int SessionTable::CountSessionsFrom(uint32_t address) const {
    int count = 0;
    const int last = std::min(server_.SlotsLoaded, kSlotCount - 1);
    for (int i = 0; i <= last; ++i) {
        const Session& s = server_.slots[static_cast<size_t>(i)];
        if (s.PeerIp == address && s.State != SessionState::Idle) ++count;
    }
    return count;
}

}  // namespace velmora
