// The look-up steps over GATEWAY.DAT and its index, and the second edition's name forms in front
// of them. Each file is read as one snapshot for the whole look-up, so a rewrite by another
// program meanwhile never mixes old and new records.
#include "address/user_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "address/gateway_forms.h"
#include "address/password_scrambling.h"
#include "address/safe_file_name.h"
#include "base/config_readers.h"
#include "base/file_snapshot_cache.h"
#include "base/ini_profile.h"
#include "base/text_util.h"
#include "base/whole_file.h"

namespace velmora {

namespace {

// LookupUser turns a local part into a LookupResult. It checks gateway service forms first, then
// the second edition's name forms, then follows up to two [Alias] hops, and then scans the
// directory. The scan hashes the name to an 8-byte slot of the index, reads that slot's list of
// record numbers, and compares the user name in each GATEWAY.DAT record until one matches;
// RecordVerdict then derives the size limit or state and the password. LookupRecipient retries
// once with the catch-all alias "*". A missing GATEWAY.DAT or index file means acceptance at the
// server-wide size.
constexpr int32_t kNineDigitLimit = 50000;
constexpr int32_t kMaxIndexEntries = 999;
constexpr size_t kMaxExtensionType = 8;
// This is the byte offset of the flags word inside a type-7 extension record.
constexpr size_t kExtensionFlagsOffset = 61;

// The caller guarantees that at + 1 lies inside b; ParseUserRecord ensures this by padding the
// record.
uint16_t Le16(std::string_view b, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                                 static_cast<unsigned char>(b[at + 1]) << 8);
}

uint32_t Le32(std::string_view b, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
}

// A directory file held for the span of one lookup. Other programs of the gateway may rewrite the
// file meanwhile: the lookup works on one snapshot of it, taken afresh whenever the file changed,
// and every read checks that it got all its bytes.
class DirectoryFile {
  public:
    DirectoryFile() = default;
    DirectoryFile(const DirectoryFile&) = delete;
    DirectoryFile& operator=(const DirectoryFile&) = delete;

    // The shared copy is kept until Close or destruction. length() is 0 while nothing is held, so
    // every ReadAt fails then.
    bool Open(const std::string& path, std::string* error) {
        const FileRead state = FileSnapshotCache::Shared().Snapshot(path, &bytes_, error);
        return state == FileRead::Read;
    }

    int64_t length() const { return bytes_ ? static_cast<int64_t>(bytes_->size()) : 0; }

    bool ReadAt(int64_t position, size_t count, std::string* out, std::string* error) {
        // A negative position, or a range that passes the end, fails with the error text that
        // callers log. A count of 0 at the very end succeeds.
        if (position < 0 || position + static_cast<int64_t>(count) > length()) {
            *error = "Input past end of file";
            return false;
        }
        out->assign(*bytes_, static_cast<size_t>(position), count);
        return true;
    }

    void Close() { bytes_.reset(); }

