// The table's steps from accept to close. Under stress the accept chooses what a new client gets:
// a free slot, one handed over from a session doing least, or a refusal.
#include "session/session_table.h"

#include <algorithm>
#include <exception>

#include "base/ipv4.h"
#include "protect/ip_lists.h"

namespace velmora {

SessionTable::SessionTable(SocketPort& sockets, const Clock& clock, SessionLog& log,
                           HostServices& host, const Settings& settings, const SmtpSettings& smtp,
                           StatCounters& stats, RunState& run)
    : sockets_(sockets),
      clock_(clock),
      log_(log),
      host_(host),
      settings_(settings),
      smtp_(smtp),
      stats_(stats),
      run_(run) {
    // Each session learns its index once, here; ResetSlot puts it back after clearing the session.
    for (int i = 0; i < kSlotCount; ++i) sessions_[static_cast<size_t>(i)].slot = i;
}

void SessionTable::OpenListener() {
    // Slot 0 belongs to the listener, so its session is cleared before listening starts.
    ResetSlot(0);
    auto& s = settings_;
    if (sockets_.Listen() && sockets_.IsListening()) {
        // The edition is the tag up to its first '-', so "AB-7" gives "AB"; a tag with no dash is
        // used whole.
        const std::string edition = s.ProductTag.substr(0, s.ProductTag.find('-'));
        log_.SetLogBox(s.ProductTag + " " + kVersion + " - inbound SMTP server of the " + edition +
                       " mail gateway, Tavelkin\r\n" + "IP: " + sockets_.ListenerAddress() +
                       ", Domain: " + s.ServerName);
    } else {
        log_.SetLogBox("Error opening port " + std::to_string(sockets_.ListenPort()) +
                       " (potential conflict)\r\n");
        host_.Beep();
    }
}

void SessionTable::OnAccept() {
    // 0 means no slot has been chosen yet. A failure before the choice is therefore logged against
    // slot 0.
    int slot = 0;
    try {
        const uint64_t now = clock_.TickMs();
        const StressLimits& limits = smtp_.Stress;
        pendingPeer_ = InetAddr(sockets_.PendingPeerAddress());
        // The rate is counted once, here; OnConnect reuses it for the same peer instead of
        // counting the connection twice.
        pendingRate_ = rates_.Note(pendingPeer_, now);
        // A session slot first, one a stalled session gives up next; only then an extra
        // socket that is refused.
        const int sessions = std::min(run_.SlotsLoaded, kSlotCount - 1);
        for (int i = 1; i <= sessions; ++i) {
            if (Free(i)) {
                slot = i;
                break;
            }
        }
        // Under stress the last few slots are kept for addresses without a session: a flood
        // that reconnects at once cannot take every slot the deadlines free.
        pendingKeptOut_ = false;
        // For example, with reserve 3 under stress: a peer that already holds a session, arriving
        // when 3 session slots are free, is kept out. It gets an extra socket, and OnConnect names
        // the reserve in its refusal.
        if (slot != 0 && limits.on && limits.reserve > 0 && UnderStress() &&
            CountSessionsFrom(pendingPeer_) > 0 && FreeSessionSlots() <= limits.reserve) {
            slot = 0;
            pendingKeptOut_ = true;
        }
        // Every session slot is loaded and none is free. With stress rules, a slot is handed over
        // only to a newcomer within the rate limit; without them, the most stalled session is cut.
        if (slot == 0 && !pendingKeptOut_ && run_.SlotsLoaded + 1 >= kSlotCount) {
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
        // Next comes any free extra slot above the session range, and otherwise a new slot is
        // appended, which raises SlotsLoaded.
        for (int i = kSlotCount; slot == 0 && i <= run_.SlotsLoaded; ++i)
            if (Free(i)) slot = i;
        if (slot == 0) {
            slot = run_.SlotsLoaded + 1;
            run_.SlotsLoaded = slot;
        }
        if (slot == 1) refreshSettings();
        ResetSlot(slot);
        std::string error;
        if (!sockets_.AcceptPending(slot, &error))
            log_.LogLine(slot, "Accept: " + error);
        else if (limits.on && slot < kSlotCount && Full())
            NoteStress();
    } catch (const std::exception& e) {
        log_.LogLine(slot, std::string("Accept: ") + e.what());
    }
}

bool SessionTable::UnderStress() const {
    return stress_.Active(smtp_.Stress, clock_.TickMs());
}

int SessionTable::IdleMs() const {
    // Under stress the timer is capped: an idleMs of 120000 with deadlineSeconds 30 gives 30000.
    if (!UnderStress()) return idleMs;
    return std::min(idleMs, smtp_.Stress.deadlineSeconds * 1000);
}

int SessionTable::FreeSessionSlots() const {
    // Session slots never loaded count as free. With SlotsLoaded 10 that gives 21, plus whichever
    // of 1 to 10 are free.
    int free = kSlotCount - 1 - std::min(run_.SlotsLoaded, kSlotCount - 1);
    const int last = std::min(run_.SlotsLoaded, kSlotCount - 1);
    for (int i = 1; i <= last; ++i)
        if (Free(i)) ++free;
    return free;
}

bool SessionTable::Full() const {
    return FreeSessionSlots() == 0;
}

void SessionTable::NoteStress() {
    // The rest runs only when Note reports true. Busy sessions get the shorter timer; tarpitted
    // and waiting sessions keep theirs.
    if (!stress_.Note(smtp_.Stress, clock_.TickMs())) return;
    log_.LogLine(-1, "Every session slot taken: stress rules on");
    // Timers set before stress would run their full length.
    for (int i = 1; i < kSlotCount; ++i) {
        const Session& s = sessions_[static_cast<size_t>(i)];
        if (s.State != SessionState::Idle && s.State != SessionState::TarpitWait &&
            s.Waiting == WaitKind::None && sockets_.InUse(i))
            sockets_.SetIdleTimer(i, IdleMs());
    }
}

int SessionTable::HandOver() {
    const uint64_t now = clock_.TickMs();
    const int64_t seconds = clock_.Now();
    int chosen = 0;
    StressMode::Standing best = StressMode::Standing::Useful;
    uint64_t since = 0;
    // Useful sessions are never taken. A session is chosen only when its standing compares above
    // the best so far (which starts at Useful), and an earlier ProgressMs breaks ties.
    for (int i = 1; i < kSlotCount; ++i) {
        const Session& s = sessions_[static_cast<size_t>(i)];
        if (!sockets_.InUse(i)) continue;
        const StressMode::Standing standing = StressMode::Judge(s, smtp_.Stress, now, seconds);
        if (standing == StressMode::Standing::Useful) continue;
        if (standing > best || (standing == best && s.ProgressMs < since)) {
            chosen = i;
            best = standing;
            since = s.ProgressMs;
        }
    }
    if (chosen == 0) return 0;
    TimeOut(sessions_[static_cast<size_t>(chosen)]);
    // Timing out closes the socket, but a session waiting on its spool file keeps the slot, and
    // then nothing is handed over.
    return Free(chosen) ? chosen : 0;
}

void SessionTable::Refuse(int slot, uint32_t peer, const std::string& why) {
    stats_.Raise(kStatTooManyConns);
    const uint64_t now = clock_.TickMs();
    // At most one refusal line is logged per kRefusalLogMs. The ones in between are counted, and
    // five of them add "; 5 more refused since the last such line" to the next line.
    if (refusalLogged_ && now - refusalLoggedMs_ < kRefusalLogMs) {
        ++refusalsUnlogged_;
        return;
    }
    std::string line = "421 Too many connections: " + why;
    if (refusalsUnlogged_ > 0)
        line += "; " + std::to_string(refusalsUnlogged_) + " more refused since the last such line";
    log_.LogOutcomeOf(slot, peer, line);
    refusalLogged_ = true;
    refusalLoggedMs_ = now;
    refusalsUnlogged_ = 0;
}

int SessionTable::FreeSlowestSlot() {
    const int64_t now = clock_.Now();
    int slowest = 0;
    int64_t since = now;
    for (int i = 1; i < kSlotCount; ++i) {
        const Session& s = sessions_[static_cast<size_t>(i)];
        // A session waiting for an answer is not stalled: its reply is due.
        if (s.State == SessionState::Idle || !sockets_.InUse(i) || s.Waiting != WaitKind::None)
            continue;
        int64_t stalled = -1;
        if (s.State == SessionState::ReceivingData) {
            // Below 1 KB per 30 s in its current window.
            const int64_t elapsed = now - s.DataWindowStart;
            // The session is stalled when it is below 1 KB per 30 s. After 120 s the window needs
            // 4096 bytes: 4000*300 is less than 10240*120, so 4000 bytes counts as stalled.
            if (s.DataWindowStart >= 0 &&
                s.DataWindowBytes * kDataWindowSeconds < kDataWindowBytes * elapsed)
                stalled = s.DataWindowStart;
        } else if (s.LineSince >= 0 && s.Waiting == WaitKind::None) {
            stalled = s.LineSince;
        }
        // Only stalls of at least kStalledSeconds count, and the one that began earliest is cut.
        if (stalled >= 0 && now - stalled >= kStalledSeconds && stalled < since) {
            slowest = i;
            since = stalled;
        }
    }
    if (slowest == 0) return 0;
    TimeOut(sessions_[static_cast<size_t>(slowest)]);
    return Free(slowest) ? slowest : 0;
}

// A slot is free when its socket is closed and its session is not waiting on a spool open or
// commit.
bool SessionTable::Free(int slot) const {
    if (sockets_.InUse(slot)) return false;
    const Session* s = At(slot);
    // The slot's temporary name is still its session's while the file is made or committed.
    return s == nullptr ||
           (s->Waiting != WaitKind::SpoolCommit && s->Waiting != WaitKind::SpoolOpen);
}

void SessionTable::OnConnect(int slot) {
    const std::string peerText = sockets_.PeerAddress(slot);
    const uint32_t peer = InetAddr(peerText);
    const StressLimits& limits = smtp_.Stress;
    const bool stressed = UnderStress();
    std::string reply;
    std::string refusal;
    Session* s = At(slot);
    if (s == nullptr) {
        reply = "421 Too many connections";
        refusal = pendingKeptOut_ && peer == pendingPeer_
                      ? "the last " + std::to_string(limits.reserve) +
                            " slots kept for other addresses under stress"
                      : "every session slot taken";
    } else {
        // The new slot is still Idle and so is not counted. With a cap of N, the connection is
        // refused once N others from the address are active.
        const int limit =
            (settings_.KestovaMode ? kSessionsPerAddressKestova : kSessionsPerAddress) - 1;
        const int verdict = TrustedLookup(smtp_.Trusted, peer);
        const int rate = peer == pendingPeer_ ? pendingRate_ : rates_.Count(peer, clock_.TickMs());
        if (CountSessionsFrom(peer) > limit) {
            reply = "421 Too many connections";
            refusal = std::to_string(limit + 1) + " sessions from this address";
        } else if (stressed && verdict != 1 && limits.connectionsPerMinute > 0 &&
                   rate > limits.connectionsPerMinute) {
            reply = "421 Too many connections";
            refusal =
                "connected " + std::to_string(rate) + " times in the last minute, under stress";
        } else {
            // PeerIp is set only past the refusals, so refused sockets never count in
            // CountSessionsFrom.
            s->PeerIp = peer;
            s->ConnectedMs = clock_.TickMs();
            s->ProgressMs = s->ConnectedMs;
            log_.LogLine(slot, "Connected from " + peerText);
            if (verdict == kTrustedYes) {
                // This assignment replaces every flag, which is safe to do because ResetSlot has
                // just cleared the session.
                s->SessionFlags = FlagTrusted;
            } else if (verdict == kTrustedBlocked) {
                reply = "421 IP is blocked";
                stats_.Raise(kStatBlockedByIp);
            }
        }
        if (reply.empty()) {
            reply = "220 " + settings_.ServerName + " " + settings_.ProductTag + " " + kVersion;
            sockets_.SetIdleTimer(slot, IdleMs());
        }
    }
    // Only the table's own refusals pass through Refuse and its throttled log; the blocked-IP 421
    // does not.
    if (!refusal.empty()) {
        Refuse(slot, peer, refusal);
        // Clients still turned away: the flood goes on, and so does stress.
        if (stressed) NoteStress();
    }
    log_.LogLine(slot, "> " + reply);
    sockets_.Send(slot, reply + "\r\n");
    // Entered after the greeting is logged, so a DEBUG log opens with the connection and the 220.
    if (s != nullptr && reply.compare(0, 3, "220") == 0) {
        EnterState(*s, SessionState::Greeted, smtp_.StateTrace, log_);
        greeted(*s);
    }
    // Any 421, whether a refusal or a blocked IP, closes the slot right after it is sent.
    if (reply.compare(0, 3, "421") == 0) CloseSlot(slot);
}

void SessionTable::OnIdleTimeout(int slot) {
    if (slot <= 0) return;
    Session* s = At(slot);
    // A timer that ran out just before the wait began: waiting is not idling.
    if (s != nullptr && s->Waiting != WaitKind::None) return;
    // When the tarpit runs out, the held deferral is sent. The session goes back to InTransaction,
    // so the client can go on with other recipients.
    if (s != nullptr && s->State == SessionState::TarpitWait) {
        const std::string reply = "451 Try again later";
        sockets_.Send(slot, reply + "\r\n");
        EnterState(*s, SessionState::InTransaction, smtp_.StateTrace, log_);
        log_.LogLine(slot, "> " + reply);
        log_.LogOutcome(slot, reply);
        sockets_.SetIdleTimer(slot, IdleMs());
        return;
    }
    EndTimedOut(slot, s);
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

void SessionTable::TimeOut(Session& s) {
    EndTimedOut(s.slot, &s);
}

void SessionTable::EndTimedOut(int slot, const Session* s) {
    log_.LogLine(slot, "421 Timeout");
    // A tarpitted session never reaches this point through its timer, so here only a message in
    // DATA logs an outcome.
    if (EndIsOutcome(s, false)) log_.LogOutcome(slot, "421 Timeout");
    CloseSlot(slot);
}

void SessionTable::OnDisconnect(int slot) {
    // A disconnect on slot 0 is the listener's, and it is reopened.
    if (slot == 0) {
        if (!sockets_.IsListening()) sockets_.Listen();
        return;
    }
    log_.LogLine(slot, "421 Unexpected disconnect");
    if (EndIsOutcome(At(slot), true)) log_.LogOutcome(slot, "421 Unexpected disconnect");
    CloseSlot(slot);
}

void SessionTable::BeginWait(Session& s, WaitKind kind) {
    // Reading pauses so that further input stays buffered. The idle timer is set to 0, and
    // OnIdleTimeout also ignores a waiting session in case the timer fires anyway.
    s.Waiting = kind;
    sockets_.PauseReading(s.slot);
    sockets_.SetIdleTimer(s.slot, 0);
}

void SessionTable::EndWait(Session& s) {
    // Waiting is cleared even when the socket has closed, so that Free can release a slot held for
    // the spool.
    s.Waiting = WaitKind::None;
    if (!sockets_.InUse(s.slot) || s.State == SessionState::Idle) return;
    sockets_.ResumeReading(s.slot);
    sockets_.SetIdleTimer(s.slot, IdleMs());
}

void SessionTable::ResetSlot(int slot) {
    Session* s = At(slot);
    if (s == nullptr) return;
    // The change to Idle is traced before the whole session, TLS fields included, is replaced.
    EnterState(*s, SessionState::Idle, smtp_.StateTrace, log_);
    // A slot's next connection starts afresh, in clear whatever the last one spoke.
    *s = Session{};
    s->slot = slot;
}

void SessionTable::ResetTransaction(Session& s) {
    s.DropTransaction();
}

void SessionTable::CloseSocket(int slot) {
    sockets_.Close(slot);
    sockets_.SetIdleTimer(slot, 0);
    // Closing any socket reopens the listener if it has stopped.
    if (!sockets_.IsListening()) sockets_.Listen();
}

void SessionTable::CloseSlot(int slot) {
    Session* s = At(slot);
    if (s == nullptr || slot == 0) {
        CloseSocket(slot);
        return;
    }
    CloseSession(*s);
}

void SessionTable::CloseSession(Session& s) {
    CloseSocket(s.slot);
    if (s.slot == 0) return;
    // The ending callback runs before the state drops to Idle, so it sees the session as it was.
    // The router check comes last, once this session counts as Idle.
    ending(s);
    EnterState(s, SessionState::Idle, smtp_.StateTrace, log_);
    s.InputBuffer.clear();
    NoticeRouterIfIdle();
}

void SessionTable::NoticeRouterIfIdle() {
    // The notice waits until every loaded session slot is Idle. InboundPending clears even when
    // the save below is skipped.
    if (!run_.InboundPending) return;
    const int last = std::min(run_.SlotsLoaded, kSlotCount - 1);
    for (int i = 1; i <= last; ++i)
        if (sessions_[static_cast<size_t>(i)].State != SessionState::Idle) return;
    run_.InboundPending = false;
    if (settings_.KestovaMode) {
        const int hour = BreakDown(clock_.Now()).hour;
        // In Kestova mode the state is saved instead, at most once per hour, from 7:00 to 19:59.
        if (hour < 7 || hour >= 20 || hour == run_.LastSaveHour) return;
        run_.LastSaveHour = hour;
        saveState(false);
        return;
    }
    log_.NotifyRouter(kGatewayMessage, 0);
}

int SessionTable::CountSessionsFrom(uint32_t address) const {
    int count = 0;
    const int last = std::min(run_.SlotsLoaded, kSlotCount - 1);
    for (int i = 0; i <= last; ++i) {
        const Session& s = sessions_[static_cast<size_t>(i)];
        // Idle sessions do not count, so closed or refused slots never hold an address's share.
        if (s.PeerIp == address && s.State != SessionState::Idle) ++count;
    }
    return count;
}

}  // namespace velmora
