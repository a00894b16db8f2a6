// Records and index entries laid out byte by byte, little-endian, as user_directory.cpp reads
// them; a value that does not fit its field is an error that names the field, never cut.
#include "address/user_directory_writer.h"

#include "address/password_scrambling.h"
#include "address/user_directory.h"
#include "base/durable_file.h"
#include "base/text_util.h"

namespace velmora {

namespace {

// Writes v low byte first, so 0x1234 placed at `at` becomes 0x34 and then 0x12. The buffer must
// already reach at + 1.
void PutLe16(std::string& b, size_t at, uint16_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
}

// Uses the same order for 32 bits: byte i holds bits 8i to 8i+7, so 0x01020304 is written as 04 03
// 02 01.
void PutLe32(std::string& b, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool PutText(std::string& b, size_t at, size_t size, std::string_view text, std::string_view field,
             std::string* error) {
    // The buffer starts all NUL, so a shorter text ends up NUL-padded, and one of exactly `size`
    // bytes fills the field with no terminator. An embedded NUL is refused because TrimAtNul-style
    // reading would cut the text there.
    if (text.size() > size || text.find('\0') != std::string_view::npos) {
        *error = std::string(field) + " \"" + std::string(text) + "\" does not fit " +
                 std::to_string(size) + " bytes";
        return false;
    }
    // Replacing text.size() bytes with text.size() bytes overwrites in place, so the record keeps
    // its length.
    b.replace(at, text.size(), text);
    return true;
}

// A number in decimal or, with "0x", hexadecimal; nothing when the text is not one or exceeds
// `max`.
std::optional<uint32_t> ParseNumber(std::string_view text, uint32_t max) {
    uint32_t base = 10;
    // The prefix needs at least one digit after it. "0x" alone stays decimal and then fails on the
    // "x".
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // The value is at most max before each step and max fits 32 bits, so the 64-bit product
        // cannot overflow. The check after each digit fails as soon as the value passes max: "256"
        // with max 255 fails on its last digit.
        value = value * base + digit;
        if (value > max) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

// "YYYY-MM" within the years an AccountDate can hold.
bool ParseYearMonth(std::string_view text, int* year, int* month) {
    if (text.size() != 7 || text[4] != '-') return false;
    const std::optional<uint32_t> y = ParseNumber(text.substr(0, 4), 9999);
    const std::optional<uint32_t> m = ParseNumber(text.substr(5, 2), 99);
    // 2001 to 2128 is the span PackAccountDate can hold, an offset of 0 to 127 years from 2001.
    if (!y || !m || *y < 2001 || *y > 2128 || *m < 1 || *m > 12) return false;
    *year = static_cast<int>(*y);
    *month = static_cast<int>(*m);
    return true;
}

// size=: a size class, or unlimited.
bool ApplySize(DirectoryUser& user, std::string_view value, std::string* why) {
    if (value == "unlimited") {
        // Only the extra-flags bit is set here. Size-class bits already in flags are left as they
        // are.
        user.extraFlags |= ExtraNoSizeLimit;
        return true;
    }
    const std::optional<uint32_t> limit = ParseNumber(value, 0x7FFFFFFF);
    const std::optional<uint16_t> bits =
        limit ? SizeClassFlags(static_cast<int32_t>(*limit)) : std::nullopt;
    if (!bits) {
        *why =
            "size must be unlimited or one of 40000, 150000, 750000, 3000000, "
            "7500000, 14000000";
        return false;
    }
    // The class bits are cleared first, so a later size= replaces an earlier one. 3000000 maps to
    // no bits, so size=3000000 only clears them.
    user.flags = static_cast<uint16_t>((user.flags & ~UserSizeClassMask) | *bits);
    return true;
}

// flags=, extra= and extcount=: raw numbers for the record's bytes.
bool ApplyNumber(DirectoryUser& user, std::string_view key, std::string_view value,
                 std::string* why) {
    const uint32_t max = key == "flags" ? 0xFFFF : 0xFF;
    const std::optional<uint32_t> number = ParseNumber(value, max);
    if (!number) {
        *why = std::string(key) + " must be a number up to " + std::to_string(max);
        return false;
    }
    if (key == "flags") {
        // flags= and extra= are ORed in, so they add to bits from full, noexpire or size in any
        // order, and flags=0 clears nothing. extcount= replaces the count instead.
        user.flags |= static_cast<uint16_t>(*number);
    } else if (key == "extra") {
        user.extraFlags |= static_cast<uint8_t>(*number);
    } else {
        user.extCount = static_cast<uint8_t>(*number);
    }
    return true;
}

bool ApplyField(DirectoryUser& user, std::string_view field, std::string* why) {
    // Splits at the first "=", so a value may itself contain "=". A word without "=" is a bare
    // switch. "full=" has an empty value but still counts as keyed, and is rejected as unknown.
    const size_t eq = field.find('=');
    const std::string_view key = field.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1);
    const bool hasValue = eq != std::string_view::npos;

    if (!hasValue) {
        if (key == "plain") {
            user.scramble = false;
        } else if (key == "full") {
            user.flags |= UserFullAccount;
        } else if (key == "noexpire") {
            user.flags |= UserNeverExpires;
        } else {
            *why = "unknown field \"" + std::string(field) + "\"";
            return false;
        }
        return true;
    }
    if (key == "password") {
        // A repeated key overwrites the earlier value. An empty value (password=) is accepted and
        // stores no password.
        user.password = std::string(value);
    } else if (key == "route") {
        user.route = std::string(value);
    } else if (key == "size") {
        return ApplySize(user, value, why);
    } else if (key == "date" || key == "shortdate") {
        int year, month;
        if (!ParseYearMonth(value, &year, &month)) {
            *why = std::string(key) + " must be YYYY-MM between 2001-01 and 2128-12";
            return false;
        }
        if (key == "date") {
            user.accountDate = PackAccountDate(year, month);
        } else {
            user.accountDateShort = PackAccountDateShort(year, month);
        }
    } else if (key == "flags" || key == "extra" || key == "extcount") {
        return ApplyNumber(user, key, value, why);
    } else if (key == "ext") {
        const size_t colon = value.find(':');
        // With no colon the whole value is the type, and flags default to 0. For example,
        // "7:0x0002" gives type 7 with flags 2.
        const std::optional<uint32_t> type = ParseNumber(value.substr(0, colon), 0xFF);
        const std::optional<uint32_t> flags = colon == std::string_view::npos
                                                  ? std::optional<uint32_t>(0)
                                                  : ParseNumber(value.substr(colon + 1), 0xFFFF);
        if (!type || !flags) {
            *why = "ext must be TYPE or TYPE:FLAGS";
            return false;
        }
        user.extensions.push_back({static_cast<uint8_t>(*type), static_cast<uint16_t>(*flags)});
    } else {
        *why = "unknown field \"" + std::string(key) + "\"";
        return false;
    }
    return true;
}

}  // namespace

uint16_t PackAccountDate(int year, int month) {
    // Bits 12-15 hold the offset from 2001 modulo 16, bits 8-11 the month, and bits 5-7 the offset
    // divided by 16. For 2024-03 the offset is 23, giving 7<<12, 3<<8 and 1<<5, which is 0x7320.
    const int offset = year - 2001;
    return static_cast<uint16_t>(((offset % 16) << 12) | ((month & 15) << 8) |
                                 (((offset / 16) & 7) << 5));
}

uint8_t PackAccountDateShort(int year, int month) {
    // Puts the year modulo 8 in bits 4-6 and the month in the low four bits, so 2025-03 gives
    // 0x13.
    return static_cast<uint8_t>(((year % 8) << 4) | (month & 15));
}

// Only these six limits have a class. Any other value, 0 included, gives nothing.
std::optional<uint16_t> SizeClassFlags(int32_t limit) {
    switch (limit) {
        case 150000:
            return 0x0400;
        case 750000:
            return 0x0800;
        case 7500000:
            return 0x0C00;
        case 14000000:
            return 0x1000;
        case 40000:
            return 0x1800;
        case 3000000:
            return 0x0000;
        default:
            return std::nullopt;
    }
}

std::optional<std::string> EncodeUserRecord(const DirectoryUser& user, uint8_t key,
                                            std::string* error) {
    // The record starts all NUL, so every byte not written below stays zero: offsets 0-31, 59-83
    // and 124-125.
    std::string b(UserRecordSize, '\0');
    if (user.name.empty()) {
        *error = "a user needs a name";
        return std::nullopt;
    }
    // The name is written as given at offsets 32-47 and is not upper-cased here.
    if (!PutText(b, 32, UserNameSize, user.name, "name", error)) return std::nullopt;

    std::string stored = user.password;
    if (!stored.empty()) {
        // A stored password whose first byte is 128 or more is read as a scrambled one, so only
        // passwords beginning below 128 survive the round trip, and a scrambled byte must not
        // become NUL.
        if (static_cast<unsigned char>(stored.front()) >= 128) {
            *error = "the password of " + user.name + " must not begin with a byte of 128 or more";
            return std::nullopt;
        }
        if (user.scramble) {
            if (stored.find(static_cast<char>(key)) != std::string::npos) {
                *error = "the password of " + user.name + " holds the scrambling key's byte";
                return std::nullopt;
            }
            stored = ScramblePassword(stored, key);
        }
    }
    // The length check applies to the stored form, that is, after scrambling.
    if (!PutText(b, 48, StoredPasswordSize, stored, "password of " + user.name, error))
        return std::nullopt;
    PutLe16(b, 56, user.flags);
    b[58] = static_cast<char>(user.extraFlags);
    PutLe16(b, 84, user.accountDate);
    if (!PutText(b, 86, RouteSize, user.route, "route of " + user.name, error)) return std::nullopt;
    if (user.extensions.size() > 31) {
        *error = user.name + " has more than 31 extension records";
        return std::nullopt;
    }
    // The default byte is 0x80 plus the count, so two extensions give 0x82. An explicit extCount
    // is written as given, without being checked against the list.
    b[126] = static_cast<char>(
        user.extCount.value_or(static_cast<uint8_t>(0x80 | user.extensions.size())));
    b[127] = static_cast<char>(user.accountDateShort);
    return b;
}

std::string EncodeExtensionRecord(const DirectoryExtension& extension) {
    std::string b(UserRecordSize, '\0');
    b[0] = static_cast<char>(extension.type);
    // Every other type is just the type byte followed by NULs.
    if (extension.type == 7) PutLe16(b, 61, extension.flags);
    return b;
}

std::string EncodeIndex(const IndexSlots& slots, bool wide) {
    // Each slot takes 8 bytes: a 32-bit byte offset into the entry lists that follow the header,
    // then a 32-bit entry count. Empty slots stay all zero.
    std::string header(UserIndexHeaderSize, '\0');
    std::string lists;
    for (size_t h = 0; h < slots.size(); ++h) {
        if (slots[h].empty()) continue;
        // The offset counts bytes of the list area, so it depends on the entry width. If slot 3
        // holds two records and slot 9 comes next, slot 9's offset is 4 in GATEWAY.IDX and 8 in
        // GATEWAY.IND.
        PutLe32(header, h * 8, static_cast<uint32_t>(lists.size()));
        PutLe32(header, h * 8 + 4, static_cast<uint32_t>(slots[h].size()));
        for (uint32_t r : slots[h]) {
            std::string entry(wide ? 4 : 2, '\0');
            if (wide) {
                PutLe32(entry, 0, r);
            } else {
                PutLe16(entry, 0, static_cast<uint16_t>(r));
            }
            lists += entry;
        }
    }
    return header + lists;
}

std::optional<UserDirectoryFiles> BuildUserDirectory(const std::vector<DirectoryUser>& users,
                                                     uint8_t key, std::string* error) {
    UserDirectoryFiles files;
    // Numbers every 128-byte record of GATEWAY.DAT, extension records included. A first user with
    // two extensions is record 0, and the next user is record 3. Only user records go into the
    // index.
    uint32_t record = 0;
    for (const DirectoryUser& user : users) {
        std::optional<std::string> bytes = EncodeUserRecord(user, key, error);
        if (!bytes) return std::nullopt;
        // Only a user's own record number is checked. That number must fit the 16-bit entries of
        // GATEWAY.IDX.
        if (record > 0xFFFF) {
            *error = "more users than GATEWAY.IDX can number";
            return std::nullopt;
        }
        // The slot is hashed from the upper-case name, although the record stores the name as
        // given. Duplicate names are not detected: each gets its own record and index entry.
        std::vector<uint32_t>& slot = files.slots[NameHash(ToUpperAnsi(user.name))];
        // On any error *error is set and no partial files are returned.
        if (slot.size() == 999) {
            *error = "more than 999 names share the index slot of " + user.name;
            return std::nullopt;
        }
        slot.push_back(record);
        files.dat += *bytes;
        ++record;
        for (const DirectoryExtension& extension : user.extensions) {
            files.dat += EncodeExtensionRecord(extension);
            ++record;
        }
    }
    // Both index widths are built from the same slots. WriteUserDirectory picks which ones reach
    // disk.
    files.idx = EncodeIndex(files.slots, false);
    files.ind = EncodeIndex(files.slots, true);
    return files;
}

bool WriteUserDirectory(const std::string& folder, const UserDirectoryFiles& files, bool withIdx,
                        bool withInd, std::string* error) {
    struct Target {
        bool wanted;
        const char* name;
        const std::string& bytes;
    };
    // GATEWAY.DAT is always written first, and the chosen index files follow in this order.
    const Target targets[] = {{true, "GATEWAY.DAT", files.dat},
                              {withIdx, "GATEWAY.IDX", files.idx},
                              {withInd, "GATEWAY.IND", files.ind}};
    for (const Target& t : targets) {
        if (!t.wanted) continue;
        // Stops at the first failure, and files already replaced stay replaced. Joining folder and
        // name this way relies on folder ending with "/".
        if (!WriteFileAtomically(folder + t.name, t.bytes)) {
            *error = "cannot write " + folder + t.name;
            return false;
        }
    }
    return true;
}

std::optional<std::vector<DirectoryUser>> ParseUserDescription(std::string_view text,
                                                               std::string* error) {
    std::vector<DirectoryUser> users;
    size_t lineNumber = 0;
    size_t start = 0;
    // A last line without "\n" runs to the end of the text. After a trailing "\n", start passes
    // the size and the loop ends.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // The line is counted before blank or comment-only lines are skipped, so error numbers
        // match the text's lines.
        ++lineNumber;
        if (const size_t hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);

        std::vector<std::string_view> words;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
            const size_t from = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
            if (i > from) words.push_back(line.substr(from, i - from));
        }
        if (words.empty()) continue;

        DirectoryUser user;
        // The first word is the name, upper-cased. Fields apply left to right, so a later one can
        // override an earlier one.
        user.name = ToUpperAnsi(words[0]);
        for (size_t w = 1; w < words.size(); ++w) {
            std::string why;
            if (!ApplyField(user, words[w], &why)) {
                *error = "line " + std::to_string(lineNumber) + ": " + why;
                return std::nullopt;
            }
        }
        // The key's own check waits for BuildUserDirectory, which knows the key.
        DirectoryUser unscrambled = user;
        unscrambled.scramble = false;
        std::string why;
        if (!EncodeUserRecord(unscrambled, 0, &why)) {
            *error = "line " + std::to_string(lineNumber) + ": " + why;
            return std::nullopt;
        }
        users.push_back(std::move(user));
    }
    return users;
}

}  // namespace velmora
