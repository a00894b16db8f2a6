// The alias look-ups of both editions: the first by substring in [ToAlias], the second through
// PELLICK.INI's domains to a list account and its subscriber. Key listings are cut at the sizes
// the gateway's own tables have, so a table too long for the gateway is cut here the same way.
#include "address/domain_aliases.h"

#include "address/address_syntax.h"
#include "address/gateway_forms.h"
#include "base/config_readers.h"
#include "base/ini_profile.h"
#include "base/text_util.h"

namespace velmora {

namespace {

// Buffer sizes of the key listings, as the gateway's tables are sized for.
constexpr size_t kDomainKeysBuffer = 1024;
// Decides from GATEWAY.INI and PELLICK.INI whether a domain is one of the gateway's own, what a
// recipient address is aliased to, and which verdict a subject, sender or header text earns.
// ResolveToAlias dispatches on KestovaMode. The second-edition path requires, in this order: a
// domain that CheckLocalDomain calls outside, a PELLICK.INI main-domain suffix, one account found
// by domain or by whole address, and a subscriber from FindSubscriber. MatchAliasTable folds the
// text and each key the same way before a substring test.
constexpr size_t kDomainValueBuffer = 1024;
constexpr size_t kAliasKeysBuffer = 2048;
constexpr size_t kPellickValueBuffer = 2048;
constexpr size_t kFilterKeysBuffer = 4096;

std::string PellickIni(const Settings& settings) {
    return settings.ProgramFolder + "/PELLICK.INI";
}

std::string ResolveFirstEdition(const AddressEnv& env, std::string_view address) {
    for (const std::string& key :
         ProfileKeyList(env.settings.GatewayIni(), "ToAlias", kAliasKeysBuffer)) {
        if (key.empty()) continue;
        if (FindNoCase(address, key) != std::string::npos)
            return ReadGatewayKey(env.settings, "ToAlias", key);
    }
    return {};
}

std::string ResolveSecondEdition(const AddressEnv& env, std::string_view address) {
    const Settings& settings = env.settings;
    const size_t at = address.find('@');
    if (at == std::string_view::npos) return {};
    const std::string_view domain = address.substr(at + 1);
    // Only domains that are not the gateway's own are aliased in the second edition.
    if (CheckLocalDomain(env, domain) != OutsideDomain) return {};

    const std::string pellick = PellickIni(settings);
    bool served = false;
    for (const std::string& suffix : ProfileKeyList(pellick, "MainDomains", kAliasKeysBuffer)) {
        // This is a plain ending test that ignores case, so "mail.example.com" is served by the
        // key "example.com".
        if (!suffix.empty() && EndsWithNoCase(domain, suffix)) {
            served = true;
            break;
        }
    }
    if (!served) return {};

    // [Domains] is keyed by "@" plus the domain; [Single] by the whole address is consulted only
    // when that gives nothing.
    std::string account =
        ProfileRead(pellick, "Domains", "@" + std::string(domain), kPellickValueBuffer);
    if (account.empty()) account = ProfileRead(pellick, "Single", address, kPellickValueBuffer);
    // A value listing several accounts, separated by commas, gives no alias.
    if (account.empty() || account.find(',') != std::string::npos) return {};

    const std::string sub = FindSubscriber(settings, account, address);
    if (sub.empty()) return {};
    return sub + "." + account + "@" + settings.ServerName;
}

std::string Fold(AliasTableKind kind, std::string_view text) {
    // Subject texts get look-alike folding; sender and header texts are only upper-cased.
    return kind == SubjectTable ? Transliterate(text) : ToUpperAnsi(text);
}

}  // namespace

DomainKind CheckLocalDomain(const AddressEnv& env, std::string_view domain) {
    const Settings& settings = env.settings;
    // An unset name never makes the empty domain local.
    if (domain.empty()) return OutsideDomain;
    // The server's own name or main domain is always fully local, whatever [Domains] says.
    if (EqualsNoCase(domain, settings.ServerName) || EqualsNoCase(domain, settings.MainDomain))
        return LocalDomain;
    for (const std::string& key :
         ProfileKeyList(settings.GatewayIni(), "Domains", kDomainKeysBuffer)) {
        // Keys are compared whole, ignoring case, and the first equal key decides.
        if (key.empty() || !EqualsNoCase(key, domain)) continue;
        const std::string options =
            ProfileRead(settings.GatewayIni(), "Domains", key, kDomainValueBuffer);
        // An "S" anywhere in the options, in either case, counts, so "xs" also gives LocalDomainS.
        return FindNoCase(options, "S") != std::string::npos ? LocalDomainS : LocalDomain;
    }
    return OutsideDomain;
}

std::string ResolveToAlias(const AddressEnv& env, std::string_view address) {
    return env.settings.KestovaMode ? ResolveSecondEdition(env, address)
                                    : ResolveFirstEdition(env, address);
}

AliasVerdict MatchAliasTable(const AddressEnv& env, AliasTableKind kind, std::string_view text) {
    if (text.empty()) return NoVerdict;
    const char* section = kind == SubjectTable ? "SubjectAlias"
                          : kind == FromTable  ? "FromAlias"
                                               : "HeaderAlias";
    const std::string folded = Fold(kind, text);
    // In the second edition, a sender whose folded text ends in "LOCAL" is spam before the table
    // is read.
    if (kind == FromTable && env.settings.KestovaMode && EndsWithNoCase(folded, "LOCAL"))
        return SpamVerdict;
    if (folded.empty()) return NoVerdict;  // nothing occurs in an empty text

    AliasVerdict verdict = NoVerdict;
    for (const std::string& key :
         ProfileKeyList(env.settings.GatewayIni(), section, kFilterKeysBuffer)) {
        if (key.empty()) continue;
        // Each key is folded like the text, so the subject key "v1agra" becomes "VIAGRA" and
        // matches the text "Viagra".
        if (folded.find(Fold(kind, key)) == std::string::npos) continue;
        const std::string value = ReadGatewayKey(env.settings, section, key);
        // A value whose second character is ":" marks the sender exempt, but the scan goes on, so
        // a later matching SPAM or NULL key still wins.
        if (kind == FromTable && value.size() >= 2 && value[1] == ':') {
            verdict = ExemptVerdict;
            continue;
        }
        const std::string word = ToUpperAnsi(value);
        // Values that are none of these words are ignored, and the scan continues with the next
        // key.
        if (word == "SPAM" || word == "REJECT") return SpamVerdict;
        if (word == "NULL") return DiscardVerdict;
        if (word == "NOSPAM") return ExemptVerdict;
    }
    return verdict;
}

}  // namespace velmora
