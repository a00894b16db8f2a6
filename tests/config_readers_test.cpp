// The settings readers and writer, the registry stand-in and the text helpers they rest on.
#include "base/config_readers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/ini_profile.h"
#include "base/text_util.h"
#include "support/temp_folder.h"

namespace velmora {
namespace {

// ---------------------------------------------------------------------------------------------
// Text helpers

struct SplitCase {
    // Input text, separator, number of places wanted, and the exact list expected.
    std::string text;
    std::string sep;
    size_t places;
    std::vector<std::string> expected;
};

// SplitList always returns exactly places entries, each trimmed of blanks, with missing ones
// empty. An empty piece between two separators is kept, so "  a  ,b ,, c " gives a, b, "", c. A
// multi-character separator must match whole, so "a<b>c" with "<>" is not split.
TEST(TextUtilTest, SplitListFillsPlacesInOrder) {
    const std::vector<SplitCase> cases = {
        {"a b c", " ", 5, {"a", "b", "c", "", ""}},
        {"  a  ,b ,, c ", ",", 4, {"a", "b", "", "c"}},
        {"a  b", " ", 3, {"a", "", "b"}},
        {"", " ", 3, {"", "", ""}},
        {"a b ", " ", 3, {"a", "b", ""}},
        {"a b c d", " ", 2, {"a", "b"}},  // text after the last place's separator is dropped
        {"one<>two<>three", "<>", 3, {"one", "two", "three"}},
        {"a<b>c", "<>", 2, {"a<b>c", ""}},
        {"x y", " ", 0, {}},
    };
    for (const SplitCase& c : cases) {
        EXPECT_EQ(SplitList(c.text, c.sep, c.places), c.expected)
            << "text \"" << c.text << "\" sep \"" << c.sep << "\" places " << c.places;
    }
}

// One letter pair in the code page, as unsigned bytes.
struct CasePair {
    unsigned char lower;
    unsigned char upper;
};

// Each pair is checked both ways, so a mapping that works in one direction only fails.
TEST(TextUtilTest, LetterCaseFollowsWindows1252) {
    const std::vector<CasePair> letters = {
        {'a', 'A'}, {'z', 'Z'}, {228, 196},  // a umlaut
        {254, 222},                          // thorn
        {224, 192}, {154, 138},              // s caron
        {156, 140},                          // oe
        {158, 142},                          // z caron
        {255, 159},                          // y diaeresis
    };
    for (const CasePair& p : letters) {
        EXPECT_EQ(static_cast<unsigned char>(UpperAnsi(static_cast<char>(p.lower))), p.upper)
            << int(p.lower);
        EXPECT_EQ(static_cast<unsigned char>(LowerAnsi(static_cast<char>(p.upper))), p.lower)
            << int(p.upper);
    }
    // Signs and letters without a partner in the code page keep their code both ways.
    for (int c : std::initializer_list<int>{'1', '@', '[', '`', '{', 215, 247, 223, 181, 170}) {
        // Characters outside the pairs come back unchanged from both functions.
        EXPECT_EQ(static_cast<unsigned char>(UpperAnsi(static_cast<char>(c))), c) << int(c);
        EXPECT_EQ(static_cast<unsigned char>(LowerAnsi(static_cast<char>(c))), c) << int(c);
    }
}

// FindNoCase returns a byte offset. Offset 9 is the length of "Subject: ". Searching "abcabc" from
// 1 finds the second match at 3. A needle longer than the text, or a start beyond its end, gives
// npos.
TEST(TextUtilTest, NoCaseComparisonsUseTheCodePage) {
    EXPECT_EQ(ToUpperAnsi("m\xe4il.example"), "M\xc4IL.EXAMPLE");
    EXPECT_EQ(ToLowerAnsi("M\xc4IL.EXAMPLE"), "m\xe4il.example");
    EXPECT_TRUE(EqualsNoCase("Gr\xfc\xdf", "GR\xdc\xdf"));
    EXPECT_FALSE(EqualsNoCase("abc", "abcd"));
    EXPECT_TRUE(StartsWithNoCase("X-Spam-Flag: yes", "x-spam"));
    EXPECT_FALSE(StartsWithNoCase("X-", "x-spam"));
    EXPECT_EQ(FindNoCase("Subject: VI\xc4GRA", "vi\xe4gra"), 9u);
    EXPECT_EQ(FindNoCase("abcabc", "ABC", 1), 3u);
    EXPECT_EQ(FindNoCase("ab", "abc"), std::string::npos);
    EXPECT_EQ(FindNoCase("abc", "c", 7), std::string::npos);
}

// A text and the double LeadingNumber must give for it.
struct NumberCase {
    std::string text;
    double expected;
};

// LeadingNumber skips leading whitespace and takes an optional sign, digits and at most one point.
// It stops at the first other character, and there is no exponent, so "1e3" gives 1. Without a
// digit right after the sign, as in "-", "- 5" or ".", it gives 0.
TEST(TextUtilTest, LeadingNumberTakesTheNumericStart) {
    const std::vector<NumberCase> cases = {
        {"42", 42}, {"  -3.5kb", -3.5}, {"\t7", 7},       {"+8", 8},  {"1.5.6", 1.5}, {".5", 0.5},
        {"5.", 5},  {"0.7", 0.7},       {"24.35", 24.35}, {"abc", 0}, {"", 0},        {"-", 0},
        {"- 5", 0}, {".", 0},           {"12abc", 12},    {"1e3", 1},
    };
    for (const NumberCase& c : cases) {
        EXPECT_EQ(LeadingNumber(c.text), c.expected) << "\"" << c.text << "\"";
    }
    // 400 nines exceed the double range and give infinity, not 0 and not an error.
    EXPECT_TRUE(std::isinf(LeadingNumber(std::string(400, '9'))));
}

// RoundToInt32 rounds half to even and gives nullopt when the result leaves int32 or the value is
// NaN. 2147483647.5 rounds to the even 2147483648, one above the maximum, so it is refused.
// -2147483648.4 rounds to the minimum.
TEST(TextUtilTest, RoundingIsHalfToEvenWithinInt32) {
    const std::vector<std::pair<double, std::optional<int32_t>>> cases = {
        {0.5, 0},
        {1.5, 2},
        {2.5, 2},
        {3.5, 4},
        {-2.5, -2},
        {-3.5, -4},
        {2.4999, 2},
        {2147483647.0, 2147483647},
        {2147483647.5, std::nullopt},
        {-2147483648.4, -2147483647 - 1},
        {-2147483649.0, std::nullopt},
        {1e300, std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(RoundToInt32(value), expected) << value;

    // LeadingInt32 takes LeadingNumber and rounds it the same way, so "24.5" gives 24 and "25.5"
    // gives 26. The second argument is returned when the number does not fit. "none" gives 0
    // because LeadingNumber finds no number.
    EXPECT_EQ(LeadingInt32(" 24.5/x"), 24);
    EXPECT_EQ(LeadingInt32("25.5"), 26);
    EXPECT_EQ(LeadingInt32("99999999999", -7), -7);
    EXPECT_EQ(LeadingInt32("none"), 0);
}

// ---------------------------------------------------------------------------------------------
// Profile files

class ProfileTest : public ::testing::Test {
  protected:
    // Each test gets its own temporary folder.
    TempFolder dir_;
};

// Sections and keys match in any letter case, and the first duplicate wins. Blanks and tabs around
// names and values are trimmed, and section names inside brackets are trimmed too. One matching
// pair of double or single quotes is removed, while a lone or mismatched quote stays. A line
// without '=' has an empty value. A ';' line is no key. LF endings and an unterminated last line
// are read.
TEST_F(ProfileTest, ReadFindsKeysAsTheProfileFunctionsDo) {
    const std::string path = dir_.write("GATEWAY.INI",
                                        "; settings\r\n"
                                        "[Start]\r\n"
                                        "Domain = example.org  \r\n"
                                        "domain=second.example\r\n"
                                        "Quoted=\"  spaced  \"\r\n"
                                        "Single='x'\r\n"
                                        "Mixed=\"x'\r\n"
                                        "Lone=\"\r\n"
                                        "Empty=\r\n"
                                        "NoEquals\r\n"
                                        "\tTabbed Name\t=\tv w\t\r\n"
                                        ";Hidden=1\r\n"
                                        "\r\n"
                                        "[ Other ]\r\n"
                                        "Domain=other.example\n"
                                        "[Last]\n"
                                        "Unterminated=end");
    struct Case {
        std::string section, key, expected;
    };
    const std::vector<Case> cases = {
        {"Start", "Domain", "example.org"},  // blanks gone, first of duplicates wins
        {"START", "DOMAIN", "example.org"},
        {"Start", "Quoted", "  spaced  "},
        {"Start", "Single", "x"},
        {"Start", "Mixed", "\"x'"},
        {"Start", "Lone", "\""},
        {"Start", "Empty", ""},
        {"Start", "NoEquals", ""},
        {"Start", "Tabbed Name", "v w"},
        {"Start", ";Hidden", ""},
        {"Start", "Missing", ""},
        {"Other", "Domain", "other.example"},
        {"Last", "Unterminated", "end"},
        {"Missing", "Domain", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProfileRead(path, c.section, c.key, 255), c.expected)
            << "[" << c.section << "] " << c.key;
    }
    // A missing file gives empty text, and so does a buffer size of 0.
    EXPECT_EQ(ProfileRead(dir_.file("NONE.INI"), "Start", "Domain", 255), "");
    EXPECT_EQ(ProfileRead(path, "Start", "Domain", 0), "");
}

// A buffer of n holds n - 1 characters and a terminator, so 128 gives 127 and 1 gives nothing.
TEST_F(ProfileTest, ReadCutsValuesToTheBuffer) {
    const std::string path =
        dir_.write("A.INI", "[S]\nLong=" + std::string(300, 'v') + "\nQuoted=\"abcdef\"\n");
    EXPECT_EQ(ProfileRead(path, "S", "Long", 128), std::string(127, 'v'));
    EXPECT_EQ(ProfileRead(path, "S", "Long", 1), "");
    // The quotes go before the cut.
    EXPECT_EQ(ProfileRead(path, "S", "Quoted", 4), "abc");
}

// Names come in file order, trimmed, with comment and blank lines skipped, and the section is
// matched in any letter case.
TEST_F(ProfileTest, KeyListKeepsFileOrderAndFitsTheBuffer) {
    const std::string path = dir_.write("A.INI",
                                        "[Other]\nZeta=1\n"
                                        "[Alias]\n"
                                        "; comment\n"
                                        "Alpha=1\n"
                                        "\n"
                                        "Beta = 2\n"
                                        "Gamma=3\n"
                                        "[Next]\nOmega=1\n");
    using Names = std::vector<std::string>;
    EXPECT_EQ(ProfileKeyList(path, "alias", 4096), (Names{"Alpha", "Beta", "Gamma"}));
    // A buffer of 10 holds "Alpha\0Be\0\0": the last name arrives cut.
    EXPECT_EQ(ProfileKeyList(path, "Alias", 10), (Names{"Alpha", "Be"}));
    // Size 8 fits "Alpha\0". A cut second name needs a letter, its NUL and the final NUL, 9 bytes
    // in all, so only Alpha arrives.
    EXPECT_EQ(ProfileKeyList(path, "Alias", 8), (Names{"Alpha"}));
    EXPECT_EQ(ProfileKeyList(path, "Alias", 4), (Names{"Al"}));
    EXPECT_EQ(ProfileKeyList(path, "Alias", 1), Names{});
    EXPECT_EQ(ProfileKeyList(path, "Missing", 4096), Names{});
    EXPECT_EQ(ProfileKeyList(dir_.file("NONE.INI"), "Alias", 4096), Names{});
}

// Starting content, the key to write and the exact file content afterwards.
struct WriteCase {
    std::string name;
    std::string before;
    std::string section, key, value;
    std::string after;
};

// The first matching key, in any letter case, is rewritten in place in the caller's spelling, and
// later duplicates and other sections stay. A new key goes after the section's last key, before
// trailing comments and blank lines. New lines end in CRLF and old lines keep their endings. An
// unterminated last line gets CRLF before a new section is appended, and a missing file is
// created.
TEST_F(ProfileTest, WriteChangesOnlyWhatItMust) {
    const std::vector<WriteCase> cases = {
        {"replace in place",
         "; top\r\n[SMTP]\r\nTrusted=1.2.3.4\r\n  opts = 5  "
         "\r\nopts=9\r\n\r\n[Other]\r\nOpts=1\r\n",
         "SMTP", "Opts", "7",
         "; top\r\n[SMTP]\r\nTrusted=1.2.3.4\r\nOpts=7\r\nopts=9\r\n\r\n[Other]\r\nOpts=1\r\n"},
        {"add at end of section", "[SMTP]\r\nTrusted=x\r\n; note\r\n\r\n[Other]\n  weird line  \n",
         "smtp", "Stats", "1,2",
         "[SMTP]\r\nTrusted=x\r\nStats=1,2\r\n; note\r\n\r\n[Other]\n  weird line  \n"},
        {"add to empty last section without line end", "[A]\nk=v\n[SMTP]", "SMTP", "DoS", "",
         "[A]\nk=v\n[SMTP]\r\nDoS=\r\n"},
        {"add section at end of file", "[A]\nk=v", "SMTP", "RBL", "3",
         "[A]\nk=v\r\n[SMTP]\r\nRBL=3\r\n"},
        {"new file", "", "SMTP", "WPos", "1,2,3", "[SMTP]\r\nWPos=1,2,3\r\n"},
    };
    for (const WriteCase& c : cases) {
        const std::string path = dir_.file("TAVELKIN.INI");
        std::filesystem::remove(path);
        // The file is removed first so each case starts from its own content. An empty before
        // means no file at all.
        if (!c.before.empty()) dir_.write("TAVELKIN.INI", c.before);
        EXPECT_TRUE(ProfileWrite(path, c.section, c.key, c.value)) << c.name;
        EXPECT_EQ(dir_.read("TAVELKIN.INI"), c.after) << c.name;
        // What was written must read back through ProfileRead.
        EXPECT_EQ(ProfileRead(path, c.section, c.key, 255), c.value) << c.name;
    }
}

// A leftover .new file next to the settings is neither read by ProfileRead nor harmful to the
// write. After a write no .new file remains.
TEST_F(ProfileTest, StaleTemporaryFileHarmsNothing) {
    const std::string original = "[SMTP]\r\nOpts=1\r\n[Keep]\r\nA=1\r\n";
    const std::string path = dir_.write("TAVELKIN.INI", original);
    // What an interrupted write leaves behind.
    dir_.write("TAVELKIN.INI.new", "[SMTP]\r\nOpts=half");
    EXPECT_EQ(ProfileRead(path, "SMTP", "Opts", 255), "1");
    EXPECT_EQ(dir_.read("TAVELKIN.INI"), original);

    ASSERT_TRUE(ProfileWrite(path, "SMTP", "Opts", "2"));
    EXPECT_EQ(dir_.read("TAVELKIN.INI"), "[SMTP]\r\nOpts=2\r\n[Keep]\r\nA=1\r\n");
    EXPECT_FALSE(std::filesystem::exists(dir_.file("TAVELKIN.INI.new")));
}

// Writing through a symlink must update the target and leave the link a link, with no .new file
// beside either. The target's mode, owner and group are kept.
TEST_F(ProfileTest, WriteGoesThroughALinkAndKeepsModeOwnerAndGroup) {
    // The settings file shared with the gateway's other programs, reached through a link.
    const std::string target = dir_.write("shared/TAVELKIN.INI", "[SMTP]\r\nOpts=1\r\n");
    ::chmod(target.c_str(), 0660);
    // Only root may hand the file to other ids, so 4321 and 4322 are used only then.
    const bool root = ::geteuid() == 0;
    // As root the file can belong to someone else; otherwise only the mode is ours to keep.
    const uid_t owner = root ? 4321 : ::geteuid();
    const gid_t group = root ? 4322 : ::getegid();
    ASSERT_EQ(::chown(target.c_str(), owner, group), 0);
    const std::string link = dir_.file("TAVELKIN.INI");
    std::filesystem::create_symlink("shared/TAVELKIN.INI", link);

    ASSERT_TRUE(ProfileWrite(link, "SMTP", "Opts", "2"));

    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(dir_.read("shared/TAVELKIN.INI"), "[SMTP]\r\nOpts=2\r\n");
    EXPECT_FALSE(std::filesystem::exists(dir_.file("TAVELKIN.INI.new")));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("shared/TAVELKIN.INI.new")));
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_gid, group);
}

// Runs fn without the right to read other people's files; as root that takes a child process.
bool RunUnprivileged(const std::function<bool()>& fn) {
    if (::geteuid() != 0) return fn();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(fn() ? 1 : 0);
    }
    // Filled by waitpid with the child's exit status.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "child could not drop rights";
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// The folder is 0777 so the unprivileged child could still create files in it. The mode 0644 is
// restored before the content is read back.
TEST_F(ProfileTest, WriteLeavesAnUnreadableFileAlone) {
    const std::string original = "[Start]\r\nDomain=example.org\r\n[SMTP]\r\nOpts=1\r\n";
    const std::string path = dir_.write("TAVELKIN.INI", original);
    // The folder is writable, only the file cannot be read: a writer that took it for empty
    // would replace every other program's settings with its one section.
    ::chmod(dir_.path().c_str(), 0777);
    ::chmod(path.c_str(), 0);
    EXPECT_FALSE(RunUnprivileged([&] { return ProfileWrite(path, "SMTP", "Opts", "2"); }));
    ::chmod(path.c_str(), 0644);
    EXPECT_EQ(dir_.read("TAVELKIN.INI"), original);
}

// ---------------------------------------------------------------------------------------------
// Configuration readers

class ConfigReadersTest : public ::testing::Test {
  protected:
    // ProgramFolder points at the temporary folder, where all three readers look for their files.
    ConfigReadersTest() { settings_.ProgramFolder = dir_.path(); }
    TempFolder dir_;
    Settings settings_;
};

// ReadGatewayKey cuts to 127 characters, while ReadSmtpKey and ReadCommonKey cut to 254. That
// matches buffers of 128 and 255 under ProfileRead's rule. Section and key still match in any
// letter case, and quotes are removed.
TEST_F(ConfigReadersTest, ReadersCutValuesToTheirBuffers) {
    const std::string longValue(300, 'x');
    dir_.write("GATEWAY.INI", "[Start]\nDaemonInfo=" + longValue + "\nDomain=\"q.example\"\n");
    dir_.write("TAVELKIN.INI", "[SMTP]\nTrusted=" + longValue + "\n");
    dir_.write("VELMORA.INI", "[COMMON]\nBaseTransferDir=" + longValue + "\n");

    EXPECT_EQ(ReadGatewayKey(settings_, "Start", "DaemonInfo"), std::string(127, 'x'));
    EXPECT_EQ(ReadSmtpKey(settings_, "Trusted"), std::string(254, 'x'));
    EXPECT_EQ(ReadCommonKey(settings_, "BaseTransferDir"), std::string(254, 'x'));
    EXPECT_EQ(ReadGatewayKey(settings_, "start", "domain"), "q.example");
}

// A missing file, section or key each gives empty text.
TEST_F(ConfigReadersTest, MissingSourcesGiveEmptyText) {
    EXPECT_EQ(ReadGatewayKey(settings_, "Start", "Domain"), "");
    EXPECT_EQ(ReadSmtpKey(settings_, "Trusted"), "");
    EXPECT_EQ(ReadCommonKey(settings_, "MPT"), "");
    dir_.write("GATEWAY.INI", "[Start]\nDomain=a\n");
    EXPECT_EQ(ReadGatewayKey(settings_, "Start", "SMSDomain"), "");
    EXPECT_EQ(ReadGatewayKey(settings_, "Stop", "Domain"), "");
}

// Writes go only to [SMTP]. The same key in [Other] keeps its value, and a new key is added after
// Trusted.
TEST_F(ConfigReadersTest, WriteSmtpKeyKeepsOtherSections) {
    dir_.write("TAVELKIN.INI", "[Other]\r\nTrusted=theirs\r\n[SMTP]\r\nTrusted=old\r\n");
    WriteSmtpKey(settings_, "Trusted", "10.0.0.0/8");
    WriteSmtpKey(settings_, "Opts", "4");
    EXPECT_EQ(dir_.read("TAVELKIN.INI"),
              "[Other]\r\nTrusted=theirs\r\n[SMTP]\r\nTrusted=10.0.0.0/8\r\nOpts=4\r\n");
    EXPECT_EQ(ReadSmtpKey(settings_, "Trusted"), "10.0.0.0/8");
}

class ProductValueTest : public ::testing::Test {
  protected:
    ProductValueTest() {
        source_.registryFile = dir_.write("registry.ini",
                                          "[HKEY_CURRENT_USER\\SOFTWARE\\Tavelkin\\Velmora]\n"
                                          "Workdir=/srv/work\n"
                                          "Expanded=expand:%TEMP%\n"
                                          "EmptyValue=\n"
                                          "Number=dword:5\n"
                                          "Long=" +
                                              std::string(256, 'L') +
                                              "\n"
                                              "Fits=" +
                                              std::string(255, 'F') +
                                              "\n"
                                              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavelkin\\Tavelkin]\n"
                                              "SysPopup=ops\n");
        source_.windowsFolder = dir_.path() + "/windows";
        dir_.write("windows/WIN.INI",
                   "[Velmora]\n"
                   "Workdir=/win/work\n"
                   "Expanded=/win/expanded\n"
                   "EmptyValue=/win/empty\n"
                   "Number=/win/number\n"
                   "Long=/win/long\n"
                   "OnlyWin=" +
                       std::string(300, 'W') +
                       "\n"
                       "[Tavelkin]\n"
                       "SysPopup=win-popup\n");
    }
    TempFolder dir_;
    RegistrySource source_;
};

