// Recipient and user look-ups over directories built by the writer in a temporary folder: the
// hash slot and record scan, size classes and expiry, read errors, aliases, gateway forms, the
// second edition's names, MYMAIL and renamed accounts, and names that try to leave their folder.
#include "address/user_directory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "address/password_scrambling.h"
#include "address/user_directory_writer.h"
#include "base/text_util.h"
#include "support/temp_folder.h"

namespace velmora {
namespace {

// Builds small user directories with the writer, or writes raw index and record bytes, in a
// temporary folder, then checks LookupUser and LookupRecipient against them. A look-up hashes the
// upper-cased name to an index slot and scans that slot's record numbers in GATEWAY.DAT until a
// stored name matches exactly. It turns the record's flags, dates and extensions into a size limit
// or a status, along with the password. Files in the work folder, LIST.DIR and NPA.DIR add other
// routes to a result. Read errors are logged with index 7 and end as not found. kMax is the
// ceiling passed in.
constexpr int32_t kMax = 5242880;

class RecordingLog : public LogSink {
  public:
    // Each line is kept with its index, so tests can check both the message and that it carries
    // the look-up's index 7.
    void LogLine(int index, const std::string& text) override { lines.emplace_back(index, text); }
    void LogOutcome(int, const std::string&) override {}
    std::vector<std::pair<int, std::string>> lines;
};

DirectoryUser User(std::string name, uint16_t flags = 0, std::string password = "") {
    DirectoryUser user;
    user.name = std::move(name);
    user.flags = flags;
    user.password = std::move(password);
    return user;
}

class UserDirectoryTest : public ::testing::Test {
  protected:
    UserDirectoryTest() {
        settings.ProgramFolder = tmp.path();
        settings.WorkFolder = tmp.path() + "/";
        settings.ListFolder = tmp.path() + "/LIST.DIR/";
        settings.NpaFolder = tmp.path() + "/NPA.DIR/";
        settings.CurrentYear = 2008;
        settings.CurrentMonth = 5;
        std::filesystem::create_directories(settings.ListFolder);
        std::filesystem::create_directories(settings.NpaFolder);
    }

    // Lookup rebuilds its environment on every call, so switching edition takes effect for the
    // next look-up.
    void SecondEdition() {
        settings.KestovaMode = true;
        settings.ServiceCodes = SplitList("INMC,IMNC,TLX,TELEX,TXT,TEXT,DAT,DATA,DA8,DAN", ",", 10);
    }

    // Encodes the users with DefaultPasswordKey and writes the directory files into the work
    // folder, replacing earlier ones, so a test may call this more than once.
    void WriteUsers(const std::vector<DirectoryUser>& users) {
        std::string error;
        std::optional<UserDirectoryFiles> files =
            BuildUserDirectory(users, DefaultPasswordKey, &error);
        ASSERT_TRUE(files) << error;
        ASSERT_TRUE(WriteUserDirectory(settings.WorkFolder, *files, true, true, &error)) << error;
    }

    // An index whose only used slot is JOHN's, holding these record numbers.
    void WriteJohnSlot(const std::vector<uint32_t>& entries) {
        IndexSlots slots;
        // Only JOHN's slot is filled, so any other name finds an empty slot.
        slots[NameHash("JOHN")] = entries;
        // Both index files get the same slots, so the first edition, which reads IDX, and the
        // second, which reads IND, see the same list.
        tmp.write("GATEWAY.IDX", EncodeIndex(slots, false));
        tmp.write("GATEWAY.IND", EncodeIndex(slots, true));
    }

    std::string Record(const DirectoryUser& user) {
        std::string error;
        std::optional<std::string> bytes = EncodeUserRecord(user, DefaultPasswordKey, &error);
        EXPECT_TRUE(bytes) << error;
        // If encoding fails, a zero-filled record of the right size keeps later record numbers
        // aligned.
        return bytes.value_or(std::string(UserRecordSize, '\0'));
    }

    LookupResult Lookup(std::string_view name) {
        AddressEnv env{settings, log, kMax};
        return LookupUser(env, 7, name);
    }

