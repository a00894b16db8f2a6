// The command line: the switch words and the options of this platform.
#include "server/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

// Builds count numbered words, each followed by one blank. Words(2) gives "word0 word1 ", so
// Words(31) + "debug" makes "debug" the 32nd word.
std::string Words(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "word" + std::to_string(i) + " ";
    return text;
}

// One switch text and the three flags ParseSwitches must report for it.
struct SwitchCase {
    std::string text;
    bool debug;
    bool kestova;
    bool nonet;
};

// A switch word is recognised only as a whole blank-separated word, in any letter case. A leading
// '-' or '/', a comma or a tab makes it an unknown word. Only the first 32 words are examined. In
// the last case "nonet" goes unseen after 40 blanks, so consecutive blanks count toward that
// limit.
TEST(CommandLineTest, SwitchWordsInAnyLetterCase) {
    const std::vector<SwitchCase> cases = {
        {"", false, false, false},
        {"debug nonet", true, false, true},
        {"-debug", false, false, false},
        {"/DEBUG", false, false, false},
        {"DEBUG", true, false, false},
        {"KeStOvA", false, true, false},
        {"  nonet  debug ", true, false, true},
        {"debugnonet", false, false, false},
        {"debug,nonet", false, false, false},
        {"debug\tnonet", false, false, false},  // only blanks separate words
        {"other DEBUG words KESTOVA", true, true, false},
        {Words(31) + "debug", true, false, false},
        {Words(32) + "debug", false, false, false},  // the 33rd word is not looked at
        {"debug" + std::string(40, ' ') + "nonet", true, false, false},
    };
    // Each expectation streams the text, so a failure names the case that broke.
    for (const SwitchCase& c : cases) {
        const Switches sw = ParseSwitches(c.text);
        EXPECT_EQ(sw.debug, c.debug) << c.text;
        EXPECT_EQ(sw.kestova, c.kestova) << c.text;
        EXPECT_EQ(sw.nonet, c.nonet) << c.text;
    }
}

TEST(CommandLineTest, DefaultsWithoutArguments) {
    std::string error;
    const auto cl = ParseCommandLine({}, &error);
    ASSERT_TRUE(cl.has_value());
    EXPECT_EQ(cl->switchText, "");
    EXPECT_EQ(cl->programFolder, "");
    EXPECT_EQ(cl->port, 25);
    EXPECT_EQ(cl->listenAddress, "0.0.0.0");
    EXPECT_FALSE(cl->headless);
    EXPECT_EQ(cl->registryFile, "");
    EXPECT_EQ(cl->windowsFolder, "");
    EXPECT_EQ(cl->runFolder, "");
    EXPECT_EQ(cl->dnsServer, "");
}

// Each "--" option takes the next argument as its value. Every other argument is appended to
// switchText in order, joined by one blank. That makes "debug NoNet other", where the unknown
// "other" is kept but sets no switch.
TEST(CommandLineTest, OptionsAndBareWords) {
    std::string error;
    const auto cl = ParseCommandLine(
        {"debug", "--program-folder", "/opt/gw", "--port", "2525", "--listen", "127.0.0.1",
         "--headless", "NoNet", "--registry", "/etc/reg.ini", "--windows-folder", "/etc/win",
         "--run-folder", "/run/gw", "--dns-server", "127.0.0.1:5353", "other"},
        &error);
    ASSERT_TRUE(cl.has_value()) << error;
    EXPECT_EQ(cl->switchText, "debug NoNet other");
    EXPECT_EQ(cl->programFolder, "/opt/gw");
    EXPECT_EQ(cl->port, 2525);
    EXPECT_EQ(cl->listenAddress, "127.0.0.1");
    EXPECT_TRUE(cl->headless);
    EXPECT_EQ(cl->registryFile, "/etc/reg.ini");
    EXPECT_EQ(cl->windowsFolder, "/etc/win");
    EXPECT_EQ(cl->runFolder, "/run/gw");
    EXPECT_EQ(cl->dnsServer, "127.0.0.1:5353");
    const Switches sw = ParseSwitches(cl->switchText);
    EXPECT_TRUE(sw.debug);
    EXPECT_TRUE(sw.nonet);
    EXPECT_FALSE(sw.kestova);

    // One argument holding several words counts word by word.
    const auto joined = ParseCommandLine({"debug kestova"}, &error);
    // The single argument "debug kestova" is kept whole in switchText, and ParseSwitches then
    // splits it into two words.
    ASSERT_TRUE(joined.has_value());
    EXPECT_TRUE(ParseSwitches(joined->switchText).kestova);
}

