// The HELO and sender rules, each judging the names it is given: blocked HELO patterns, dynamic
// looking names, [MatchHelo], Sender=Helo and the blocked senders. Their order at MAIL FROM is
// the session's (session/protection.cpp).
#pragma once

#include <string>
#include <string_view>

#include "base/settings.h"

namespace velmora {

// Patterns used from the joined blocked HELO lists.
constexpr size_t kBlockedHeloPlaces = 48;
// Entries of the Sender=Helo list, and words of one entry.
constexpr size_t kCmpHeloPlaces = 16;
// Allowed sender texts of one [MatchHelo] value.
constexpr size_t kMatchHeloPlaces = 10;
// Key names read from [Blocked].
constexpr size_t kBlockedKeysBuffer = 4096;

// A leading "^" anchors the pattern at the start of the name, a trailing "$" at its end; case is
// ignored.
bool MatchHeloPattern(std::string_view name, std::string_view pattern);

// Whether a HELO name matches a blocked pattern: the Blocked_HELO patterns first, then the
// operator's list (the fourth field of Opts).
bool BlockedHeloMatch(std::string_view name, std::string_view gatewayPatterns,
                      std::string_view optsPatterns);

// Whether a HELO name looks like the host name of a dynamic address.
bool LooksDynamic(std::string_view name);

// The [MatchHelo] rule of a HELO name; true when the sender is acceptable.
bool MatchHeloCheck(const Settings& settings, std::string_view sender, std::string_view heloName);

// The Sender=Helo rules (CmpHelo); true when the sender is faked.
bool SenderHeloCheck(std::string_view cmpHelo, std::string_view senderDomain,
                     std::string_view heloName);

// The one blocked sender address of [Start], or a [Blocked] key name inside the address.
bool IsBlockedSender(const Settings& settings, std::string_view address);

}  // namespace velmora