    TempFolder tmp;
    Settings settings;
    RecordingLog log;
};

TEST(UserDirectoryHashTest, NameHashSumsPositionTimesCode) {
    // The hash is the sum of each byte times its 1-based position, modulo 256: 74 + 2*79 + 3*72 +
    // 4*78 = 760, and 760 - 512 = 248.
    EXPECT_EQ(NameHash("JOHN"), 248);
    EXPECT_EQ(NameHash(""), 0);
    EXPECT_EQ(NameHash("A"), 65);
    // Bytes count as unsigned, so 0xFF twice gives 255 + 510 before the modulo.
    EXPECT_EQ(NameHash("\xff\xff"), (255 + 2 * 255) % 256);
}

TEST_F(UserDirectoryTest, JohnIsFoundThroughSlot248AndTheScanStopsAtTheMatch) {
    // Record 2 is cut short: reading it would log a read error.
    tmp.write("GATEWAY.DAT", Record(User("MARY", 0x0400, "m")) +
                                 Record(User("JOHN", 0x0800, "secret")) + std::string(64, 'x'));
    // With the order 0, 1, 2, JOHN at record 1 matches before the cut-short record 2 is reached,
    // so nothing is logged and the 0x0800 limit of 750000 comes back.
    WriteJohnSlot({0, 1, 2});
    LookupResult result = Lookup("john");
    EXPECT_EQ(result.result, 750000);
    EXPECT_EQ(result.text, "secret");
    EXPECT_TRUE(log.lines.empty());

    // With record 2 read before JOHN, its read error ends the look-up as not found instead of
    // going on to record 1.
    WriteJohnSlot({0, 2, 1});
    result = Lookup("JOHN");
    EXPECT_EQ(result.result, LookupNotFound);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], std::make_pair(7, std::string("GATEWAY.DAT: Input past end of file")));
}

TEST_F(UserDirectoryTest, SlotEntryCountAndListStartAreRangeChecked) {
    tmp.write("GATEWAY.DAT", Record(User("JOHN", 0x0400)));
    // The 256 slots of 8 bytes each hold a 4-byte start followed by a 4-byte count, so JOHN's slot
    // begins at 248 * 8 = 1984.
    const size_t slotAt = static_cast<size_t>(NameHash("JOHN")) * 8;
    struct Case {
        int32_t count;
        int32_t start;
        int32_t result;
    };
    // A count from 1 to 999 and a start from 0 to 1998 pass the checks, and anything outside that
    // range is not found without a log line. Start 1998 with count 2 passes the checks, but its
    // second entry lies past the end of the file.
    const std::vector<Case> cases = {
        {1, 0, 150000},
        {999, 0, 150000},
        {0, 0, LookupNotFound},
        {1000, 0, LookupNotFound},
        {-1, 0, LookupNotFound},
        {1, -2, LookupNotFound},
        {1, 1998, 150000},
        {1, 1999, LookupNotFound},  // the file's last byte is 4047
        {2, 1998, LookupNotFound},  // runs past the end: a read error
    };
    for (const Case& c : cases) {
        // Zero bytes make every entry point at record 0, which holds JOHN, so the outcome depends
        // only on the slot values.
        std::string index(UserIndexHeaderSize + 2000, '\0');  // 1000 entries, all record 0
        std::memcpy(index.data() + slotAt, &c.start, 4);
        std::memcpy(index.data() + slotAt + 4, &c.count, 4);
        tmp.write("GATEWAY.IDX", index);
        log.lines.clear();
        EXPECT_EQ(Lookup("JOHN").result, c.result) << c.count << " at " << c.start;
        // A list that runs past the end of the file is a read error; the others are not.
        EXPECT_EQ(log.lines.size(), c.start == 1998 && c.count > 1 ? 1u : 0u);
    }
}

TEST_F(UserDirectoryTest, NamesCompareExactlyAgainstTheUpperCaseName) {
    // The query is upper-cased but the stored name is compared byte for byte, so a record stored
    // as john is never matched.
    WriteUsers({User("john", 0x0400)});  // indexed in JOHN's slot, stored in lower case
    EXPECT_EQ(Lookup("john").result, LookupNotFound);
    EXPECT_EQ(Lookup("JOHN").result, LookupNotFound);
    WriteUsers({User("JOHN", 0x0400)});
    EXPECT_EQ(Lookup("john").result, 150000);
}

TEST_F(UserDirectoryTest, NameLengthLimits) {
    WriteUsers({User("JOHN")});
    // A one-character name is refused; 17 characters pass the first edition and simply are not
    // found, but the second edition refuses them.
    EXPECT_EQ(Lookup("J").result, LookupRefused);
    EXPECT_EQ(Lookup(std::string(17, 'J')).result, LookupNotFound);
    SecondEdition();
    EXPECT_EQ(Lookup(std::string(17, 'J')).result, LookupRefused);
}

