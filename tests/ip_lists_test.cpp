// Address entries, the Trusted list, the special IP file and the address text conversion.
#include "protect/ip_lists.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/ipv4.h"
#include "base/ipv4_parse.h"
#include "support/temp_folder.h"

namespace velmora {
namespace {

uint32_t Ip(const char* text) {
    const std::optional<uint32_t> address = ParseInetAddr(text);
    EXPECT_TRUE(address) << "bad address in test: " << text;
    return address.value_or(0);
}

// ---------------------------------------------------------------------------------------------
// Address text conversion

TEST(InetAddrTest, ClassicFormsInHostOrder) {
    const std::vector<std::pair<std::string, uint32_t>> cases = {
        {"1.2.3.4", 0x01020304},
        {"212.10.100.255", 0xD40A64FF},
        {"0.0.0.0", 0},
        {"255.255.255.255", 0xFFFFFFFF},
        {"10.1", 0x0A000001},    // last part fills the remaining 24 bits
        {"10.1.2", 0x0A010002},  // last part fills the remaining 16 bits
        {"127.65535", 0x7F00FFFF},
        {"167772161", 0x0A000001},   // one part: the whole address
        {"0x0A000001", 0x0A000001},  // hexadecimal
        {"0X7f.1", 0x7F000001},
        {"010.0.0.1", 0x08000001},  // a leading zero means octal
        {"1.2.3.4 trailing words", 0x01020304},
        {"1.2.3.4\tcomment", 0x01020304},
        {"1.2.3.4\n", 0x01020304},
        // Not addresses.
        {"", 0xFFFFFFFF},
        {"abc", 0xFFFFFFFF},
        {" 1.2.3.4", 0xFFFFFFFF},
        {"1.2.3.4x", 0xFFFFFFFF},
        {"1.2.3.4/24", 0xFFFFFFFF},
        {"1.2.3.256", 0xFFFFFFFF},
        {"256.1.1.1", 0xFFFFFFFF},
        {"10.16777216", 0xFFFFFFFF},
        {"4294967296", 0xFFFFFFFF},
        {"1.2.3.4.5", 0xFFFFFFFF},
        {"1..2.3", 0xFFFFFFFF},
        {"08.1.1.1", 0xFFFFFFFF},  // 8 is no octal digit
        {"-1", 0xFFFFFFFF},
        {"1.2.3.4444", 0xFFFFFFFF},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(InetAddr(text), expected) << "\"" << text << "\"";
}

TEST(InetAddrTest, FailureIsKeptApartFromAllOnes) {
    EXPECT_EQ(ParseInetAddr("255.255.255.255"), 0xFFFFFFFFu);
    EXPECT_EQ(ParseInetAddr("0xFFFFFFFF"), 0xFFFFFFFFu);
    EXPECT_EQ(ParseInetAddr("10.1"), 0x0A000001u);
    EXPECT_EQ(ParseInetAddr(""), std::nullopt);
    EXPECT_EQ(ParseInetAddr("1.2.3.4x"), std::nullopt);
}

TEST(InetAddrTest, NulEndsTheText) {
    EXPECT_EQ(InetAddr(std::string("1.2.3.4\0garbage", 15)), 0x01020304u);
    EXPECT_EQ(InetAddr(std::string(1, '\0') + "1.2.3.4"), 0xFFFFFFFFu);
}

TEST(InetAddrTest, DottedQuadWritesHostOrder) {
    EXPECT_EQ(DottedQuad(0x01020304), "1.2.3.4");
    EXPECT_EQ(DottedQuad(0), "0.0.0.0");
    EXPECT_EQ(DottedQuad(0xFFFFFFFF), "255.255.255.255");
    EXPECT_EQ(DottedQuad(0xC0A8010A), "192.168.1.10");
    EXPECT_EQ(InetAddr(DottedQuad(0xD40A64FF)), 0xD40A64FFu);
}

// ---------------------------------------------------------------------------------------------
// Entries

TEST(PrefixMaskTest, HighBitsForOneToThirtyOne) {
    const std::vector<std::pair<int, uint32_t>> cases = {
        {1, 0x80000000},          {8, 0xFF000000},
        {12, 0xFFF00000},         {24, 0xFFFFFF00},
        {31, 0xFFFFFFFE},         {0, 0xFFFFFFFF},
        {32, 0xFFFFFFFF},         {33, 0xFFFFFFFF},
        {-1, 0xFFFFFFFF},         {-2147483647 - 1, 0xFFFFFFFF},
        {2147483647, 0xFFFFFFFF},
    };
    for (const auto& [n, mask] : cases) EXPECT_EQ(PrefixMask(n), mask) << n;
}

struct EntryCase {
    std::string entry;
    std::string address;
    bool matches;
};

TEST(MatchIpEntryTest, SingleRangeAndPrefix) {
    const std::vector<EntryCase> cases = {
        {"192.168.1.7", "192.168.1.7", true},
        {"192.168.1.7", "192.168.1.8", false},
        {"10.1", "10.0.0.1", true},  // short forms convert as the platform does
        // Ranges include both ends and compare unsigned.
        {"10.1.0.0-10.1.255.255", "10.1.0.0", true},
        {"10.1.0.0-10.1.255.255", "10.1.255.255", true},
        {"10.1.0.0-10.1.255.255", "10.2.0.0", false},
        {"10.1.0.0-10.1.255.255", "10.0.255.255", false},
        {"100.0.0.0-200.0.0.0", "150.1.1.1", true},
        {"100.0.0.0-200.0.0.0", "200.0.0.1", false},
        {"10.0.0.9-10.0.0.1", "10.0.0.5", false},  // reversed range holds nothing
        // Prefixes.
        {"172.16.0.0/12", "172.31.255.255", true},
        {"172.16.0.0/12", "172.32.0.0", false},
        {"172.16.99.99/12", "172.20.0.1", true},  // host bits of the base do not count
        {"1.2.3.4/0", "1.2.3.4", true},
        {"1.2.3.4/0", "1.2.3.5", false},
        {"1.2.3.4/40", "1.2.3.4", true},
        {"1.2.3.4/40", "1.2.3.5", false},
        {"1.2.3.4/1", "127.255.255.255", true},
        {"1.2.3.4/1", "128.0.0.0", false},
        {"1.2.3.4/", "1.2.3.4", true},  // no number: 0, the whole address
        {"1.2.3.4/", "1.2.3.5", false},
        {"10.0.0.0/ 8", "10.9.9.9", true},
        {"10.0.0.0/8abc", "10.9.9.9", true},
        {"10.0.0.0/6.5", "8.0.0.1", true},     // 6.5 rounds to 6 (even), not 7
        {"10.0.0.0/7.5", "11.0.0.1", false},   // 7.5 rounds to 8 (even), not 7
        {"10.0.0.0/8.5", "10.255.0.1", true},  // 8.5 rounds to 8 (even)
        {"10.0.0.0/8.6", "10.255.0.1", false},
        {"10.0.0.0/-8", "10.0.0.1", false},
        {"10.0.0.0/-8", "10.0.0.0", true},
        // A sign or a fraction without leading digits is no number: 0, the whole address.
        {"10.0.0.0/+8", "10.9.9.9", false},
        {"10.0.0.0/+8", "10.0.0.0", true},
        {"10.0.0.0/.6", "100.0.0.1", false},
        {"10.0.0.0/99999999999", "10.0.0.1", false},
        // A "/" before the first "-" makes a prefix, whose number then stops at the "-".
        {"10.0.0.0/8-10.0.0.5", "10.200.0.1", true},
        {"10.0.0.0/8-10.0.0.5", "11.0.0.1", false},
        // A "-" before the "/" makes a range whose upper end does not convert.
        {"10.0.0.1-10.0.0.9/24", "10.0.0.5", false},
        // Entries that do not convert match nothing, not even 255.255.255.255.
        {"", "255.255.255.255", false},
        {"garbage", "255.255.255.255", false},
        {"10.0.0.0-", "200.1.1.1", false},
        {"-10.0.0.0", "255.255.255.255", false},
        {"x/8", "255.1.1.1", false},
        {"255.255.255.255", "255.255.255.255", true},
        {"1.2.3.4.5", "1.2.3.4", false},
    };
    for (const EntryCase& c : cases) {
        EXPECT_EQ(MatchIpEntry(Ip(c.address.c_str()), c.entry), c.matches)
            << "entry \"" << c.entry << "\" address " << c.address;
    }
}

// ---------------------------------------------------------------------------------------------
// Trusted list

struct TrustedCase {
    std::string trusted;
    std::string address;
    int result;
};

TEST(TrustedLookupTest, FirstMatchingEntryDecides) {
    const std::string thirtyEntries = [] {
        std::string text;
        for (int i = 1; i <= 30; ++i) text += "10.0.0." + std::to_string(i) + " ";
        return text;
    }();
    const std::vector<TrustedCase> cases = {
        // Shorter than 7 characters: the built-in networks.
        {"", "127.0.0.1", 1},
        {"", "192.168.5.5", 1},
        {"", "8.8.8.8", 0},
        {"", "172.31.0.1", 1},
        {"", "169.254.1.1", 1},
        {"-8.8.8", "8.8.8.8", 0},   // 6 characters
        {"1.2.3.4", "1.2.3.4", 1},  // 7 characters count
        {"1.2.3.4", "127.0.0.1", 0},
        // Exceptions must stand before their network.
        {"-192.168.1.66 192.168.0.0/16", "192.168.1.66", 2},
        {"-192.168.1.66 192.168.0.0/16", "192.168.1.67", 1},
        {"-10.0.0.99 10.0.0.0/8", "10.0.0.99", 2},
        {"10.0.0.0/8 -10.0.0.99", "10.0.0.99", 1},
        // Blanks around and between entries.
        {"  1.1.1.1   2.2.2.2  ", "2.2.2.2", 1},
        {"1.1.1.1 -2.2.2.0-2.2.2.9", "2.2.2.5", 2},
        // Only 25 places count.
        {thirtyEntries, "10.0.0.25", 1},
        {thirtyEntries, "10.0.0.26", 0},
        {thirtyEntries, "10.0.0.30", 0},
        // Nothing in the list lets 255.255.255.255 through: empty places and a bare "-".
        {"1.1.1.1  -  2.2.2.2", "255.255.255.255", 0},
    };
    for (const TrustedCase& c : cases) {
        EXPECT_EQ(TrustedLookup(c.trusted, Ip(c.address.c_str())), c.result)
            << "list \"" << c.trusted << "\" address " << c.address;
    }
}

// ---------------------------------------------------------------------------------------------
// Literal HELO names

TEST(AddressListTest, ProxyListHasNoDefaultAndNoPlaceLimit) {
    // Thirty entries: the Trusted list would stop reading at 25.
    std::string many;
    for (int i = 1; i <= 30; ++i) many += "203.0.113." + std::to_string(i) + " ";
    const std::vector<std::tuple<std::string, const char*, bool>> cases = {
        {"", "127.0.0.1", false},  // no default list: loop-back is no proxy
        {"10.0.0.5", "10.0.0.5", true},
        {"10.0.0.5", "10.0.0.6", false},
        {"  10.0.0.5,10.0.0.6\t", "10.0.0.6", true},
        {"192.0.2.0/24", "192.0.2.200", true},
        {"192.0.2.1-192.0.2.9", "192.0.2.10", false},
        {"-192.0.2.9 192.0.2.0/24", "192.0.2.9", false},  // the first match decides
        {"192.0.2.0/24 -192.0.2.9", "192.0.2.9", true},
        {"- -", "10.0.0.5", false},
        {many, "203.0.113.30", true},
    };
    for (const auto& [list, address, listed] : cases)
        EXPECT_EQ(InAddressList(list, Ip(address)), listed) << list << " / " << address;

    EXPECT_EQ(UnusableAddressEntries("10.0.0.5 x -y 10.0.0.0/8 10.0.0.0/99 1.2.3.4-"),
              (std::vector<std::string>{"x", "-y", "10.0.0.0/99", "1.2.3.4-"}));
    EXPECT_TRUE(UnusableAddressEntries(" 10.0.0.0/8, -10.1.0.0/16 1.1.1.1-1.1.1.9 ").empty());
}

TEST(IsDottedQuadTest, DigitsAndThreeDots) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"1.2.3.4", true},
        {"212.10.100.255", true},
        {"1.2.3.4444", true},
        {"...1234", true},
        {"123.456.789.012", true},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"", false},
        {"...", false},
        {"1.2.3.", false},
        {"1234.5678.9012.3", false},  // 13 digits
        {"1.2.3.4 ", false},
        {"[1.2.3.4]", false},
        {"1.2.3.-4", false},
        {"a.b.c.d", false},
        {"0x1.2.3.4", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(IsDottedQuad(text), expected) << "\"" << text << "\"";
}

// ---------------------------------------------------------------------------------------------
// Special IP file

class RecordingLog : public LogSink {
  public:
    void LogLine(int index, const std::string& text) override { lines.push_back({index, text}); }
    void LogOutcome(int, const std::string&) override {}
    std::vector<std::pair<int, std::string>> lines;
};

class SpecialIpFileTest : public ::testing::Test {
  protected:
    SpecialIpFileTest() : check_(dir_.file("SMTP_IP.TXT"), log_, [this] { ++beeps_; }) {}