  private:
    std::shared_ptr<const std::string> bytes_;
};

std::string PlainPassword(const Settings& settings, const UserRecord& record) {
    const std::string stored = TrimAtNul(record.StoredPassword);
    // The key is read from VELMORA.INI only for a scrambled password, whose first byte is 128 or
    // more.
    if (stored.empty() || static_cast<unsigned char>(stored.front()) < 128) return stored;
    return UnscramblePassword(stored, ReadPasswordKey(settings));
}

// A second-edition MYMAIL account: NPA.DIR/<account>.TXT, section [Cfg].
LookupResult LookupMyMail(const AddressEnv& env, std::string_view account) {
    LookupResult out{LookupNotFound, {}};
    const std::optional<std::string> path = FileInFolder(env.settings.NpaFolder, account, ".TXT");
    if (!path) return out;
    const std::string password = ProfileRead(*path, "Cfg", "Password", 256);
    // An empty or missing password means there is no such MYMAIL account.
    if (password.empty()) return out;
    out.text = password;
    // Sizelimit is in kilobytes, rounded. With maxMailSize 5242880, "100" gives 102400, while "1"
    // (1024, below 2048) and "30000" (over 19999) give 5242880.
    const double kilobytes =
        std::nearbyint(LeadingNumber(ProfileRead(*path, "Cfg", "Sizelimit", 256)));
    const double limit = kilobytes * 1024;
    if (kilobytes > 19999 || limit < 2048 || limit > env.maxMailSize) {
        out.result = env.maxMailSize;
    } else {
        out.result = static_cast<int32_t>(limit);
    }
    return out;
}

// The flags word of the last type-7 extension record after record r, or 0.
bool ReadExtensionFlags(DirectoryFile& dat, int64_t record, const UserRecord& user, uint16_t* flags,
                        std::string* error) {
    const uint8_t ext = user.ExtCount;
    // If the high bit is set, the low five bits are the count; otherwise each set bit of the low
    // seven counts. So 0x83 gives 3 and 0x05 gives 2.
    const int count =
        (ext & 0x80) ? (ext & 0x1F) : std::popcount(static_cast<unsigned>(ext & 0x7F));
    // Extension records follow their user record directly, each UserRecordSize bytes long.
    int64_t position = (record + 1) * static_cast<int64_t>(UserRecordSize);
    std::string bytes;
    for (int i = 0; i < count; ++i) {
        // Reaching the end of the file, or a type byte above 8, ends the chain without an error.
        // Since flags is overwritten each time, the last type-7 record wins.
        if (position >= dat.length()) break;
        if (!dat.ReadAt(position, 1, &bytes, error)) return false;
        const auto type = static_cast<unsigned char>(bytes[0]);
        if (type > kMaxExtensionType) break;
        // A record cut short by the end of the file fails here, and the caller logs it.
        if (!dat.ReadAt(position, UserRecordSize, &bytes, error)) return false;
        if (type == 7) *flags = Le16(bytes, kExtensionFlagsOffset);
        position += static_cast<int64_t>(UserRecordSize);
    }
    return true;
}

struct NameParts {
    std::string name;
    std::string sub;  // the sub-address of a second-edition name sub.account
    bool hasSub = false;
};

// The index slot of the name and its entry list; false when there is nothing to
// scan (a read failure is logged).
bool ReadIndexEntries(const AddressEnv& env, int slot, const std::string& name,
                      const std::string& indexPath, std::vector<uint32_t>* entries) {
    const Settings& settings = env.settings;
    std::string error;
    DirectoryFile index;
    std::string bytes;
    // NameHash lies between 0 and 255, so the slot offset is 0 to 2040. An index too short for the
    // slot is logged as a read error.
    if (!index.Open(indexPath, &error) || !index.ReadAt(NameHash(name) * 8, 8, &bytes, &error)) {
        env.log.LogLine(slot, "GATEWAY.DAT: " + error);
        return false;
    }
    // A slot holds a 4-byte start, counted from the end of the header, and a 4-byte entry count,
    // both little-endian.
    const auto start = static_cast<int32_t>(Le32(bytes, 0));
    const auto count = static_cast<int32_t>(Le32(bytes, 4));
    const int64_t listAt = static_cast<int64_t>(start) + UserIndexHeaderSize;
    // A count outside 1..999 is treated as an empty slot and is not logged.
    if (count < 1 || count > kMaxIndexEntries) return false;
    // A start of 0x80000000 or more turns negative after the cast and is refused here. The list
    // must also begin before the file's last byte.
    if (listAt < static_cast<int64_t>(UserIndexHeaderSize) || listAt >= index.length() - 1)
        return false;
    // Second-edition entries are 32-bit record numbers and first-edition entries 16-bit, so a list
    // is at most 3996 bytes.
    const size_t width = settings.KestovaMode ? 4 : 2;
    if (!index.ReadAt(listAt, static_cast<size_t>(count) * width, &bytes, &error)) {
        env.log.LogLine(slot, "GATEWAY.DAT: " + error);
        return false;
    }
    for (size_t i = 0; i < static_cast<size_t>(count); ++i)
        entries->push_back(width == 4 ? Le32(bytes, i * 4) : Le16(bytes, i * 2));
    return true;
}

// The verdict of the record that holds the name: its size limit or state, and the password.
void RecordVerdict(const AddressEnv& env, int slot, DirectoryFile& dat, uint32_t r,
                   const UserRecord& record, const NameParts& parts, LookupResult& out) {
    const Settings& settings = env.settings;
    std::string error;
    const int32_t limit = SizeClassLimit(record, settings.KestovaMode, env.maxMailSize);
    if (!settings.KestovaMode) {
        out.text = PlainPassword(settings, record);
        // In the first edition the password is always returned, and a Route beginning with "LOCAL"
        // (ignoring case) makes the user inactive.
        out.result = StartsWithNoCase(TrimAtNul(record.Route), "LOCAL") ? LookupInactive : limit;
        return;
    }
    if (!(record.Flags & UserFullAccount)) {
        // A second-edition account that is not full gets its reduced size class. Addressed through
        // a sub-address, it is not found.
        out.result = parts.hasSub ? LookupNotFound : limit;
        return;
    }
    // Both dates must lie more than three months back, and even then UserNeverExpires keeps the
    // account active.
    if (IsAccountExpired(record, settings.CurrentYear, settings.CurrentMonth) &&
        !(record.Flags & UserNeverExpires)) {
        out.result = LookupInactive;
        return;
    }
    if (parts.hasSub) {
        // A numeric limit from the subscription file, or SubAddressTextLimit (27640), passes
        // through as the size limit.
        const int32_t sub = LookupSubAddress(settings, parts.name, parts.sub);
        if (sub == SubAddressUnknown) {
            out.result = LookupNotFound;
        } else if (sub == SubAddressOwnLimit) {
            out.result = limit;
        } else {
            out.result = sub;  // SubAddressInactive is LookupInactive
        }
    } else {
        out.text = PlainPassword(settings, record);
        out.result = limit;
    }
    // Extension flags are consulted only when the result is a size limit, that is, above
    // LookupInactive. A read failure logs and keeps the result already set.
    if (out.result > LookupInactive) {
        uint16_t extensionFlags = 0;
        if (!ReadExtensionFlags(dat, r, record, &extensionFlags, &error)) {
            env.log.LogLine(slot, "GATEWAY.DAT: " + error);
            return;
        }
        // The extension flag, or a LIST.DIR/<name>.BWL file, lifts the limit to the server-wide
        // size.
        if ((extensionFlags & ExtensionNoSizeLimit) ||
            SafeFileExists(settings.ListFolder, parts.name, ".BWL"))
            out.result = env.maxMailSize;
    }
}

// The directory part of the lookup: the index slot, its entry list and the record scan. `out` holds
// LookupNotFound on entry and keeps what it holds when a read fails.
void ScanDirectory(const AddressEnv& env, int slot, const NameParts& parts, LookupResult& out,
                   const std::string& datPath, const std::string& indexPath) {
    std::string error;
    std::vector<uint32_t> entries;
    // Any index problem leaves out at LookupNotFound.
    if (!ReadIndexEntries(env, slot, parts.name, indexPath, &entries)) return;

    DirectoryFile dat;
    if (!dat.Open(datPath, &error)) {
        env.log.LogLine(slot, "GATEWAY.DAT: " + error);
        return;
    }
    std::string bytes;
    for (uint32_t r : entries) {
        // The multiplication is done in 64 bits, so no 32-bit entry can overflow it.
        const int64_t position = static_cast<int64_t>(r) * static_cast<int64_t>(UserRecordSize);
        // An entry whose record would start at or after the file's last byte is skipped silently.
        // One that starts inside the file but runs past its end fails ReadAt, which logs and ends
        // the scan.
        if (position + 1 >= dat.length()) continue;
        if (!dat.ReadAt(position, UserRecordSize, &bytes, &error)) {
            env.log.LogLine(slot, "GATEWAY.DAT: " + error);
            return;
        }
        const UserRecord record = ParseUserRecord(bytes);
        // The comparison is exact and case-sensitive against the upper-cased name. A slot mixes
        // names that share a hash, so the first record holding this name decides.
        if (TrimAtNul(record.UserName) != parts.name) continue;

        RecordVerdict(env, slot, dat, r, record, parts, out);
        return;
    }
}

}  // namespace

