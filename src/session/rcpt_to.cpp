// RCPT TO: the route of the address, then the refusals in their fixed order, then greylisting.
// Greylisting comes last so that a deferral is only ever given for an address that would pass.
#include <algorithm>

#include "address/address_syntax.h"
#include "base/text_util.h"
#include "protect/greylist.h"
#include "session/command_interpreter.h"
#include "session/recipient_verdict.h"

namespace velmora {

std::string CommandInterpreter::RcptTo(Session& s, const std::string&, const std::string& arg) {
    if (!StartsWithNoCase(arg, "to:")) return "501 Missing 'To:'";
    std::string a = Trim(std::string_view(arg).substr(3));
    const size_t blank = a.find(' ');
    if (blank != std::string::npos) a.resize(blank);
    a = StripAddress(a);
    // A bare Postmaster gets the server's own domain, so it routes like any local address.
    if (EqualsNoCase(a, "Postmaster")) a += "@" + settings_.ServerName;
    // Set before any refusal, because the greylist calls and GreyReply read the address from here.
    s.tx.CurrentRecipient = a;
    CheckAddress(a, true);

    const RecipientRoute route = RouteRecipient(Addresses(), s.slot, a, s.Has(FlagDiscard));
    // The refusals run in a fixed order. The directory's own answers (inactive, message) come
    // before the count check, so they are still given to a client that has reached the limit.
    if (route.address.empty()) return "553 Invalid address";
    if (route.looked && route.lookup.result == LookupInactive) return "550 User inactive";
    // The directory supplies the whole reply line, which goes out as it is.
    if (route.looked && route.lookup.result == LookupMessage) return route.lookup.text;
    // RecipientCount rises only in GreyReply, so recipients that are refused or deferred never use
    // up any of the 100.
    if (s.tx.RecipientCount >= kMaxRecipients) return "452 Too many addresses";
    if (route.kind == RecipientUnknown) {
        stats_.Raise(kStatUserUnknown);
        return "550 User does not exist";
    }
    if (route.kind == RecipientRelay && !s.Has(FlagTrusted)) {
        stats_.Raise(kStatRelayingDenied);
        return "550 Relaying denied";
    }
    // A recipient whose limit is below the bytes the transaction already holds is refused, and the
    // transaction keeps going without it.
    if (route.limit < s.tx.DataBytes) {
        stats_.Raise(kStatMailTooLong);
        return "552 Mail too long, limit is " + SizeText(route.limit);
    }
    GreyVerdict grey = GreyPass;
    // Trusted, unfiltered, discarding and special-IP sessions pass without any greylist check.
    if (!s.Has(FlagTrusted | FlagNoFilter | FlagDiscard | FlagSpecialIp)) {
        if (shared_ == nullptr) {
            grey = greylist_.Check(s.tx.Sender, s.tx.CurrentRecipient, s.PeerIp, s.LastGreyRcpt);
        } else if (AskSharedGrey(s, route, &grey)) {
            return {};
        }
    }
    return GreyReply(s, grey, route);
}

// Returns true only when the session has begun waiting; false means *grey is already set and the
// reply is due now.
bool CommandInterpreter::AskSharedGrey(Session& s, const RecipientRoute& route, GreyVerdict* grey) {
    Greylist& greylist = greylist_;
    if (greylist.Repeated(s.tx.CurrentRecipient, s.LastGreyRcpt, grey)) return false;
    // The local table learns every combination too: it answers while the store is away.
    const uint32_t key = Greylist::Key(s.tx.Sender, s.tx.CurrentRecipient, s.PeerIp);
    const bool knownHere = greylist.Meet(key);
    if (knownHere) {
        // Met here before: it passes here as it would alone, and the fleet hears of it (its
        // entry confirmed) without the session waiting for that.
        shared_->ConfirmGrey(key, greylist.CurrentStamp(), greylist.PendingSeconds(),
                             kGreyConfirmedSeconds);
        *grey = GreyPass;
        return false;
    }
    // Each question gets a new id, stored in the session, so that an answer to an older question
    // is recognised and dropped.
    const uint64_t ask = ++lastAskId_;
    const bool asked = shared_->MeetGrey(
        key, greylist.CurrentStamp(), greylist.PendingSeconds(), kGreyConfirmedSeconds,
        [this, slot = s.slot, ask, key, knownHere, route](std::optional<bool> known) {
            SharedGreyArrived(slot, ask, key, knownHere, route, known);
        });
    // The store could not be asked, so the local table decides at once.
    if (!asked) {
        *grey = greylist.Verdict(knownHere, s.tx.CurrentRecipient, s.LastGreyRcpt);
        return false;
    }
    table_.BeginWait(s, WaitKind::SharedState);
    s.AskId = ask;
    return true;
}

void CommandInterpreter::SharedGreyArrived(int slot, uint64_t ask, uint32_t key, bool knownHere,
                                           const RecipientRoute& route, std::optional<bool> known) {
    // Ignores answers for a slot that is empty, no longer waiting on the store, or waiting on a
    // later question.
    Session* session = table_.At(slot);
    if (session == nullptr || session->Waiting != WaitKind::SharedState || session->AskId != ask)
        return;
    Session& s = *session;
    // Known elsewhere: the local entry, stored pending a moment ago, is confirmed as well.
    if (known.value_or(false) && !knownHere) greylist_.Meet(key);
    // An empty answer (the store gave no word) falls back to what the local table knew.
    const GreyVerdict grey =
        greylist_.Verdict(known.value_or(knownHere), s.tx.CurrentRecipient, s.LastGreyRcpt);
    // The wait ends before the reply is built: EndWait sets the normal idle timer, and a tarpit
    // deferral in GreyReply then replaces it with tarpitMs.
    table_.EndWait(s);
    std::string reply;
    try {
        reply = GreyReply(s, grey, route);
    } catch (const std::exception& e) {
        FailSession(s, e.what());
        return;
    }
    AnswerAfterWait(s, reply);
}

std::string CommandInterpreter::GreyReply(Session& s, GreyVerdict grey,
                                          const RecipientRoute& route) {
    if (grey == GreyDefer) {
        stats_.Raise(kStatGreylisted);
        log_.RrdCounters[kRrdGreylisted] += 1;
        // With the tarpit on, the deferral is held; OnIdleTimeout later sends the 451 when
        // tarpitMs runs out.
        if (smtp_.OptionFlags & OptTarpit) {
            Enter(s, SessionState::TarpitWait);
            sockets_.SetIdleTimer(s.slot, table_.tarpitMs);
            return {};
        }
        return "451 Try again later";
    }
    if (grey == GreyRepeat) {
        Enter(s, SessionState::Idle);
        return "421 Try again later";
    }
    // The transaction keeps the largest limit of its recipients, so 25000 and 10 MB give 10 MB.
    // The kinds are ORed, so an inbound and a relay recipient together give 3.
    s.tx.SizeLimit = std::max(s.tx.SizeLimit, route.limit);
    s.tx.RecipientKinds |= route.kind;
    AppendRecipient(s.tx.Recipients, s.tx.CurrentRecipient);
    s.tx.RecipientCount += 1;
    return "250 OK";
}

}  // namespace velmora