// Every list must be refused with a non-empty error. Refused lists include an option without its
// value, and a port that is empty, non-numeric or has trailing text. A negative port, one above
// 65535 or one too long to fit is refused too. So are an unknown "--" option, the joined
// "--port=25" form, and an unknown option after valid ones.
TEST(CommandLineTest, MalformedOptionsAreRefused) {
    const std::vector<std::vector<std::string>> cases = {
        {"--port"},
        {"--port", ""},
        {"--port", "smtp"},
        {"--port", "25x"},
        {"--port", "-1"},
        {"--port", "65536"},
        {"--port", "99999999999999999999"},
        {"--program-folder"},
        {"--listen"},
        {"--registry"},
        {"--windows-folder"},
        {"--run-folder"},
        {"--dns-server"},
        {"--verbose"},
        {"--port=25"},
        {"DEBUG", "--headless", "--colour"},
    };
    for (const std::vector<std::string>& args : cases) {
        std::string error;
        std::string shown;
        // Joins the arguments with blanks, only to label a failing case.
        for (const std::string& a : args) shown += a + " ";
        EXPECT_FALSE(ParseCommandLine(args, &error).has_value()) << shown;
        EXPECT_FALSE(error.empty()) << shown;
    }
}

// portCheck defaults to true, so only the "--no-port-check" case has to give it.
struct ModeCase {
    std::vector<std::string> args;
    bool help;
    bool version;
    bool check;
    std::string switchText;
    bool portCheck = true;
};

// The mode flags come only from their dashed spellings. Bare "h", "V" and "help" stay switch
// words. Unknown single-dash words are kept in switchText without error, unlike unknown "--"
// options.
TEST(CommandLineTest, HelpVersionAndCheckAreOptionsNotSwitchWords) {
    const std::vector<ModeCase> cases = {
        {{"--help"}, true, false, false, ""},
        {{"-h"}, true, false, false, ""},
        {{"--version"}, false, true, false, ""},
        {{"-V"}, false, true, false, ""},
        {{"--check", "--port", "2525"}, false, false, true, ""},
        {{"debug", "--check", "nonet"}, false, false, true, "debug nonet"},
        {{"--check", "--no-port-check"}, false, false, true, "", false},
        {{"h", "V", "help"}, false, false, false, "h V help"},
        // Other single-dash words stay ignored words of the switch text.
        {{"-debug", "-x", "-v", "-H"}, false, false, false, "-debug -x -v -H"},
    };
    for (const ModeCase& c : cases) {
        std::string error;
        const auto cl = ParseCommandLine(c.args, &error);
        // Every case has at least one argument, so c.args[0] is always there to label it.
        ASSERT_TRUE(cl.has_value()) << c.args[0] << ": " << error;
        EXPECT_EQ(cl->help, c.help) << c.args[0];
        EXPECT_EQ(cl->version, c.version) << c.args[0];
        EXPECT_EQ(cl->check, c.check) << c.args[0];
        EXPECT_EQ(cl->switchText, c.switchText) << c.args[0];
        EXPECT_EQ(cl->portCheck, c.portCheck) << c.args[0];
    }
    // The version text ends in a newline. The usage text must mention every option and the three
    // switch words in upper case.
    EXPECT_EQ(VersionText(), "velmora-smtp 1.60\n");
    const std::string usage = UsageText();
    for (const char* option :
         {"--program-folder", "--port", "--listen", "--headless", "--registry", "--windows-folder",
          "--run-folder", "--dns-server", "--check", "--no-port-check", "--help", "--version",
          "DEBUG", "KESTOVA", "NONET"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace velmora