UserRecord ParseUserRecord(std::string_view bytes) {
    // Shorter input is padded with NULs, so the missing fields read as zeros; longer input is cut
    // to one record.
    std::string raw(bytes.substr(0, UserRecordSize));
    raw.resize(UserRecordSize, '\0');
    UserRecord record;
    record.UserName = raw.substr(32, UserNameSize);
    record.StoredPassword = raw.substr(48, StoredPasswordSize);
    record.Flags = Le16(raw, 56);
    record.ExtraFlags = static_cast<uint8_t>(raw[58]);
    record.AccountDate = Le16(raw, 84);
    record.Route = raw.substr(86, RouteSize);
    record.ExtCount = static_cast<uint8_t>(raw[126]);
    record.AccountDateShort = static_cast<uint8_t>(raw[127]);
    return record;
}

namespace {
// The second edition's forms of a name: service code and MYMAIL suffixes, sub-addresses,
// nine-digit numbers and renamed accounts. True when that decided the answer in out.
bool DecideKestovaName(const AddressEnv& env, NameParts& parts, LookupResult& out) {
    const Settings& settings = env.settings;
    // The name is split at its first dot only, so "A.B.C" gives the head "A" and the rest "B.C".
    const size_t dot = parts.name.find('.');
    if (dot != std::string::npos) {
        std::string head = parts.name.substr(0, dot);
        std::string rest = parts.name.substr(dot + 1);
        // With ServiceCodes {"TLX","DAT"}, "JOHN.TLX" is looked up as "JOHN"; "JOHN.X12" and
        // "JOHN.123" are treated the same way.
        if (IsServiceCode(settings, rest)) {
            parts.name = head;
        } else if (rest == "MYMAIL") {
            out = LookupMyMail(env, head);
            return true;
        } else {
            // Otherwise the name has the form sub.account: "SALES.ACME" looks up the account
            // "ACME" with the sub-address "SALES".
            parts.name = rest;
            parts.sub = head;
            // An empty head (".JOHN") is no sub-address: only one character is refused.
            parts.hasSub = !head.empty();
        }
    }
    // Names that are too short or too long, and one-character sub-addresses, end the look-up with
    // out unchanged.
    if (parts.name.size() < 2 || parts.name.size() > UserNameSize ||
        (parts.hasSub && parts.sub.size() == 1))
        return true;
    // Nine-character names starting with "4" never reach the directory. For example, "412345678"
    // without a sub-address gets 50000; the rest get nothing.
    if (parts.name.size() == 9 && parts.name[0] == '4') {
        if (!parts.hasSub && IsAllDigits(parts.name, 9)) out.result = kNineDigitLimit;
        return true;
    }
    const std::string renamed =
        ProfileRead(settings.WorkFolder + "ORLEXA.INI", "Renamed", parts.name, 64);
    if (!renamed.empty()) {
        const std::vector<std::string> fields = SplitList(renamed, ",", 3);
        // An "F" in the third field accepts the mail at full size. Otherwise the sender is told
        // the new name, taken from the first field and upper-cased.
        if (fields[2].find('F') != std::string::npos) {
            out.result = env.maxMailSize;
        } else {
            out.text =
                "550 Account renamed, use " + ToUpperAnsi(fields[0]) + " instead of " + parts.name;
            out.result = LookupMessage;
        }
        return true;
    }
    return false;
}
}  // namespace

