// The directory writer checked against the reader's layout: records and index slots byte by
// byte, packed dates, fields that would not read back, the description format and its errors,
// and the password key.
#include "address/user_directory_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "address/password_scrambling.h"
#include "address/user_directory.h"

namespace velmora {
namespace {

// Reads four bytes at `at` as a little-endian unsigned value, so bytes 02 00 00 00 give 2; each
// byte goes through unsigned char first so a byte of 0x80 or more is not sign-extended into the
// upper bits.
uint32_t Le32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
}

// Sets only the name and password, so every other field keeps the default a fresh DirectoryUser
// has.
DirectoryUser Named(std::string name, std::string password = "") {
    DirectoryUser user;
    user.name = std::move(name);
    user.password = std::move(password);
    return user;
}

TEST(UserDirectoryWriterTest, LaysOutRecordsAndIndexSlots) {
    DirectoryUser mary = Named("MARY", "pw");
    mary.flags = 0x0400;
    mary.extensions = {{7, 2}};
    DirectoryUser john = Named("JOHN", "secret");
    john.scramble = false;
    john.flags = 0x0800;
    john.route = "LOCAL";
    std::string error;
    std::optional<UserDirectoryFiles> files = BuildUserDirectory({mary, john}, 0xA5, &error);
    ASSERT_TRUE(files) << error;

    // An extension takes a whole record-sized slot straight after its owner's record, which pushes
    // JOHN to record 2.
    ASSERT_EQ(files->dat.size(), 3 * UserRecordSize);  // MARY, her extension, JOHN
    const UserRecord record = ParseUserRecord(files->dat.substr(2 * UserRecordSize));
    EXPECT_EQ(TrimAtNul(record.UserName), "JOHN");
    EXPECT_EQ(TrimAtNul(record.StoredPassword), "secret");
    EXPECT_EQ(record.Flags, 0x0800);
    EXPECT_EQ(TrimAtNul(record.Route), "LOCAL");
    // ExtCount is 0x80 with no extensions, and MARY's single extension makes hers 0x81 on the next
    // check.
    EXPECT_EQ(record.ExtCount, 0x80);
    const UserRecord first = ParseUserRecord(files->dat);
    EXPECT_EQ(first.ExtCount, 0x81);
    // MARY keeps the default scrambling, so her stored password only matches "pw" after
    // unscrambling with the same key, 0xA5.
    EXPECT_EQ(UnscramblePassword(TrimAtNul(first.StoredPassword), 0xA5), "pw");
    // In the extension record, byte 0 holds the type (7) and byte 61 holds its flags (2).
    EXPECT_EQ(files->dat[UserRecordSize], 7);
    EXPECT_EQ(files->dat[UserRecordSize + 61], 2);

    // JOHN's slot 248 is bytes 1984 to 1991; the lists follow byte 2048 in slot order.
    ASSERT_EQ(files->idx.size(), UserIndexHeaderSize + 2 * 2);
    // After the header, .idx spends 2 bytes on each user and .ind spends 4.
    ASSERT_EQ(files->ind.size(), UserIndexHeaderSize + 2 * 4);
    const size_t john248 = 1984;
    // The lists sit in slot order, so JOHN's list starts at offset 0 if his hash sorts first, or
    // else at 2, after MARY's single 2-byte entry.
    const bool johnFirst = NameHash("JOHN") < NameHash("MARY");
    EXPECT_EQ(Le32(files->idx, john248 + 4), 1u);
    EXPECT_EQ(Le32(files->idx, john248), johnFirst ? 0u : 2u);
    EXPECT_EQ(files->idx[UserIndexHeaderSize + Le32(files->idx, john248)], 2);  // record 2
    // The .ind entry holds the same record number as a full 32-bit value.
    EXPECT_EQ(Le32(files->ind, UserIndexHeaderSize + Le32(files->ind, john248)), 2u);
}

TEST(UserDirectoryWriterTest, PacksAccountDates) {
    EXPECT_EQ(PackAccountDate(2008, 2), 0x7200);
    EXPECT_EQ(PackAccountDate(2001, 1), 0x0100);
    EXPECT_EQ(PackAccountDate(2017, 12), 0x0C20);
    // The short form fits in one byte, with 2008-02 giving 0x02 and 2015-11 giving 0x7B.
    EXPECT_EQ(PackAccountDateShort(2008, 2), 0x02);
    EXPECT_EQ(PackAccountDateShort(2015, 11), 0x7B);
}

TEST(UserDirectoryWriterTest, RefusesFieldsThatDoNotReadBack) {
    struct Case {
        std::string label;
        DirectoryUser user;
    };
    // A plain password whose first byte is 128 or more would read back as a scrambled one, because
    // scrambled values start that high and lower first bytes are passed through as they are.
    DirectoryUser highFirstByte = Named("JOHN", "\xe9t\xe9");
    highFirstByte.scramble = false;
    DirectoryUser longRoute = Named("JOHN");
    longRoute.route = std::string(39, 'R');
    const std::vector<Case> cases = {
        {"no name", Named("")},
        {"long name", Named(std::string(17, 'A'))},
        {"long password", Named("JOHN", "123456789")},
        {"password with the key byte", Named("JOHN", "a\xa5")},
        {"high first byte", highFirstByte},
        {"long route", longRoute},
    };
    for (const Case& c : cases) {
        std::string error;
        // Each case builds a directory of one user, so its failure and its error text come from
        // that single field.
        EXPECT_FALSE(BuildUserDirectory({c.user}, 0xA5, &error)) << c.label;
        EXPECT_FALSE(error.empty()) << c.label;
    }
    // The longest values still accepted are a 16-character name, an 8-character password and a
    // 38-character route.
    std::string error;
    DirectoryUser fits = Named(std::string(16, 'A'), "12345678");
    fits.route = std::string(38, 'R');
    EXPECT_TRUE(BuildUserDirectory({fits}, 0xA5, &error)) << error;
}

TEST(UserDirectoryWriterTest, ParsesTheDescriptionFormat) {
    const std::string text =
        "# demo users\n"
        "john password=secret\r\n"
        "\n"
        "   OLD password=gone route=LOCAL   # left the company\n"
        "big password=boss size=14000000 plain\n"
        "free size=unlimited\n"
        "acc full noexpire size=750000 date=2008-02 shortdate=2008-03 ext=7:2 ext=3\n"
        "raw flags=0x0C00 extra=128 extcount=0x05\n";
    std::string error;
    std::optional<std::vector<DirectoryUser>> users = ParseUserDescription(text, &error);
    ASSERT_TRUE(users) << error;
    // Comment lines, blank lines, CRLF endings, padding and trailing # comments give no user,
    // which leaves six users from the eight lines.
    ASSERT_EQ(users->size(), 6u);
    // Names are uppercased.
    EXPECT_EQ((*users)[0].name, "JOHN");
    EXPECT_EQ((*users)[0].password, "secret");
    EXPECT_TRUE((*users)[0].scramble);
    EXPECT_EQ((*users)[1].route, "LOCAL");
    // size=14000000 sets flag 0x1000, and plain turns off scrambling.
    EXPECT_EQ((*users)[2].flags, 0x1000);
    EXPECT_FALSE((*users)[2].scramble);
    EXPECT_EQ((*users)[3].extraFlags, ExtraNoSizeLimit);
    const DirectoryUser& acc = (*users)[4];
    // size=750000 adds 0x0800 to the flags that full and noexpire set.
    EXPECT_EQ(acc.flags, UserFullAccount | UserNeverExpires | 0x0800);
    // date= packs the same way PackAccountDate does.
    EXPECT_EQ(acc.accountDate, 0x7200);
    EXPECT_EQ(acc.accountDateShort, 0x03);
    ASSERT_EQ(acc.extensions.size(), 2u);
    EXPECT_EQ(acc.extensions[0].type, 7);
    EXPECT_EQ(acc.extensions[0].flags, 2);
    // An ext with no :flags part is still accepted.
    EXPECT_EQ(acc.extensions[1].type, 3);
    EXPECT_EQ((*users)[5].flags, 0x0C00);
    EXPECT_EQ((*users)[5].extraFlags, 128);
    EXPECT_EQ((*users)[5].extCount, 0x05);
}

TEST(UserDirectoryWriterTest, DescriptionErrorsNameTheLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"JOHN\nJACK colour=red\n", "line 2: "},       {"JOHN size=12345\n", "line 1: "},
        {"JOHN date=2008-13\n", "line 1: "},           {"JOHN date=2000-01\n", "line 1: "},
        {"JOHN flags=0x10000\n", "line 1: "},          {"JOHN ext=7:x\n", "line 1: "},
        {"\n\nJOHN password=toolongpw\n", "line 3: "}, {"ABCDEFGHIJKLMNOPQ\n", "line 1: "},
    };
    for (const auto& [text, prefix] : cases) {
        std::string error;
        EXPECT_FALSE(ParseUserDescription(text, &error)) << text;
        // rfind with position 0 only matches at the start, so the error has to begin with the
        // 1-based line number, and blank lines are counted.
        EXPECT_EQ(error.rfind(prefix, 0), 0u) << text << " gave " << error;
    }
}

