#include "protect/helo_checks.h"

#include "address/address_syntax.h"
#include "address/domain_aliases.h"
#include "base/config_readers.h"
#include "base/ini_profile.h"
#include "base/ipv4_parse.h"
#include "base/text_util.h"
#include "server/server.h"

namespace velmora {

namespace {

// The sender checks of a non-empty sender; the refusal, or empty text when the sender passes.
std::string SenderRefusal(Server& server, Session& s, std::string sender, bool skipSenderHelo) {
    const Settings& settings = server.settings;
    if (server.smtp.OptionFlags & OptSpamFilter) CheckAddress(sender, false);
    if (sender.empty()) return "501 Invalid sender";
    if (IsBlockedSender(settings, sender) || StartsWithNoCase(sender, "mailer-daemon"))
        return "550 Sender blocked";
    if (!MatchHeloCheck(settings, sender, s.HeloName)) return "550 Faked sender";
    if (s.Has(FlagTrusted)) return {};

    const AddressEnv env = server.AddressEnvironment();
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
    if (at == std::string::npos) return {};
    const std::string domain = sender.substr(at + 1);
    const bool faked = (!skipSenderHelo &&
                        SenderHeloCheck(CmpHeloFromKey(server.smtp.CmpHelo), domain, s.HeloName)) ||
                       (settings.FakedSenderCheck && CheckLocalDomain(env, domain) == LocalDomain);
    return faked ? "550 Faked sender" : "";
}

DosClient DosClientOf(Server& server, int slot) {
    const Session& s = *server.SessionAt(slot);
    return DosClient{slot, s.PeerIp, s.HeloName, s.tx.Sender};
}

}  // namespace

bool MatchHeloPattern(std::string_view name, std::string_view pattern) {
    bool atStart = false;
    bool atEnd = false;
    if (!pattern.empty() && pattern.front() == '^') {
        atStart = true;
        pattern.remove_prefix(1);
    }
    if (!pattern.empty() && pattern.back() == '$') {
        atEnd = true;
        pattern.remove_suffix(1);
    }
    if (atStart && atEnd) return EqualsNoCase(name, pattern);
    if (atStart) return StartsWithNoCase(name, pattern);
    if (atEnd) return EndsWithNoCase(name, pattern);
    return FindNoCase(name, pattern) != std::string_view::npos;
}

bool BlockedHeloMatch(std::string_view name, std::string_view gatewayPatterns,
                      std::string_view optsPatterns) {
    const std::string text = gatewayPatterns.empty()
                                 ? std::string(optsPatterns)
                                 : std::string(gatewayPatterns) + " " + std::string(optsPatterns);
    for (const std::string& pattern : SplitList(text, " ", kBlockedHeloPlaces)) {
        if (pattern.empty()) break;
        if (MatchHeloPattern(name, pattern)) return true;
    }
    return false;
}

bool LooksDynamic(std::string_view name) {
    if (name.empty()) return false;
    if (static_cast<unsigned char>(name.back()) <= '9') return false;
    if (FindNoCase(name, "dedic") != std::string_view::npos) return false;
    int digits = 0;
    int hyphens = 0;
    int dots = 0;
    for (char c : name) {
        if (c >= '0' && c <= '9') ++digits;
        if (c == '-') ++hyphens;
        if (c == '.') ++dots;
    }
    return ((hyphens > 2 || dots > 4) && digits > 4) || digits > 8;
}

bool MatchHeloCheck(const Settings& settings, std::string_view sender, std::string_view heloName) {
    if (heloName.empty()) return true;
    const std::string value = ReadGatewayKey(settings, "MatchHelo", heloName);
    if (value.empty()) return true;
    for (const std::string& allowed : SplitList(value, ",", kMatchHeloPlaces)) {
        if (allowed.empty()) break;
        if (FindNoCase(sender, allowed) != std::string_view::npos) return true;
    }
    return false;
}

bool SenderHeloCheck(std::string_view cmpHelo, std::string_view senderDomain,
                     std::string_view heloName) {
    for (const std::string& entry : SplitList(cmpHelo, " ", kCmpHeloPlaces)) {
        if (entry.empty()) break;
        const size_t eq = entry.find('=');
        const std::string_view whole(entry);
        const std::string_view prefix = eq == std::string::npos ? whole : whole.substr(0, eq);
        const std::string_view words = eq == std::string::npos ? whole : whole.substr(eq + 1);
        if (!StartsWithNoCase(senderDomain, prefix)) continue;
        for (const std::string& word : SplitList(words, ";", kCmpHeloPlaces)) {
            if (word.empty()) break;
            if (FindNoCase(heloName, word) != std::string_view::npos) return false;
        }
        return true;
    }
    return false;
}

bool IsBlockedSender(const Settings& settings, std::string_view address) {
    if (!settings.BlockedSenderAddress.empty() &&
        ToLowerAnsi(address) == settings.BlockedSenderAddress)
        return true;
    for (const std::string& key :
         ProfileKeyList(settings.GatewayIni(), "Blocked", kBlockedKeysBuffer)) {
        if (!key.empty() && FindNoCase(address, key) != std::string_view::npos) return true;
    }
    return false;
}

MailFromOutcome RunMailFromChecks(Server& server, int slot, bool skipSenderHelo, std::string* reply,
                                  const MailFromDefences& defences) {
    constexpr MailFromOutcome kDecided = MailFromOutcome::Decided;
    Session* session = server.SessionAt(slot);
    if (session == nullptr) return kDecided;
    Session& s = *session;
    const uint32_t opts = server.smtp.OptionFlags;

    if (defences.dosBlockTest) defences.dosBlockTest(slot, reply);
    if (!s.InputBuffer.empty() && (!s.Has(FlagEsmtp) || (opts & OptTarpit)))
        s.SessionFlags |= FlagEarlyTalker;
    if (!reply->empty()) return kDecided;

    if (s.Has(FlagEarlyTalker)) {
        *reply = "421 Pipelining not advertised";
        return MailFromOutcome::EndSession;
    }
    if (!s.tx.Sender.empty()) {
        std::string refusal = SenderRefusal(server, s, s.tx.Sender, skipSenderHelo);
        if (!refusal.empty()) {
            server.stats.Raise(kStatBlockedSender);
            *reply = std::move(refusal);
            return kDecided;
        }
    }
    if (s.Has(FlagTrusted | FlagDiscard | FlagSpecialIp)) return kDecided;
    if (s.Has(FlagIpBlocked)) {
        *reply = "550 IP is blocked";
        server.stats.Raise(kStatBlockedByIp);
    } else if (s.Has(FlagBadHelo)) {
        *reply = "550 Invalid HELO";
        server.stats.Raise(kStatInvalidHelo);
    } else if (defences.dnsblCheck) {
        const DnsblVerdict verdict = defences.dnsblCheck(slot);
        if (verdict == DnsblVerdict::Pending) return MailFromOutcome::AwaitDnsbl;
        ApplyDnsblVerdict(server, slot, verdict == DnsblVerdict::Listed, reply);
    }
    return kDecided;
}

void ApplyDnsblVerdict(Server& server, int slot, bool listed, std::string* reply) {
    Session* session = server.SessionAt(slot);
    if (session == nullptr || !listed) return;
    server.stats.Raise(kStatBlockedByRbl);
    if (server.smtp.OptionFlags & OptRblWarn) {
        session->SessionFlags |= FlagRblWarn;
    } else {
        *reply = "550 IP blacklisted in " + server.smtp.RblZone;
    }
}

uint32_t Protection::HeloChecks(int slot, std::string& helo) {
    Session* session = server_.SessionAt(slot);
    if (session == nullptr) return 0;
    Session& s = *session;
    uint32_t flags = s.SessionFlags & (FlagTrusted | FlagEarlyTalker);
    const uint32_t opts = server_.smtp.OptionFlags;
    if ((flags & FlagTrusted) || !(opts & OptSpamFilter)) return flags;

    if (!s.InputBuffer.empty()) flags |= FlagEarlyTalker;
    bool bracketed = false;
    if (helo.size() >= 2 && helo.front() == '[' && helo.back() == ']') {
        helo = helo.substr(1, helo.size() - 2);
        bracketed = true;
        flags |= FlagLiteralHelo;
        if (server_.settings.RejectLiteralHelo) flags |= FlagBadHelo;
    }
    if (IsDottedQuad(helo)) {
        const std::optional<uint32_t> address = ParseInetAddr(helo);
        if (!bracketed || !address || *address != s.PeerIp) flags |= FlagBadHelo;
        return flags;
    }
    const AddressEnv env = server_.AddressEnvironment();
    if (CheckLocalDomain(env, helo) == LocalDomain) return flags | FlagBadHelo;
    const int special = server_.specialIp ? server_.specialIp->CheckIP(s.PeerIp) : 0;
    if (special == kSpecialIpBlocked) return flags | FlagIpBlocked;
    if (special == kSpecialIpSpecial) return flags | FlagSpecialIp;
    if (IsBadDomain(helo)) return flags | FlagBadHelo;
    if (BlockedHeloMatch(helo, server_.settings.BlockedHeloList, server_.smtp.BlockedHeloList))
        return flags | FlagBadHelo;
    if ((opts & OptDynHelo) && LooksDynamic(helo)) return flags | FlagBadHelo;
    return flags;
}

bool Protection::BusyRefusal(int slot, std::string* reply) {
    Session* session = server_.SessionAt(slot);
    if (session == nullptr || !server_.BusyMode) return false;
    const Session& s = *session;
    if (s.Has(FlagTrusted | FlagSpecialIp)) return false;
    if (s.Has(FlagBadHelo)) {
        *reply = "550 Invalid HELO";
        server_.stats.Raise(kStatInvalidHelo);
        return true;
    }
    if (s.Has(FlagIpBlocked)) {
        *reply = "550 IP is blocked";
        server_.stats.Raise(kStatBlockedByIp);
        return true;
    }
    return false;
}

bool Protection::DosStrike(int slot) {
    return server_.dos.Strike(DosClientOf(server_, slot));
}

MailFromOutcome Protection::MailFromChecks(int slot, bool skipSenderHelo, std::string* reply,
                                           std::function<void(bool listed)> later) {
    const MailFromDefences defences{
        [this](int s, std::string* r) { server_.dos.BlockTest(DosClientOf(server_, s), r); },
        [this, &later](int s) { return server_.dnsbl.Check(s, std::move(later)); },
    };
    return RunMailFromChecks(server_, slot, skipSenderHelo, reply, defences);
}

void Protection::DnsblVerdictIn(int slot, bool listed, std::string* reply) {
    ApplyDnsblVerdict(server_, slot, listed, reply);
}

}  // namespace velmora