    // Writes the file and gives it a new modification time, as an editor's save would; the
    // clock of the file system is too coarse to tell two quick writes apart.
    void Edit(const std::string& content) {
        dir_.write("SMTP_IP.TXT", content);
        stamp_ += std::chrono::seconds(1);
        std::filesystem::last_write_time(dir_.file("SMTP_IP.TXT"), stamp_);
    }

    TempFolder dir_;
    RecordingLog log_;
    int beeps_ = 0;
    SpecialIpFile check_;
    std::filesystem::file_time_type stamp_ = std::filesystem::file_time_type::clock::now();
};

TEST_F(SpecialIpFileTest, LinesAreReadInOrderAndTheFirstMatchWins) {
    Edit(
        "# special addresses\r\n"
        " -7.7.7.7 a blank first: ignored\r\n"
        "\r\n"
        "-1.2.3.0/24 whole network\r\n"
        "+1.2.3.4 listed too late\r\n"
        "+5.6.7.8 partner\r\n"
        "+9.9.9.1\tmail relay\r\n"
        "-20.0.0.1-20.0.0.9\r\n"
        "*30.0.0.1\r\n"
        "+40.0.0.1\n"
        "-");
    struct Case {
        const char* address;
        int result;
    };
    const std::vector<Case> cases = {
        {"1.2.3.4", kSpecialIpBlocked},         {"1.2.3.9", kSpecialIpBlocked},
        {"5.6.7.8", kSpecialIpSpecial},         {"9.9.9.1", kSpecialIpSpecial},
        {"20.0.0.5", kSpecialIpBlocked},        {"20.0.0.10", kSpecialIpNoMatch},
        {"30.0.0.1", kSpecialIpNoMatch},        {"40.0.0.1", kSpecialIpSpecial},
        {"7.7.7.7", kSpecialIpNoMatch},         {"8.8.8.8", kSpecialIpNoMatch},
        {"255.255.255.255", kSpecialIpNoMatch},
    };
    for (const Case& c : cases) EXPECT_EQ(check_.CheckIP(Ip(c.address)), c.result) << c.address;
    EXPECT_TRUE(log_.lines.empty());
    EXPECT_EQ(beeps_, 0);
}

TEST_F(SpecialIpFileTest, EntryEndsAtTheFirstBlankElseAfter97Characters) {
    // Leading zeros make octal numbers: 96 zeros and a 7 are the address 0.0.0.7, while the 8
    // that follows would spoil the conversion if the cut came one character later.
    const std::string cutEntry = "-" + std::string(96, '0') + "78\n";
    const std::string longEntry = "+" + std::string(150, '0') + "5 a blank ends a longer entry\n";
    Edit(cutEntry + longEntry);
    EXPECT_EQ(check_.CheckIP(7), kSpecialIpBlocked);
    EXPECT_EQ(check_.CheckIP(0), kSpecialIpNoMatch);
    EXPECT_EQ(check_.CheckIP(5), kSpecialIpSpecial);
}

TEST_F(SpecialIpFileTest, MissingFileGivesNothing) {
    EXPECT_EQ(check_.CheckIP(Ip("1.2.3.4")), kSpecialIpNoMatch);
    EXPECT_TRUE(log_.lines.empty());
    EXPECT_EQ(beeps_, 0);
}

TEST_F(SpecialIpFileTest, AnEditTakesEffectAtTheNextCheck) {
    Edit("+1.2.3.4\n");
    EXPECT_EQ(check_.CheckIP(Ip("1.2.3.4")), kSpecialIpSpecial);
    Edit("-1.2.3.4\n");
    EXPECT_EQ(check_.CheckIP(Ip("1.2.3.4")), kSpecialIpBlocked);
    std::filesystem::remove(dir_.file("SMTP_IP.TXT"));
    EXPECT_EQ(check_.CheckIP(Ip("1.2.3.4")), kSpecialIpNoMatch);
}

TEST_F(SpecialIpFileTest, TheAnswerIsKeptWhileAddressAndFileTimeStay) {
    Edit("+1.2.3.4\n");
    const auto kept = std::filesystem::last_write_time(dir_.file("SMTP_IP.TXT"));
    EXPECT_EQ(check_.CheckIP(Ip("1.2.3.4")), kSpecialIpSpecial);

    // Same time, same address: the file is not read again, so a change it cannot see is missed.
    dir_.write("SMTP_IP.TXT", "-1.2.3.4\n");
    std::filesystem::last_write_time(dir_.file("SMTP_IP.TXT"), kept);
    EXPECT_EQ(check_.CheckIP(Ip("1.2.3.4")), kSpecialIpSpecial);

    // Another address makes it read the file again.
    EXPECT_EQ(check_.CheckIP(Ip("5.5.5.5")), kSpecialIpNoMatch);
    EXPECT_EQ(check_.CheckIP(Ip("1.2.3.4")), kSpecialIpBlocked);

    // A time a fraction of a second apart counts as a change.
    dir_.write("SMTP_IP.TXT", "+1.2.3.4\n");
    std::filesystem::last_write_time(dir_.file("SMTP_IP.TXT"), kept + std::chrono::microseconds(1));
    EXPECT_EQ(check_.CheckIP(Ip("1.2.3.4")), kSpecialIpSpecial);
}

TEST_F(SpecialIpFileTest, UnreadableFileIsLoggedAndBeeped) {
    std::filesystem::create_directory(dir_.file("SMTP_IP.TXT"));
    EXPECT_EQ(check_.CheckIP(Ip("1.2.3.4")), kSpecialIpNoMatch);
    ASSERT_EQ(log_.lines.size(), 1u);
    EXPECT_EQ(log_.lines[0].first, -1);
    EXPECT_EQ(log_.lines[0].second.rfind("CheckIP: ", 0), 0u) << log_.lines[0].second;
    EXPECT_GT(log_.lines[0].second.size(), 9u);
    EXPECT_EQ(beeps_, 1);

    // Each check tries again; once the file is readable the answer is right.
    EXPECT_EQ(check_.CheckIP(Ip("1.2.3.4")), kSpecialIpNoMatch);
    EXPECT_EQ(beeps_, 2);
    std::filesystem::remove(dir_.file("SMTP_IP.TXT"));
    Edit("-1.2.3.4\n");
    EXPECT_EQ(check_.CheckIP(Ip("1.2.3.4")), kSpecialIpBlocked);
    EXPECT_EQ(beeps_, 2);
}

TEST_F(SpecialIpFileTest, WorksWithoutABeep) {
    RecordingLog log;
    SpecialIpFile quiet(dir_.file("SMTP_IP.TXT"), log, nullptr);
    std::filesystem::create_directory(dir_.file("SMTP_IP.TXT"));
    EXPECT_EQ(quiet.CheckIP(Ip("1.2.3.4")), kSpecialIpNoMatch);
    EXPECT_EQ(log.lines.size(), 1u);
}

}  // namespace
}  // namespace velmora
