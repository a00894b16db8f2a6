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
        // A session slot first, one a stalled session gives up next; only then an extra
        // socket that is refused.
        const int sessions = std::min(server_.SlotsLoaded, kSlotCount - 1);
        for (int i = 1; i <= sessions; ++i) {
            if (Free(i)) {
                slot = i;
                break;
            }
        }
        if (slot == 0 && server_.SlotsLoaded + 1 >= kSlotCount) slot = FreeSlowestSlot();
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
    } catch (const std::exception& e) {
        server_.log.LogLine(slot, std::string("Accept: ") + e.what());
    }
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
    std::string reply;
    Session* s = server_.SessionAt(slot);
    if (s == nullptr) {
        reply = "421 Too many connections";
        server_.stats.Raise(kStatTooManyConns);
    } else {
        const int limit = server_.settings.KestovaMode ? 19 : 4;
        if (CountSessionsFrom(peer) > limit) {
            reply = "421 Too many connections";
            server_.stats.Raise(kStatTooManyConns);
        } else {
            s->PeerIp = peer;
            server_.log.LogLine(slot, "Connected from " + peerText);
            int verdict = TrustedLookup(server_.smtp.Trusted, peer);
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
            server_.sockets.SetIdleTimer(slot, idleMs);
        }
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
        server_.sockets.SetIdleTimer(slot, idleMs);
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
    server_.sockets.SetIdleTimer(slot, idleMs);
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
