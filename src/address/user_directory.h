// The gateway's user directory: GATEWAY.DAT (128-byte user records) with its hash index
// GATEWAY.IDX (first edition, 16-bit entries) or GATEWAY.IND (second edition, 32-bit entries),
// and the layers in front of it: gateway forms, second-edition suffixes, MYMAIL and renamed
// accounts, and the [Alias] table. Every lookup reads the files it needs afresh, through the
// snapshot cache: an unchanged file costs one stat.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "address/address_env.h"

namespace velmora {

// Results of LookupUser; 4 and above is the recipient's size limit in bytes.
inline constexpr int32_t LookupRefused = 0;
inline constexpr int32_t LookupNotFound = 1;
inline constexpr int32_t LookupInactive = 2;
inline constexpr int32_t LookupMessage = 3;

struct LookupResult {
    int32_t result = LookupRefused;
    // The reply for LookupMessage; the user's plain password when a record or MYMAIL account
    // supplied one; empty otherwise.
    std::string text;
};

inline constexpr size_t UserRecordSize = 128;
inline constexpr size_t UserNameSize = 16;
inline constexpr size_t StoredPasswordSize = 8;
inline constexpr size_t RouteSize = 38;
inline constexpr size_t UserIndexHeaderSize = 2048;  // 256 slots of 8 bytes

// Bits of UserRecord::Flags and ExtraFlags.
inline constexpr uint16_t UserNeverExpires = 0x0004;  // second edition
inline constexpr uint16_t UserFullAccount = 0x0100;   // second edition
inline constexpr uint16_t UserSizeClassMask = 0x1C00;
inline constexpr uint8_t ExtraNoSizeLimit = 0x80;
// The value in a type-7 extension record's flags word that lifts the size limit.
inline constexpr uint16_t ExtensionNoSizeLimit = 0x0002;

// The fields of one GATEWAY.DAT record that this server reads; texts as stored (NUL-padded).
struct UserRecord {
    std::string UserName;
    std::string StoredPassword;
    uint16_t Flags = 0;
    uint8_t ExtraFlags = 0;
    uint16_t AccountDate = 0;
    std::string Route;
    uint8_t ExtCount = 0;
    uint8_t AccountDateShort = 0;
};

// Decodes a 128-byte record; missing bytes read as NUL.
UserRecord ParseUserRecord(std::string_view bytes);

// Whether mail for `name` (a local part or an AUTH user name, any case) may be accepted, and up
// to what size. `slot` only labels the log line of a read error.
LookupResult LookupUser(const AddressEnv& env, int slot, std::string_view name);

// LookupUser for a recipient's local part, falling back to the catch-all [Alias] key "*" of
// GATEWAY.INI when the name is not in the directory.
LookupResult LookupRecipient(const AddressEnv& env, int slot, std::string_view localPart);

// The record's own size limit in bytes (the caller caps it at maxMailSize).
int32_t SizeClassLimit(const UserRecord& record, bool kestovaMode, int32_t maxMailSize);

// True when the later of the record's two account dates lies more than three months back.
bool IsAccountExpired(const UserRecord& record, int currentYear, int currentMonth);

// A second-edition name suffix that leaves the account name alone (JOHN.TLX, JOHN.X12,
// JOHN.123).
bool IsServiceCode(const Settings& settings, std::string_view text);

// True when text has exactly `length` characters, all of them "0" to "9".
bool IsAllDigits(std::string_view text, size_t length);

// The text up to its first NUL character.
std::string TrimAtNul(std::string_view text);

// The index slot of an upper-case name: the sum of position times character code, modulo 256.
int NameHash(std::string_view name);

}  // namespace velmora
