// The HELO and sender rules: each judges the names it is given and answers; the session engine
// applies the answers (session/protection.cpp).
#include "protect/helo_checks.h"

#include "base/config_readers.h"
#include "base/ini_profile.h"
#include "base/ipv4_parse.h"
#include "base/text_util.h"

namespace velmora {

// The "^" is stripped before the "$" is looked for, and the two anchors together pick one of four
// comparisons. All four ignore case.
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
    // With both anchors the whole name must equal the pattern, so "^mx.example$" matches
    // "MX.EXAMPLE" but not "mx.example.net".
    if (atStart && atEnd) return EqualsNoCase(name, pattern);
    if (atStart) return StartsWithNoCase(name, pattern);
    if (atEnd) return EndsWithNoCase(name, pattern);
    return FindNoCase(name, pattern) != std::string_view::npos;
}

bool BlockedHeloMatch(std::string_view name, std::string_view gatewayPatterns,
                      std::string_view optsPatterns) {
    // The gateway patterns come first, joined to the operator's by a blank so both split as one
    // list. An empty gateway list leaves the operator's alone.
    const std::string text = gatewayPatterns.empty()
                                 ? std::string(optsPatterns)
                                 : std::string(gatewayPatterns) + " " + std::string(optsPatterns);
    // Only the first kBlockedHeloPlaces pieces of the joined text are tried, so a long gateway
    // list leaves fewer places for the operator's patterns.
    for (const std::string& pattern : SplitList(text, " ", kBlockedHeloPlaces)) {
        // The first empty piece ends the scan, so no pattern after it is tried.
        if (pattern.empty()) break;
        if (MatchHeloPattern(name, pattern)) return true;
    }
    return false;
}

bool LooksDynamic(std::string_view name) {
    if (name.empty()) return false;
    // A name whose last byte is a digit or any lower character, such as '.' or '-', is never
    // judged dynamic.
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
    // For "dsl-85-12-34-56.pool.example" there are 4 hyphens and 8 digits, so the first clause
    // holds and the name looks dynamic. "mail2.example.com" has only 1 digit.
    return ((hyphens > 2 || dots > 4) && digits > 4) || digits > 8;
}

bool MatchHeloCheck(const Settings& settings, std::string_view sender, std::string_view heloName) {
    // An empty HELO, or one with no [MatchHelo] value, accepts any sender.
    if (heloName.empty()) return true;
    const std::string value = ReadGatewayKey(settings, "MatchHelo", heloName);
    if (value.empty()) return true;
    for (const std::string& allowed : SplitList(value, ",", kMatchHeloPlaces)) {
        if (allowed.empty()) break;
        // The sender passes when it contains any listed text, ignoring case.
        if (FindNoCase(sender, allowed) != std::string_view::npos) return true;
    }
    return false;
}

bool SenderHeloCheck(std::string_view cmpHelo, std::string_view senderDomain,
                     std::string_view heloName) {
    // The first entry whose prefix starts the sender domain decides. An entry without "=" serves
    // as both prefix and word list.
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
        // A matching entry whose words are all absent from the HELO marks the sender as faked. For
        // "example.com=example;mx", the HELO "pc.other.net" is faked, while "mx1.example.com" is
        // not.
        return true;
    }
    return false;
}

bool IsBlockedSender(const Settings& settings, std::string_view address) {
    // The lower-cased address is compared with the setting as stored, so only a setting written in
    // lower case can match.
    if (!settings.BlockedSenderAddress.empty() &&
        ToLowerAnsi(address) == settings.BlockedSenderAddress)
        return true;
    for (const std::string& key :
         ProfileKeyList(settings.GatewayIni(), "Blocked", kBlockedKeysBuffer)) {
        // Unlike the other lists, an empty key is skipped here rather than ending the scan.
        if (!key.empty() && FindNoCase(address, key) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace velmora