LookupResult LookupUser(const AddressEnv& env, int slot, std::string_view name) {
    const Settings& settings = env.settings;
    LookupResult out;
    // Names shorter than two characters get the default result.
    if (name.size() < 2) return out;
    // The name is upper-cased once, and all later matching relies on that.
    NameParts parts{ToUpperAnsi(name), {}, false};

    switch (ClassifyGatewayForm(settings, parts.name)) {
        case ValidGatewayForm:
            out.result = env.maxMailSize;
            return out;
        case MalformedGatewayForm:
            return out;
        case NotGatewayForm:
            break;
    }

    if (settings.KestovaMode && DecideKestovaName(env, parts, out)) return out;

    // At most two hops are followed: with A aliased to B and B to C, the look-up goes on with C,
    // and C's own alias is ignored. A trailing "!" is dropped first, so "b!" becomes "B".
    for (int reading = 0; reading < 2; ++reading) {
        std::string alias = ToUpperAnsi(ReadGatewayKey(settings, "Alias", parts.name));
        if (!alias.empty() && alias.back() == '!') alias.pop_back();
        if (alias.empty()) break;
        if (alias == "REJECT" || alias == "SPAM") return out;
        // An alias holding "@", "," or ":" leads outside the directory, so the mail is accepted at
        // full size.
        if (alias.find_first_of("@,:") != std::string::npos) {
            out.result = env.maxMailSize;
            return out;
        }
        parts.name = alias;
    }

    // A name longer than the record's name field can never match.
    if (parts.name.size() > UserNameSize) {
        out.result = LookupNotFound;
        return out;
    }
    const std::string datPath = settings.WorkFolder + "GATEWAY.DAT";
    // Without a directory, every name is accepted.
    if (!FileExists(datPath)) {
        out.result = env.maxMailSize;
        return out;
    }
    out.result = LookupNotFound;
    const std::string indexPath =
        settings.WorkFolder + (settings.KestovaMode ? "GATEWAY.IND" : "GATEWAY.IDX");
    if (!FileExists(indexPath)) {
        out.result = env.maxMailSize;
        return out;
    }
    ScanDirectory(env, slot, parts, out, datPath, indexPath);
    return out;
}