// A registry value is used only when it is a plain, non-empty string of at most 255 characters.
// Otherwise the value comes from the WIN.INI section named after the subkey, also cut to 255. So
// "Long" (256) falls back while "Fits" (255) stays, and OnlyWin's 300 W's give 255. The root is
// part of the match.
TEST_F(ProductValueTest, RegistryStringElseWinIni) {
    struct Case {
        std::string root, subkey, value, expected;
    };
    const std::vector<Case> cases = {
        {"HKEY_CURRENT_USER", "Velmora", "Workdir", "/srv/work"},
        {"HKEY_CURRENT_USER", "Velmora", "Expanded", "/win/expanded"},
        {"HKEY_CURRENT_USER", "Velmora", "EmptyValue", "/win/empty"},
        {"HKEY_CURRENT_USER", "Velmora", "Number", "/win/number"},
        {"HKEY_CURRENT_USER", "Velmora", "Long", "/win/long"},
        {"HKEY_CURRENT_USER", "Velmora", "Fits", std::string(255, 'F')},
        {"HKEY_CURRENT_USER", "Velmora", "OnlyWin", std::string(255, 'W')},
        {"HKEY_CURRENT_USER", "Velmora", "Help", ""},
        {"HKEY_LOCAL_MACHINE", "Tavelkin", "SysPopup", "ops"},
        {"HKEY_CURRENT_USER", "Tavelkin", "SysPopup", "win-popup"},  // the root is part of the key
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadProductValue(source_, c.root, c.subkey, c.value), c.expected)
            << c.root << "\\" << c.subkey << " " << c.value;
    }
}