TEST_F(UserDirectoryTest, MissingDirectoryOrIndexAcceptsEveryName) {
    // With no GATEWAY.DAT, or with a data file but no index, every name is accepted at kMax.
    EXPECT_EQ(Lookup("ANYBODY").result, kMax);
    tmp.write("GATEWAY.DAT", Record(User("JOHN")));
    EXPECT_EQ(Lookup("ANYBODY").result, kMax);
    WriteJohnSlot({0});
    // Once an index exists, a name whose slot is empty is not found.
    EXPECT_EQ(Lookup("ANYBODY").result, LookupNotFound);
    std::filesystem::remove(tmp.file("GATEWAY.IND"));
    SecondEdition();  // reads GATEWAY.IND, not GATEWAY.IDX
    EXPECT_EQ(Lookup("ANYBODY").result, kMax);
}

TEST_F(UserDirectoryTest, RecordNumbersBeyondTheFileAreSkipped) {
    tmp.write("GATEWAY.DAT", Record(User("JOHN", 0x0400)));
    // Record numbers 5 and 1 lie past the one-record file and are skipped silently, and the scan
    // goes on to record 0.
    WriteJohnSlot({5, 1, 0});
    EXPECT_EQ(Lookup("JOHN").result, 150000);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(UserDirectoryTest, ReadErrorsAreLoggedAndTheRecipientIsNotFound) {
    WriteUsers({User("JOHN")});
    const std::string dat = tmp.read("GATEWAY.DAT");

    tmp.write("GATEWAY.DAT", dat.substr(0, 100));  // JOHN's record cut short
    EXPECT_EQ(Lookup("JOHN").result, LookupNotFound);

    std::filesystem::remove(tmp.file("GATEWAY.DAT"));
    std::filesystem::create_directories(tmp.file("GATEWAY.DAT"));  // exists, cannot be read
    EXPECT_EQ(Lookup("JOHN").result, LookupNotFound);

    std::filesystem::remove(tmp.file("GATEWAY.DAT"));
    tmp.write("GATEWAY.DAT", dat);
    tmp.write("GATEWAY.IDX", std::string(100, '\0'));  // no room for JOHN's slot
    EXPECT_EQ(Lookup("JOHN").result, LookupNotFound);

    // Each of the three failures logs exactly one line: a record cut short, a data path that is a
    // folder, and an index of 100 bytes, too short to reach JOHN's slot at 1984.
    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_EQ(log.lines[0].second, "GATEWAY.DAT: Input past end of file");
    EXPECT_EQ(log.lines[1].second, "GATEWAY.DAT: Is a directory");
    EXPECT_EQ(log.lines[2].second, "GATEWAY.DAT: Input past end of file");
    for (const auto& line : log.lines) EXPECT_EQ(line.first, 7);
}

TEST_F(UserDirectoryTest, SizeClassLimitByEditionAndFlags) {
    struct Case {
        bool kestova;
        uint16_t flags;
        uint8_t extra;
        int32_t limit;
    };
    // In the first edition, flags 0x0400, 0x0800, 0x0C00, 0x1000 and 0x1800 give 150000, 750000,
    // 7500000, 14000000 and 40000, and the other combinations here give 3000000; extra flag 0x80
    // gives kMax. The second edition with 0x0100 follows the first edition's table, while without
    // it 0x0C00 and 0x1C00 give 50000 and 0x0800 and 0 give 25000.
    const std::vector<Case> cases = {
        {false, 0x0400, 0, 150000},         {false, 0x0800, 0, 750000},
        {false, 0x0C00, 0, 7500000},        {false, 0x1000, 0, 14000000},
        {false, 0x1800, 0, 40000},          {false, 0x0000, 0, 3000000},
        {false, 0x1400, 0, 3000000},        {false, 0x1C00, 0, 3000000},
        {false, 0x1000, 0x80, kMax},        {false, 0x1800, 0x80, kMax},
        {true, 0x0100 | 0x0800, 0, 750000}, {true, 0x0100 | 0x1400, 0, 3000000},
        {true, 0x0C00, 0, 50000},           {true, 0x1C00, 0, 50000},
        {true, 0x0800, 0, 25000},           {true, 0x0000, 0, 25000},
        {true, 0x0000, 0x80, kMax},
    };
    for (const Case& c : cases) {
        UserRecord record;
        record.Flags = c.flags;
        record.ExtraFlags = c.extra;
        EXPECT_EQ(SizeClassLimit(record, c.kestova, kMax), c.limit)
            << std::hex << c.flags << " kestova=" << c.kestova;
    }
}

TEST_F(UserDirectoryTest, FirstEditionLocalRouteMakesTheUserInactive) {
    DirectoryUser local = User("JOHN", 0x0400, "pw");
    local.route = "local:somewhere";
    DirectoryUser elsewhere = User("JACK", 0x0400, "pw2");
    elsewhere.route = "VIA LOCAL";
    DirectoryUser unlimited = User("JILL", 0x1000, "pw3");
    unlimited.extraFlags = ExtraNoSizeLimit;
    WriteUsers({local, elsewhere, unlimited});

    // The route local:somewhere makes JOHN inactive yet still returns his password; JACK's route
    // VIA LOCAL keeps the 0x0400 limit, and JILL's no-size-limit flag gives kMax.
    LookupResult result = Lookup("JOHN");
    EXPECT_EQ(result.result, LookupInactive);
    EXPECT_EQ(result.text, "pw");  // handed back, but AUTH needs a result above 3
    EXPECT_EQ(Lookup("JACK").result, 150000);
    EXPECT_EQ(Lookup("JILL").result, kMax);
}

TEST_F(UserDirectoryTest, PasswordsAreUnscrambledWithTheConfiguredKey) {
    DirectoryUser plain = User("JACK", 0, "plainpw");
    plain.scramble = false;
    std::string error;
    std::optional<UserDirectoryFiles> files =
        BuildUserDirectory({User("JOHN", 0, "secret"), plain}, 0xC3, &error);
    ASSERT_TRUE(files) << error;
    ASSERT_TRUE(WriteUserDirectory(settings.WorkFolder, *files, true, false, &error));
    EXPECT_NE(Lookup("JOHN").text, "secret");  // the default key does not fit
    // The key is read from VELMORA.INI at each look-up, so writing the file now changes the next
    // result; JACK was stored unscrambled and reads back plainly.
    tmp.write("VELMORA.INI", "[COMMON]\r\nPasswordKey=0xC3\r\n");
    EXPECT_EQ(Lookup("JOHN").text, "secret");
    EXPECT_EQ(Lookup("JACK").text, "plainpw");
}

TEST(UserDirectoryExpiryTest, LaterDateWithinThreeMonthsIsValid) {
    struct Case {
        int year, month;    // current date
        uint16_t date;      // AccountDate
        uint8_t shortDate;  // AccountDateShort
        bool expired;
    };
    // A date up to three months before the current month is valid and four months back has
    // expired, also across a year end. When both the full and short dates are set, the later one
    // decides.
    const std::vector<Case> cases = {
        {2008, 5, PackAccountDate(2008, 2), 0, false},
        {2008, 5, PackAccountDate(2008, 1), 0, true},
        {2008, 5, 0x7200, 0, false},  // February 2008
        {2008, 5, 0, PackAccountDateShort(2008, 2), false},
        {2008, 5, 0, PackAccountDateShort(2008, 1), true},
        {2008, 5, PackAccountDate(2007, 1), PackAccountDateShort(2008, 3), false},
        {2008, 5, PackAccountDate(2008, 3), PackAccountDateShort(2007, 1), false},
        // A short date naming a later month of the current year means eight years back.
        {2008, 5, 0, PackAccountDateShort(2008, 7), true},
        {2008, 2, 0, PackAccountDateShort(2007, 11), false},  // the year before
        {2008, 2, 0, PackAccountDateShort(2007, 10), true},
        {2008, 2, PackAccountDate(2007, 11), 0, false},
        {2008, 2, PackAccountDate(2007, 10), 0, true},
        {2040, 6, PackAccountDate(2040, 3), 0, false},  // years beyond 2016 use bits 5 to 7
        {2040, 6, PackAccountDate(2040, 2), 0, true},
    };
    for (const Case& c : cases) {
        UserRecord record;
        record.AccountDate = c.date;
        record.AccountDateShort = c.shortDate;
        EXPECT_EQ(IsAccountExpired(record, c.year, c.month), c.expired)
            << c.year << "-" << c.month << " date=" << std::hex << c.date
            << " short=" << int(c.shortDate);
    }
}

TEST_F(UserDirectoryTest, SecondEditionAccountsExpireUnlessFlagged) {
    SecondEdition();
    DirectoryUser lapsed = User("JOHN", UserFullAccount | 0x0400, "pw");
    lapsed.accountDate = PackAccountDate(2008, 1);
    DirectoryUser paid = lapsed;
    paid.name = "JACK";
    paid.accountDate = PackAccountDate(2008, 2);
    DirectoryUser forever = lapsed;
    forever.name = "JILL";
    forever.flags |= UserNeverExpires;
    DirectoryUser basic = User("JEAN", 0x0C00, "pw");  // no full account: no password, no expiry
    WriteUsers({lapsed, paid, forever, basic});

    // The current month is 5: JOHN's month 1 has lapsed, and JACK's month 2 passes. JILL's
    // UserNeverExpires ignores the lapsed date. JEAN has no full account, so she has no expiry and
    // no password and takes 50000 from 0x0C00.
    EXPECT_EQ(Lookup("JOHN").result, LookupInactive);
    EXPECT_EQ(Lookup("JACK").result, 150000);
    EXPECT_EQ(Lookup("JACK").text, "pw");
    EXPECT_EQ(Lookup("JILL").result, 150000);
    EXPECT_EQ(Lookup("JEAN").result, 50000);
    EXPECT_EQ(Lookup("JEAN").text, "");
}

TEST_F(UserDirectoryTest, ExtensionRecordsCanLiftTheSizeLimit) {
    SecondEdition();
    const uint16_t full = UserFullAccount | 0x0400 | UserNeverExpires;
    struct Case {
        std::string label;
        std::vector<DirectoryExtension> extensions;
        std::optional<uint8_t> extCount;
        int32_t result;
    };
    // A type 7 extension whose value has the bit worth 2 set lifts the limit to kMax, so 2 and 6
    // lift it and 1 does not. The last type 7 read decides, and type 9 ends the series. An
    // explicit extCount limits reading: 0x05 reaches the second entry, 0x81 reads only the first,
    // and 0 reads none.
    const std::vector<Case> cases = {
        {"none", {}, std::nullopt, 150000},
        {"type 7 with 2", {{3, 0}, {7, 2}}, std::nullopt, kMax},
        {"type 7 with 6", {{7, 6}}, std::nullopt, kMax},
        {"type 7 without 2", {{7, 1}}, std::nullopt, 150000},
        {"last type 7 counts", {{7, 2}, {7, 0}}, std::nullopt, 150000},
        {"type 9 ends the series", {{9, 0}, {7, 2}}, std::nullopt, 150000},
        {"count as bit mask", {{1, 0}, {7, 2}}, uint8_t{0x05}, kMax},
        {"count one stops early", {{1, 0}, {7, 2}}, uint8_t{0x81}, 150000},
        {"count zero", {{7, 2}}, uint8_t{0x00}, 150000},
    };
    for (const Case& c : cases) {
        DirectoryUser user = User("JOHN", full);
        user.extensions = c.extensions;
        user.extCount = c.extCount;
        WriteUsers({user, User("JACK", full)});
        EXPECT_EQ(Lookup("JOHN").result, c.result) << c.label;
    }
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(UserDirectoryTest, ExtensionReadErrorKeepsTheLimitFoundSoFar) {
    SecondEdition();
    DirectoryUser user = User("JOHN", UserFullAccount | 0x0400 | UserNeverExpires);
    user.extensions = {{7, 2}};
    WriteUsers({user});
    // At 200 bytes JOHN's flags are still read but his extension is not, so the read error is
    // logged and the limit from the flags, 150000, stays.
    tmp.write("GATEWAY.DAT", tmp.read("GATEWAY.DAT").substr(0, 200));
    EXPECT_EQ(Lookup("JOHN").result, 150000);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second, "GATEWAY.DAT: Input past end of file");
}

TEST_F(UserDirectoryTest, BwlFileLiftsTheLimitOfAFullAccount) {
    SecondEdition();
    WriteUsers({User("JOHN", UserFullAccount | 0x0400 | UserNeverExpires), User("JACK", 0x0400)});
    // An empty JOHN.BWL is enough to lift a full account to kMax; JACK, without a full account,
    // keeps the second edition's 25000.
    tmp.write("LIST.DIR/JOHN.BWL", "");
    tmp.write("LIST.DIR/JACK.BWL", "");
    EXPECT_EQ(Lookup("JOHN").result, kMax);
    EXPECT_EQ(Lookup("JACK").result, 25000);
}

TEST_F(UserDirectoryTest, AliasChainIsFollowedAtMostTwice) {
    WriteUsers({User("JACK", 0x1800), User("JILL", 0x0400), User("JEAN", 0x0800)});
    tmp.write(
        "GATEWAY.INI",
        "[Alias]\r\nJOHN=JACK\r\nJACK=JILL\r\nJILL=JEAN\r\nSPAMMY=spam!\r\nNOPE=Reject\r\n"
        "OUT=user@example.com\r\nMANY=JACK,JILL\r\nPATH=C:\\MAIL\r\nLONG=ABCDEFGHIJKLMNOPQ\r\n");
    struct Case {
        std::string name;
        int32_t result;
    };
    // The alias chain is followed at most twice, so JOHN ends at JILL's 0x0400 limit. SPAMMY's
    // spam! and NOPE's Reject are refused. OUT, MANY and PATH lead outside the directory and get
    // kMax, and LONG's 17-character target is not found.
    const std::vector<Case> cases = {
        {"JOHN", 150000},  // JACK, then JILL; JILL's own alias is not read
        {"JACK", 750000},  // JILL, then JEAN
        {"JILL", 750000},         {"SPAMMY", LookupRefused},
        {"NOPE", LookupRefused},  {"OUT", kMax},
        {"MANY", kMax},           {"PATH", kMax},
        {"LONG", LookupNotFound},
    };
    for (const Case& c : cases) EXPECT_EQ(Lookup(c.name).result, c.result) << c.name;

    // An outside address never touches the directory, even an unreadable one.
    std::filesystem::remove(tmp.file("GATEWAY.DAT"));
    std::filesystem::create_directories(tmp.file("GATEWAY.DAT"));
    EXPECT_EQ(Lookup("OUT").result, kMax);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(UserDirectoryTest, CatchAllAliasServesNamesNotInTheDirectory) {
    WriteUsers({User("JOHN", 0x0400), User("POSTBOX", 0x0800)});
    AddressEnv env{settings, log, kMax};
    EXPECT_EQ(LookupRecipient(env, 1, "NOBODY").result, LookupNotFound);
    // The * alias serves only names missing from the directory: NOBODY takes POSTBOX's 750000,
    // JOHN keeps 150000, and the one-character X stays refused.
    tmp.write("GATEWAY.INI", "[Alias]\r\n*=postbox\r\n");
    EXPECT_EQ(LookupRecipient(env, 1, "NOBODY").result, 750000);
    EXPECT_EQ(LookupRecipient(env, 1, "JOHN").result, 150000);
    EXPECT_EQ(LookupRecipient(env, 1, "X").result, LookupRefused);  // refused, not unknown
}

TEST_F(UserDirectoryTest, GatewayFormsComeBeforeTheDirectory) {
    WriteUsers({User("JOHN")});
    tmp.write("LIST.DIR/NEWS.TXT", "");
    // A .list name is accepted only if LIST.DIR holds the matching .TXT; an all-digit .sms name is
    // accepted, while one with a dash is refused.
    EXPECT_EQ(Lookup("news.list").result, kMax);
    EXPECT_EQ(Lookup("other.list").result, LookupRefused);
    EXPECT_EQ(Lookup("0491234567890.sms").result, kMax);
    EXPECT_EQ(Lookup("049-123.sms").result, LookupRefused);
}

TEST_F(UserDirectoryTest, SecondEditionSuffixesAndSubAddresses) {
    SecondEdition();
    const uint16_t full = UserFullAccount | 0x0800 | UserNeverExpires;
    WriteUsers({User("JOHN", full, "pw"), User("ACC", full), User("BASIC", 0x0400)});
    // Each sub-address line follows a header line, and its letter and number decide the result:
    // BOB x,15 gets 48370, SUE with a capital X is inactive, and TOM x,5 keeps the account's
    // 750000.
    tmp.write("LIST.DIR/ACC.SUB", "SF\r\nBOB x,15\r\nSUE X,15\r\nTOM x,5\r\n");
    struct Case {
        std::string name;
        int32_t result;
        std::string text;
    };
    // The suffixes tlx, X12, 123 and DA8 are dropped and the name resolves to JOHN itself. A
    // two-character tail such as XY is read as the account, with JOHN as its sub-address head.
    const std::vector<Case> cases = {
        {"JOHN", 750000, "pw"},
        {"john.tlx", 750000, "pw"},
        {"JOHN.X12", 750000, "pw"},
        {"JOHN.123", 750000, "pw"},
        {"JOHN.DA8", 750000, "pw"},
        {"JOHN.XY", LookupNotFound, ""},  // XY.JOHN's account XY
        {"A.JOHN", LookupRefused, ""},
        {".JOHN", 750000, "pw"},  // an empty head is no sub-address
        {".A", LookupRefused, ""},
        {"BOB.ACC", 48370, ""},
        {"SUE.ACC", LookupInactive, ""},
        {"TOM.ACC", 750000, ""},
        {"NED.ACC", LookupNotFound, ""},
        {"BOB.BASIC", LookupNotFound, ""},
        {"BASIC", 25000, ""},
        {"NOSUB.JOHN", LookupNotFound, ""},  // JOHN has no subscription file: own limit...
    };
    // JOHN.SUB with only its header line lists no sub-addresses, so NOSUB.JOHN is not found while
    // the file exists.
    tmp.write("LIST.DIR/JOHN.SUB", "SF\r\n");
    for (const Case& c : cases) {
        LookupResult result = Lookup(c.name);
        EXPECT_EQ(result.result, c.result) << c.name;
        EXPECT_EQ(result.text, c.text) << c.name;
    }
    std::filesystem::remove(tmp.file("LIST.DIR/JOHN.SUB"));
    EXPECT_EQ(Lookup("NOSUB.JOHN").result, 750000);  // ...without it the account's own limit
}

TEST_F(UserDirectoryTest, NineDigitNamesBeginningWithFour) {
    SecondEdition();
    WriteUsers({User("512345678", 0x0400)});
    // Nine digits starting with 4 are accepted at 50000 without a record of their own; a letter
    // among them, a non-empty head or a tenth digit moves them off that path.
    EXPECT_EQ(Lookup("412345678").result, 50000);
    EXPECT_EQ(Lookup("41234567X").result, LookupRefused);
    EXPECT_EQ(Lookup("AB.412345678").result, LookupRefused);
    EXPECT_EQ(Lookup(".412345678").result, 50000);
    EXPECT_EQ(Lookup("4123456789").result, LookupNotFound);
    EXPECT_EQ(Lookup("512345678").result, 25000);
}

TEST_F(UserDirectoryTest, RenamedAccounts) {
    SecondEdition();
    WriteUsers({User("JOHN", 0x0400)});
    // The message uses the new name upper-cased; JACK's entry, which carries a trailing F, gives
    // kMax instead of a message.
    tmp.write("ORLEXA.INI", "[Renamed]\r\nJOHN=newname,x\r\nJACK=NEWJACK,x,F\r\n");
    LookupResult result = Lookup("john");
    EXPECT_EQ(result.result, LookupMessage);
    EXPECT_EQ(result.text, "550 Account renamed, use NEWNAME instead of JOHN");
    EXPECT_EQ(Lookup("JACK").result, kMax);
    settings.KestovaMode = false;  // the first edition has no renamed accounts
    EXPECT_EQ(Lookup("JOHN").result, 150000);
}

TEST_F(UserDirectoryTest, MyMailAccounts) {
    SecondEdition();
    WriteUsers({User("JOHN", 0x0400)});
    struct Case {
        std::string file;
        int32_t result;
        std::string text;
    };
    // Sizelimit is in kilobytes, so 500 gives 512000 and 2 gives 2048. A value of 1, 0, a negative
    // value, a missing key, or a size above kMax (6000 KB is 6144000 bytes) gives kMax. Without a
    // Password key the account is not found.
    const std::vector<Case> cases = {
        {"[Cfg]\r\nPassword=Pw1\r\nSizelimit=500\r\n", 512000, "Pw1"},
        {"[Cfg]\r\nPassword=Pw1\r\nSizelimit=2\r\n", 2048, "Pw1"},
        {"[Cfg]\r\nPassword=Pw1\r\nSizelimit=1\r\n", kMax, "Pw1"},
        {"[Cfg]\r\nPassword=Pw1\r\nSizelimit=20000\r\n", kMax, "Pw1"},
        {"[Cfg]\r\nPassword=Pw1\r\nSizelimit=6000\r\n", kMax, "Pw1"},  // above kMax
        {"[Cfg]\r\nPassword=Pw1\r\nSizelimit=0\r\n", kMax, "Pw1"},
        {"[Cfg]\r\nPassword=Pw1\r\nSizelimit=-5\r\n", kMax, "Pw1"},
        {"[Cfg]\r\nPassword=Pw1\r\n", kMax, "Pw1"},
        {"[Cfg]\r\nSizelimit=500\r\n", LookupNotFound, ""},
    };
    for (const Case& c : cases) {
        tmp.write("NPA.DIR/JOHN.TXT", c.file);
        LookupResult result = Lookup("john.mymail");
        EXPECT_EQ(result.result, c.result) << c.file;
        EXPECT_EQ(result.text, c.text) << c.file;
    }
    // JACK has no NPA.DIR file, so JACK.MYMAIL is not found.
    EXPECT_EQ(Lookup("JACK.MYMAIL").result, LookupNotFound);
}

// Settings values arrive cut to the reads' lengths: [Renamed] 63, MYMAIL keys 255, [Alias] 127.
TEST_F(UserDirectoryTest, SettingsValuesAreCutToTheirReadLengths) {
    WriteUsers({User("JOHN", 0x0400)});
    const std::string renamed = "550 Account renamed, use NEW instead of JOHN";
    const std::string mymail = "[Cfg]\r\nPassword=pw\r\nSizelimit=";
    struct Case {
        bool kestova;
        std::string file;
        std::string content;
        std::string name;
        int32_t result;
        std::string text;
    };
    // NEW,x, plus 56 y and F makes 63 characters, so the F survives and JOHN gets kMax; with 57 y
    // the F is cut and the rename message returns. For MYMAIL, 252 zeros plus 500 fill 255
    // characters, while 253 zeros lose the final 0 and leave 50 KB, which is 51200. For the alias,
    // 126 x plus @ fits in 127 characters, but 127 x loses the @.
    const std::vector<Case> cases = {
        {true, "ORLEXA.INI", "[Renamed]\r\nJOHN=NEW,x," + std::string(56, 'y') + "F", "JOHN", kMax,
         ""},
        {true, "ORLEXA.INI", "[Renamed]\r\nJOHN=NEW,x," + std::string(57, 'y') + "F", "JOHN",
         LookupMessage, renamed},
        {true, "NPA.DIR/JOHN.TXT", "[Cfg]\r\nPassword=" + std::string(300, 'p'), "JOHN.MYMAIL",
         kMax, std::string(255, 'p')},
        {true, "NPA.DIR/JOHN.TXT", mymail + std::string(252, '0') + "500", "JOHN.MYMAIL", 512000,
         "pw"},
        {true, "NPA.DIR/JOHN.TXT", mymail + std::string(253, '0') + "500", "JOHN.MYMAIL", 51200,
         "pw"},
        {false, "GATEWAY.INI", "[Alias]\r\nJOHN=" + std::string(126, 'x') + "@", "JOHN", kMax, ""},
        {false, "GATEWAY.INI", "[Alias]\r\nJOHN=" + std::string(127, 'x') + "@", "JOHN",
         LookupNotFound, ""},
    };
    for (const Case& c : cases) {
        // Each case starts with none of the three settings files, so one case's file cannot answer
        // another case's look-up.
        for (const char* file : {"ORLEXA.INI", "NPA.DIR/JOHN.TXT", "GATEWAY.INI"})
            std::filesystem::remove(tmp.file(file));
        tmp.write(c.file, c.content + "\r\n");
        if (c.kestova) SecondEdition();
        // KestovaMode is set from the case each round; a first-edition case that follows
        // second-edition ones still runs with the service codes left set.
        settings.KestovaMode = c.kestova;
        const LookupResult result = Lookup(c.name);
        EXPECT_EQ(result.result, c.result) << c.content;
        EXPECT_EQ(result.text, c.text) << c.content;
    }
}

// Names from the network never reach a file outside the folder meant for them.
TEST_F(UserDirectoryTest, NamesWithPathCharactersAreNamesThatDoNotExist) {
    SecondEdition();
    WriteUsers({User("JOHN", 0x0400)});
    const std::string account = "[Cfg]\r\nPassword=stolen\r\n";
    tmp.write("NPA.DIR/SUB/JOHN.TXT", account);
    tmp.write("NPA.DIR/SUB\\JOHN.TXT", account);
    tmp.write("LIST.DIR/SUB/NEWS.TXT", "");
    // A slash, a backslash and an embedded zero byte each try to reach NPA.DIR/SUB; all must end
    // as not found with no password returned.
    const std::vector<std::string> names = {"SUB/JOHN.MYMAIL", "SUB\\JOHN.MYMAIL",
                                            std::string("SUB\0JOHN.MYMAIL", 15)};
    for (const std::string& name : names) {
        LookupResult result = Lookup(name);
        EXPECT_EQ(result.result, LookupNotFound) << name;
        EXPECT_EQ(result.text, "") << name;
    }
    settings.KestovaMode = false;
    // In the first edition, a .list name containing a slash is refused even though
    // LIST.DIR/SUB/NEWS.TXT exists.
    EXPECT_EQ(Lookup("SUB/NEWS.LIST").result, LookupRefused);
}

}  // namespace
}  // namespace velmora
