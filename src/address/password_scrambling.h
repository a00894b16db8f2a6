// Passwords in GATEWAY.DAT may be stored scrambled: every byte combined by exclusive or with a
// one-byte key that all of the gateway's programs share. The key is the setting PasswordKey in
// [COMMON] of VELMORA.INI; a stored password whose first byte is 128 or more is a scrambled one,
// which is why the key itself must lie between 128 and 255.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/settings.h"

namespace velmora {

inline constexpr uint8_t DefaultPasswordKey = 0xA5;

// A key written in decimal ("165") or hexadecimal ("0xA5") between 128 and 255; nothing for
// any other text.
std::optional<uint8_t> TryParsePasswordKey(std::string_view text);

// TryParsePasswordKey, with DefaultPasswordKey for a missing or invalid setting.
uint8_t ParsePasswordKey(std::string_view text);

// The key from VELMORA.INI [COMMON] PasswordKey, read afresh on each call.
uint8_t ReadPasswordKey(const Settings& settings);

// The plain password of a stored one: unchanged when its first byte is below 128.
std::string UnscramblePassword(std::string_view stored, uint8_t key);

// Every byte combined with the key; the inverse of UnscramblePassword for passwords whose first
// byte is below 128.
std::string ScramblePassword(std::string_view plain, uint8_t key);

}  // namespace velmora