// With no registry path, or a missing registry file, only WIN.INI counts, and a trailing slash on
// the windows folder is accepted. With neither source the result is empty.
TEST_F(ProductValueTest, WithoutRegistryOnlyWinIniCounts) {
    RegistrySource none{"", source_.windowsFolder};
    EXPECT_EQ(ReadProductValue(none, "HKEY_CURRENT_USER", "Velmora", "Workdir"), "/win/work");
    RegistrySource missing{dir_.file("no-such-registry.ini"), source_.windowsFolder + "/"};
    EXPECT_EQ(ReadProductValue(missing, "HKEY_CURRENT_USER", "Velmora", "Workdir"), "/win/work");
    RegistrySource nothing{"", ""};
    EXPECT_EQ(ReadProductValue(nothing, "HKEY_CURRENT_USER", "Velmora", "Workdir"), "");
}

// A "/" is added unless the path already ends in '/' or '\\', and an empty path becomes "/".
TEST(EnsureTrailingSlashTest, AddsSlashOnlyWhenMissing) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/opt/velmora", "/opt/velmora/"},
        {"/opt/velmora/", "/opt/velmora/"},
        {"C:\\GATE\\", "C:\\GATE\\"},
        {"C:\\GATE", "C:\\GATE/"},
        {"", "/"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(EnsureTrailingSlash(path), expected);
}

}  // namespace
}  // namespace velmora
