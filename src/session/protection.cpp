// The engine's side of the abuse defences: it hands the rules of src/protect what they judge
// (peer, HELO name, sender, header lines) and sets the session's flags from their answers, so
// the rules never touch a session.
#include "session/protection.h"

#include "address/address_syntax.h"
#include "address/domain_aliases.h"
#include "base/ipv4_parse.h"
#include "base/text_util.h"
#include "protect/content_filter.h"
#include "protect/helo_checks.h"
#include "session/address_text.h"

namespace velmora {

// Works on a copy of the sender. The checks run from cheapest to costliest: the blocked list and
// the HELO match, then the alias table, then the domain checks. The first failing check gives the
// reply.
std::string Protection::SenderRefusal(Session& s, const std::string& given, bool skipSenderHelo) {
    std::string sender = given;
    const Settings& settings = settings_;
    // The only caller passes a non-empty sender, so the 501 below can only follow from
    // CheckAddress, which runs only under the spam filter option, leaving the copy empty.
    if (smtp_.OptionFlags & OptSpamFilter) CheckAddress(sender, false);
    if (sender.empty()) return "501 Invalid sender";
    // The prefix test ignores case, so "MAILER-DAEMON@host" is refused just like a sender on the
    // blocked list.
    if (IsBlockedSender(settings, sender) || StartsWithNoCase(sender, "mailer-daemon"))
        return "550 Sender blocked";
    if (!MatchHeloCheck(settings, sender, s.HeloName)) return "550 Faked sender";
    // A trusted client still goes through the blocked list and the HELO match above, but skips the
    // alias table and the domain checks.
    if (s.Has(FlagTrusted)) return {};

    const AddressEnv env = Addresses();
    // A table verdict decides on its own. Only NoVerdict goes on to the domain checks. Discard and
    // exempt let the sender pass but mark the session: FlagDiscard makes ContentVerdict answer 250
    // Discarded, and FlagNoFilter makes EvaluateHeader clear the block bits.
    switch (MatchAliasTable(env, FromTable, sender)) {
        case SpamVerdict:
            return "550 Sender blocked";
        case DiscardVerdict:
            s.SessionFlags |= FlagDiscard;
            return {};
        case ExemptVerdict:
            s.SessionFlags |= FlagNoFilter;
            return {};
        case NoVerdict:
            break;
    }
    const size_t at = sender.find('@');
    // A sender without an @ has no domain to compare, so it passes here.
    if (at == std::string::npos) return {};
    const std::string domain = sender.substr(at + 1);
    // The sender is faked when its domain does not fit the HELO name (unless skipSenderHelo is
    // set), or, with FakedSenderCheck on, when an outside client claims one of the local domains.
    const bool faked =
        (!skipSenderHelo && SenderHeloCheck(CmpHeloFromKey(smtp_.CmpHelo), domain, s.HeloName)) ||
        (settings.FakedSenderCheck && CheckLocalDomain(env, domain) == LocalDomain);
    return faked ? "550 Faked sender" : "";
}

namespace {

// The identity the DoS policy counts and blocks by: the slot, the peer address, the HELO name and
// the envelope sender.
DosClient DosClientOf(const Session& s) {
    return DosClient{s.slot, s.PeerIp, s.HeloName, s.tx.Sender};
}

// Both arrays are indexed by the alias verdict, so their order follows the verdicts' numbers, and
// entry 0 adds no bit. They differ only in their second entry: content blocked for the subject and
// header tables, sender blocked for the From table.
constexpr uint32_t kTableBlocked[] = {0, FlagContentBlocked, FlagDiscard, FlagNoFilter};
constexpr uint32_t kFromTableBlocked[] = {0, FlagSenderBlocked, FlagDiscard, FlagNoFilter};

}  // namespace

// Takes one whole header, with its folds already joined. The name and value are lowercased, a few
// names get their own checks, and the header table serves as the fallback. FilterNote records
// which header caused a block.
void Protection::EvaluateHeader(Session& s, const std::string& header) {
    const size_t colon = header.find(':');
    // A text without a colon, such as an empty one, sets no bit.
    if (colon == std::string::npos) return;
    const std::string name = ToLowerAnsi(std::string_view(header).substr(0, colon));
    const std::string value = ToLowerAnsi(std::string_view(header).substr(colon + 1));
    const Settings& settings = settings_;
    const AddressEnv env = Addresses();
    uint32_t bits = 0;

    if (name == "content-type") {
        // "partial" anywhere in the value blocks the message. The HTML test runs only when
        // HtmlCheckAnySize is set or the size limit is under kHtmlSizeLimit. "related" and "html"
        // catch both multipart/related and text/html.
        if (value.find("partial") != std::string::npos) {
            bits |= FlagPartialBlocked;
        } else if ((settings.HtmlCheckAnySize || s.tx.SizeLimit < kHtmlSizeLimit) &&
                   (value.find("related") != std::string::npos ||
                    value.find("html") != std::string::npos)) {
            bits |= FlagHtmlBlocked;
        }
    } else if (name == "received") {
        // Example: " from x by mail.example.org with smtp" yields the host "mail.example.org", cut
        // at its first space. A local domain there, in mail that arrives from outside, marks the
        // content as blocked.
        const size_t by = settings.FakedSenderCheck ? value.find(" by ") : std::string::npos;
        if (by != std::string::npos) {
            std::string host = Trim(std::string_view(value).substr(by + 4));
            host = host.substr(0, host.find(' '));
            if (CheckLocalDomain(env, host) == LocalDomain) {
                s.tx.FilterNote = HeaderNote(header);
                bits |= FlagContentBlocked;
            }
        }
    } else if (name == "from" || name == "reply-to") {
        // The address is checked only when it has an @ and differs from the envelope sender. An
        // empty envelope sender takes this address. In that case the comparison on the note line
        // then finds the two equal, so no note is written.
        const std::string address = StripAddress(RemoveQuoted(value));
        if (address.find('@') != std::string::npos && !EqualsNoCase(address, s.tx.Sender)) {
            if (s.tx.Sender.empty()) s.tx.Sender = ToLowerAnsi(address);
            const AliasVerdict verdict = MatchAliasTable(env, FromTable, address);
            bits |= kFromTableBlocked[verdict];
            // The blocked-sender list is asked only when the table gave no verdict, so an exempt
            // or discard entry wins over the list.
            if (verdict == NoVerdict && IsBlockedSender(settings, address))
                bits |= FlagSenderBlocked;
            if ((bits & (FlagSenderBlocked | FlagDiscard)) && !EqualsNoCase(address, s.tx.Sender))
                s.tx.FilterNote = header.substr(0, colon + 1) + ToLowerAnsi(address);
        }
    } else if (name == "subject") {
        bits |= kTableBlocked[MatchAliasTable(env, SubjectTable, value)];
        if (bits & (FlagContentBlocked | FlagDiscard)) s.tx.FilterNote = HeaderNote(header);
    }

    // When the checks above set no bit, including for every header name not singled out, the whole
    // header is matched in its original case against the header table.
    if (bits == 0) {
        bits = kTableBlocked[MatchAliasTable(env, HeaderTable, header)];
        if (bits & (FlagContentBlocked | FlagDiscard)) s.tx.FilterNote = HeaderNote(header);
    }
    s.SessionFlags |= bits;
    // FlagNoFilter may have been set by this very header. It clears the block, discard and sender
    // bits and the note, but leaves the HTML and partial bits.
    if (s.Has(FlagNoFilter)) {
        s.SessionFlags &=
            ~static_cast<uint32_t>(FlagContentBlocked | FlagDiscard | FlagSenderBlocked);
        s.tx.FilterNote.clear();
    }
}

// If *reply already holds a SIZE refusal, the DoS test and the early-talker mark still run, and
// then that refusal is returned as Decided.
MailFromOutcome Protection::RunMailFromChecks(Session& s, bool skipSenderHelo, std::string* reply,
                                              const MailFromDefences& defences) {
    constexpr MailFromOutcome kDecided = MailFromOutcome::Decided;
    const uint32_t opts = smtp_.OptionFlags;

    if (defences.dosBlockTest) defences.dosBlockTest(s, reply);
    // Input already buffered when MAIL FROM is handled means the client sent ahead of the reply.
    // This counts when the client never said EHLO, or when the tarpit option is on.
    if (!s.InputBuffer.empty() && (!s.Has(FlagEsmtp) || (opts & OptTarpit)))
        s.SessionFlags |= FlagEarlyTalker;
    if (!reply->empty()) return kDecided;

    // The early-talker mark may date from HELO; either way it ends the session instead of refusing
    // only this sender.
    if (s.Has(FlagEarlyTalker)) {
        *reply = "421 Pipelining not advertised";
        return MailFromOutcome::EndSession;
    }
    if (!s.tx.Sender.empty()) {
        std::string refusal = SenderRefusal(s, s.tx.Sender, skipSenderHelo);
        if (!refusal.empty()) {
            stats_.Raise(kStatBlockedSender);
            *reply = std::move(refusal);
            return kDecided;
        }
    }
    // Trusted, discarding and special-IP sessions skip the client checks and pass with an empty
    // reply.
    if (s.Has(FlagTrusted | FlagDiscard | FlagSpecialIp)) return kDecided;
    if (s.Has(FlagIpBlocked)) {
        *reply = "550 IP is blocked";
        stats_.Raise(kStatBlockedByIp);
    } else if (s.Has(FlagBadHelo)) {
        *reply = "550 Invalid HELO";
        stats_.Raise(kStatInvalidHelo);
    } else if (defences.dnsblCheck) {
        const DnsblVerdict verdict = defences.dnsblCheck(s);
        // With Pending, nothing is decided yet: the callback given to MailFromChecks gets the
        // verdict, and DnsblVerdictIn applies it. Busy refuses without counting a block.
        if (verdict == DnsblVerdict::Pending) return MailFromOutcome::AwaitDnsbl;
        if (verdict == DnsblVerdict::Busy) {
            *reply = kDnsblBusyReply;
            return kDecided;
        }
        ApplyDnsblVerdict(s, verdict == DnsblVerdict::Listed, reply);
    }
    return kDecided;
}

// Only a listing is counted. Under OptRblWarn the mail passes with FlagRblWarn, which makes
// TraceHeaders add an X-RBL-Warning header.
void Protection::ApplyDnsblVerdict(Session& s, bool listed, std::string* reply) {
    if (!listed) return;
    stats_.Raise(kStatBlockedByRbl);
    if (smtp_.OptionFlags & OptRblWarn) {
        s.SessionFlags |= FlagRblWarn;
    } else {
        *reply = "550 IP blacklisted in " + smtp_.RblZone;
    }
}

// Of the current flags, the result keeps only the trusted and early-talker bits; every other bit
// comes from this HELO. After the address-literal tests, the first matching check below decides.
uint32_t Protection::HeloChecks(const Session& s, std::string& helo) {
    uint32_t flags = s.SessionFlags & (FlagTrusted | FlagEarlyTalker);
    const uint32_t opts = smtp_.OptionFlags;
    if ((flags & FlagTrusted) || !(opts & OptSpamFilter)) return flags;

    if (!s.InputBuffer.empty()) flags |= FlagEarlyTalker;
    bool bracketed = false;
    if (helo.size() >= 2 && helo.front() == '[' && helo.back() == ']') {
        helo = helo.substr(1, helo.size() - 2);
        bracketed = true;
        flags |= FlagLiteralHelo;
        if (settings_.RejectLiteralHelo) flags |= FlagBadHelo;
    }
    if (IsDottedQuad(helo)) {
        const std::optional<uint32_t> address = ParseInetAddr(helo);
        if (!bracketed || !address || *address != s.PeerIp) flags |= FlagBadHelo;
        return flags;
    }
    const AddressEnv env = Addresses();
    if (CheckLocalDomain(env, helo) == LocalDomain) return flags | FlagBadHelo;
    // The special IP file is consulted only for a HELO that is a name. A blocked address gets
    // FlagIpBlocked, not FlagBadHelo. A special address skips the remaining name checks.
    const int special = specialIp_ ? specialIp_->CheckIP(s.PeerIp) : kSpecialIpNoMatch;
    if (special == kSpecialIpBlocked) return flags | FlagIpBlocked;
    if (special == kSpecialIpSpecial) return flags | FlagSpecialIp;
    if (IsBadDomain(helo)) return flags | FlagBadHelo;
    if (BlockedHeloMatch(helo, settings_.BlockedHeloList, smtp_.BlockedHeloList))
        return flags | FlagBadHelo;
    if ((opts & OptDynHelo) && LooksDynamic(helo)) return flags | FlagBadHelo;
    return flags;
}

// Refuses only in BusyMode. A bad HELO is refused before a blocked IP. Trusted and special clients
// are never refused here.
bool Protection::BusyRefusal(const Session& s, std::string* reply) {
    if (!run_.BusyMode) return false;
    if (s.Has(FlagTrusted | FlagSpecialIp)) return false;
    if (s.Has(FlagBadHelo)) {
        *reply = "550 Invalid HELO";
        stats_.Raise(kStatInvalidHelo);
        return true;
    }
    if (s.Has(FlagIpBlocked)) {
        *reply = "550 IP is blocked";
        stats_.Raise(kStatBlockedByIp);
        return true;
    }
    return false;
}

// The return value comes from the local policy alone. The fleet's store is told whether the peer
// is now blocked, together with the strike and block durations.
bool Protection::DosStrike(const Session& s) {
    const DosClient client = DosClientOf(s);
    const bool blocked = dos_.Strike(client);
    if (shared_ != nullptr)
        shared_->NoteStrike(client.peer, dos_.IsBlocked(client.peer), DosPolicy::StrikeSeconds(),
                            dos_.BlockSeconds());
    return blocked;
}

bool Protection::AskFleet(const Session& s, SharedState::PeerAnswer done) {
    // Trusted clients are never struck, and never asked about the block list.
    if (shared_ == nullptr || s.Has(FlagTrusted)) return false;
    return shared_->AskPeer(s.PeerIp, smtp_.RblZone, std::move(done));
}

// A fleet block level at or above the notice level becomes a local block; the flag says whether
// the notice is still due. A lower level forgets any block learned earlier. A listing is learned
// only when the fleet has one.
void Protection::LearnFromFleet(const Session& s, const SharedPeerFacts& facts) {
    if (facts.block >= SharedBlockedNoticeDue) {
        dos_.LearnBlock(s.PeerIp, facts.block == SharedBlockedNoticeDue);
    } else {
        dos_.ForgetLearned(s.PeerIp);
    }
    if (facts.listed) dnsbl_.Learn(s.PeerIp, *facts.listed);
}

// The DNSBL lambda captures later by reference and moves it into the check. This works only
// because RunMailFromChecks calls that lambda before MailFromChecks returns.
MailFromOutcome Protection::MailFromChecks(Session& s, bool skipSenderHelo, std::string* reply,
                                           std::function<void(bool listed)> later) {
    const MailFromDefences defences{
        [this](const Session& c, std::string* r) { dos_.BlockTest(DosClientOf(c), r); },
        [this, &later](const Session& c) { return dnsbl_.Check(c.slot, std::move(later)); },
    };
    return RunMailFromChecks(s, skipSenderHelo, reply, defences);
}

void Protection::DnsblVerdictIn(Session& s, bool listed, std::string* reply) {
    ApplyDnsblVerdict(s, listed, reply);
}

// Trailing CR, LF and blanks are stripped first, so a line of blanks alone counts as the empty
// line that ends the headers. After that line sets FlagHeadersDone, DataLine stops calling here.
void Protection::InspectHeaderLine(Session& s, std::string_view line) {
    while (!line.empty() && static_cast<unsigned char>(line.back()) <= ' ') line.remove_suffix(1);

    // A line starting below '!' is a fold of the current header. Once the joined header has
    // reached kHeaderCutLength, further folds are dropped, though a single fold may carry it past
    // the limit.
    if (!line.empty() && static_cast<unsigned char>(line.front()) < '!') {
        if (s.tx.HeaderLine.size() >= kHeaderCutLength) return;
        std::string more(line);
        if (more.front() == '\t') more.front() = ' ';
        const size_t run = more.find_first_not_of(' ');
        // Example: "\t  foo" becomes "   foo", whose run of 3 blanks is cut to 1, giving " foo". A
        // single leading blank is kept.
        if (run != std::string::npos && run >= 2) more.erase(0, run - 1);
        s.tx.HeaderLine += more;
        return;
    }
    // A new header first settles the previous one, so each header is judged only once it is whole.
    EvaluateHeader(s, s.tx.HeaderLine);
    if (line.empty()) s.SessionFlags |= FlagHeadersDone;
    s.tx.HeaderLine = line;
}

// Sender blocked goes before discard, and discard before the content, HTML and partial blocks. A
// discard counts as a blocked sender and logs its own outcome; the client is told 250, so it does
// not try again.
std::string Protection::ContentVerdict(const Session& s) {
    if (s.Has(FlagSenderBlocked)) {
        stats_.Raise(kStatBlockedSender);
        return "550 Sender blocked";
    }
    if (s.Has(FlagDiscard)) {
        stats_.Raise(kStatBlockedSender);
        const std::string reply = "250 Discarded";
        log_.LogOutcome(s.slot, reply);
        return reply;
    }
    const char* what = s.Has(FlagContentBlocked)   ? "Content is"
                       : s.Has(FlagHtmlBlocked)    ? "HTML mails are"
                       : s.Has(FlagPartialBlocked) ? "Partial mails are"
                                                   : nullptr;
    if (what == nullptr) return {};
    stats_.Raise(kStatContentBlocked);
    return std::string("554 ") + what + " blocked";
}

}  // namespace velmora