TEST(UserDirectoryWriterTest, PasswordKeySetting) {
    // Only 128 to 255 is kept, written in decimal or with a 0x/0X prefix and with spaces trimmed;
    // empty, out-of-range, signed or malformed text falls back to DefaultPasswordKey.
    const std::vector<std::pair<std::string, uint8_t>> cases = {
        {"", DefaultPasswordKey},
        {"200", 200},
        {"0xC3", 0xC3},
        {" 0XA7 ", 0xA7},
        {"128", 128},
        {"255", 255},
        {"127", DefaultPasswordKey},
        {"256", DefaultPasswordKey},
        {"abc", DefaultPasswordKey},
        {"0x", DefaultPasswordKey},
        {"-200", DefaultPasswordKey},
        {"20x0", DefaultPasswordKey},
    };
    for (const auto& [text, key] : cases) EXPECT_EQ(ParsePasswordKey(text), key) << text;
}

TEST(UserDirectoryWriterTest, ScramblingRoundTrip) {
    // Text whose first byte is below 128 is returned unchanged by unscrambling, while scrambled
    // text starts at 128 or higher and only the same key gets it back.
    EXPECT_EQ(UnscramblePassword("", 0xA5), "");
    EXPECT_EQ(UnscramblePassword("plain", 0xA5), "plain");
    const std::string stored = ScramblePassword("Secret1", 0xA5);
    EXPECT_GE(static_cast<unsigned char>(stored[0]), 128);
    EXPECT_EQ(UnscramblePassword(stored, 0xA5), "Secret1");
    EXPECT_NE(UnscramblePassword(stored, 0xC3), "Secret1");
}

}  // namespace
}  // namespace velmora
