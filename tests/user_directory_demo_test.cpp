// The demo program folder's user directory: generated from demo/users.txt, and answering the
// recipients that the README shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "address/domain_aliases.h"
#include "address/password_scrambling.h"
#include "address/user_directory.h"
#include "address/user_directory_writer.h"
#include "base/text_util.h"

namespace velmora {
namespace {

// Checks the sample user directory in the demo folder. Regenerating GATEWAY.DAT, GATEWAY.IDX and
// GATEWAY.IND from users.txt with the default password key must reproduce the files in the folder
// byte for byte. Recipient look-ups over those files must give fixed limits, statuses and
// passwords for both editions, plus domain and alias answers. kMax is the ceiling passed to every
// look-up and is returned for names accepted without a record limit. The fixture points every
// settings folder at the demo folder and collects log lines, which each look-up test requires to
// stay empty.
constexpr int32_t kMax = 5242880;

// The path is resolved from this source file's location, so the demo folder is found whatever the
// working directory is.
const std::string kDemo =
    (std::filesystem::path(__FILE__).parent_path().parent_path() / "demo").string();

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

class SilentLog : public LogSink {
  public:
    // Lines are kept so that the tests can require that no look-up logged anything.
    void LogLine(int, const std::string& text) override { lines.push_back(text); }
    void LogOutcome(int, const std::string&) override {}
    std::vector<std::string> lines;
};

class UserDirectoryDemoTest : public ::testing::Test {
  protected:
    UserDirectoryDemoTest() {
        settings.ProgramFolder = kDemo;
        settings.WorkFolder = kDemo + "/";
        settings.ListFolder = kDemo + "/LIST.DIR/";
        settings.NpaFolder = kDemo + "/NPA.DIR/";
        settings.ServerName = "mx.example.test";
        settings.MainDomain = "example.test";
        // A fixed current year and month keep expiry results independent of the day the tests run.
        settings.CurrentYear = 2025;
        settings.CurrentMonth = 6;
    }
    LookupResult Lookup(const std::string& name) {
        AddressEnv env{settings, log, kMax};
        return LookupRecipient(env, 1, name);
    }

    Settings settings;
    SilentLog log;
};

TEST_F(UserDirectoryDemoTest, GeneratedFilesMatchTheDescription) {
    std::string error;
    auto users = ParseUserDescription(ReadFile(kDemo + "/users.txt"), &error);
    ASSERT_TRUE(users) << error;
    auto files = BuildUserDirectory(*users, DefaultPasswordKey, &error);
    ASSERT_TRUE(files) << error;
    // The comparison is byte for byte on all three files, so any change in the writer's format or
    // in users.txt shows up here.
    EXPECT_EQ(files->dat, ReadFile(kDemo + "/GATEWAY.DAT"));
    EXPECT_EQ(files->idx, ReadFile(kDemo + "/GATEWAY.IDX"));
    EXPECT_EQ(files->ind, ReadFile(kDemo + "/GATEWAY.IND"));
}

struct DemoCase {
    std::string name;
    int32_t result;
    std::string text;
};

TEST_F(UserDirectoryDemoTest, FirstEditionRecipients) {
    const std::vector<DemoCase> cases = {
        {"john", 3000000, "secret"},
        {"mary", 150000, "mary123"},
        {"olduser", LookupInactive, "gone"},
        {"nobody", LookupNotFound, ""},
        {"sales", 3000000, "secret"},
        {"postmaster", 3000000, "secret"},
        {"helpdesk", kMax, ""},
        {"former", LookupRefused, ""},
        {"news.list", kMax, ""},
        {"other.list", LookupRefused, ""},
        {"0491701234567.sms", kMax, ""},
    };
    // Each name resolves through whatever route applies to it, whether records, aliases or gateway
    // forms; editing the demo folder means updating these tables.
    for (const DemoCase& c : cases) {
        const LookupResult result = Lookup(c.name);
        EXPECT_EQ(result.result, c.result) << c.name;
        EXPECT_EQ(result.text, c.text) << c.name;
    }
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(UserDirectoryDemoTest, SecondEditionRecipients) {
    settings.KestovaMode = true;
    settings.ServiceCodes = SplitList("INMC,IMNC,TLX,TELEX,TXT,TEXT,DAT,DATA,DA8,DAN", ",", 10);
    // With KestovaMode on, the same files give different answers: mary drops to 25000 without a
    // password, and oldname returns a renamed message.
    const std::vector<DemoCase> cases = {
        {"john", 3000000, "secret"},
        {"john.tlx", 3000000, "secret"},
        {"bob.john", 48370, ""},
        {"closed.john", LookupInactive, ""},
        {"text.john", 27640, ""},
        {"lapsed", LookupInactive, ""},
        {"mary", 25000, ""},
        {"oldname", LookupMessage, "550 Account renamed, use JOHN instead of OLDNAME"},
        {"guest.mymail", 512000, "guest"},
        {"412345678", 50000, ""},
        {"nobody", LookupNotFound, ""},
    };
    for (const DemoCase& c : cases) {
        const LookupResult result = Lookup(c.name);
        EXPECT_EQ(result.result, c.result) << c.name;
        EXPECT_EQ(result.text, c.text) << c.name;
    }
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(UserDirectoryDemoTest, DomainsAndRecipientAliases) {
    AddressEnv env{settings, log, kMax};
    // Both the main domain and the server name count as local; partner.test gets the other local
    // kind, LocalDomainS.
    EXPECT_EQ(CheckLocalDomain(env, "example.test"), LocalDomain);
    EXPECT_EQ(CheckLocalDomain(env, "mx.example.test"), LocalDomain);
    EXPECT_EQ(CheckLocalDomain(env, "partner.test"), LocalDomainS);
    EXPECT_EQ(CheckLocalDomain(env, "outside.test"), OutsideDomain);
    EXPECT_EQ(ResolveToAlias(env, "Abuse-Desk@example.test"), "REJECT");
    EXPECT_EQ(ResolveToAlias(env, "john@example.test"), "");
}

}  // namespace
}  // namespace velmora