LookupResult LookupRecipient(const AddressEnv& env, int slot, std::string_view localPart) {
    LookupResult out = LookupUser(env, slot, localPart);
    if (out.result != LookupNotFound) return out;
    const std::string catchAll = ReadGatewayKey(env.settings, "Alias", "*");
    // The catch-all value goes through the whole of LookupUser, including forms and aliases, once
    // only.
    if (!catchAll.empty()) out = LookupUser(env, slot, catchAll);
    return out;
}

int32_t SizeClassLimit(const UserRecord& record, bool kestovaMode, int32_t maxMailSize) {
    // ExtraNoSizeLimit overrides every size class.
    if (record.ExtraFlags & ExtraNoSizeLimit) return maxMailSize;
    if (!kestovaMode || (record.Flags & UserFullAccount)) {
        // All first-edition records and full second-edition accounts take their limit from the
        // class bits; any other masked value gives 3000000.
        switch (record.Flags & UserSizeClassMask) {
            case 0x0400:
                return 150000;
            case 0x0800:
                return 750000;
            case 0x0C00:
                return 7500000;
            case 0x1000:
                return 14000000;
            case 0x1800:
                return 40000;
            default:
                return 3000000;
        }
    }
    // Non-full second-edition accounts get 50000 when both bits of 0x0C00 are set and 25000
    // otherwise.
    return (record.Flags & 0x0C00) == 0x0C00 ? 50000 : 25000;
}

bool IsAccountExpired(const UserRecord& record, int currentYear, int currentMonth) {
    const unsigned w = record.AccountDate;
    // The year is 2001 plus bits 12-15 plus 16 times bits 5-7, and the month is bits 8-11. Dates
    // compare as year*16+month. For example, w=0x7300 gives 2008, month 3, and dateA 32131.
    const int yearA = 2001 + 16 * static_cast<int>((w >> 5) & 7) + static_cast<int>((w >> 12) & 15);
    const int dateA = yearA * 16 + static_cast<int>((w >> 8) & 15);

    int dateB = 0;
    const unsigned d = record.AccountDateShort;
    if (d != 0) {
        const int month = static_cast<int>(d & 15);
        // Bits 4-6 supply the low three bits of the year inside the current 8-year block, moved
        // back 8 years if that lies in the future. With the year 2008 and d=0x15, month 5 would
        // fall in 2009, so it becomes 2001.
        int year = (currentYear & ~7) | static_cast<int>((d >> 4) & 7);
        if (year > currentYear || (year == currentYear && month > currentMonth)) year -= 8;
        dateB = year * 16 + month;
    }

    // The threshold is three months before the current month: February 2008 gives November 2007,
    // that is 2007*16+11.
    const int threshold = currentMonth >= 4 ? currentYear * 16 + currentMonth - 3
                                            : (currentYear - 1) * 16 + currentMonth + 9;
    return std::max(dateA, dateB) < threshold;
}

bool IsServiceCode(const Settings& settings, std::string_view text) {
    // Any three-character text starting with "X", or any three digits, counts; listed codes must
    // match exactly, case included.
    if (text.size() == 3 && text[0] == 'X') return true;
    if (IsAllDigits(text, 3)) return true;
    return std::find(settings.ServiceCodes.begin(), settings.ServiceCodes.end(), text) !=
           settings.ServiceCodes.end();
}

bool IsAllDigits(std::string_view text, size_t length) {
    if (text.size() != length) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string TrimAtNul(std::string_view text) {
    return std::string(text.substr(0, text.find('\0')));
}

// This is a position-weighted byte sum modulo 256: "AB" gives 1*65+2*66=197, which is slot 197 at
// byte 1576 of the index.
int NameHash(std::string_view name) {
    unsigned sum = 0;
    for (size_t j = 0; j < name.size(); ++j)
        sum += static_cast<unsigned>(j + 1) * static_cast<unsigned char>(name[j]);
    return static_cast<int>(sum % 256);
}

}  // namespace velmora
