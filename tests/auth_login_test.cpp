// AUTH LOGIN: the base64 decoder, the prompts, the check against the user directory and what a
// successful authentication changes for the rest of the session.
#include "session/auth_login.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "address/password_scrambling.h"
#include "address/user_directory_writer.h"
#include "server/server.h"
#include "support/engine_harness.h"

namespace velmora {
namespace {

constexpr const char* kUserPrompt = "334 VXNlcm5hbWU6\r\n";
constexpr const char* kPasswordPrompt = "334 UGFzc3dvcmQ6\r\n";
constexpr const char* kJohn = "am9obg==";        // john
constexpr const char* kSecret = "U2VjcmV0MQ==";  // Secret1
constexpr const char* kWrong = "d3Jvbmcx";       // wrong1
constexpr const char* kFailed = "535 Authentication failed\r\n";

std::string Body() {
    return "Subject: test\r\n\r\n" + std::string(80, 'x') + "\r\n";
}

TEST(Base64DecodeTest, DecodesOrAnswersQuestionMark) {
    struct Case {
        std::string text;
        std::string decoded;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"am9obg==", "john"},
        {"U2VjcmV0MQ==", "Secret1"},
        {"YWJj", "abc"},
        // An incomplete group gives the bytes completed so far.
        {"am9obg", "john"},
        {"YWI", "ab"},
        {"YQ", "a"},
        {"Y", ""},
        {"AP8=", std::string("\0\xff", 2)},
        {"+/+/", "\xfb\xff\xbf"},
        // "=" ends the decoding, but what follows must still be base64.
        {"YQ==YWJj", "a"},
        {"YQ=x", "a"},
        {"YQ==*", "?"},
        {"YQ== ", "?"},
        {"am9v bg==", "?"},
        {"*", "?"},
        {"am9obg-_", "?"},
        {"am9obg\xe4", "?"},
        {"QUIT", "AB\x13"},
    };
    for (const Case& c : cases) EXPECT_EQ(Base64Decode(c.text), c.decoded) << c.text;
}

class AuthLoginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::vector<DirectoryUser> users = {User("JOHN", "Secret1"), User("JOHNDOE", "johndoe"),
                                            User("JO", "abc"), User("MARY", "Secret1"),
                                            User("PETER", "Secret1")};
        // A second-edition account (the one kind with sub-addresses) that never expires, with a
        // size class.
        users[4].flags = 0x0100 | 0x0004 | 0x0800;
        users[3].route = "LOCAL";  // an inactive account
        std::string error;
        const std::optional<UserDirectoryFiles> files =
            BuildUserDirectory(users, DefaultPasswordKey, &error);
        ASSERT_TRUE(files) << error;
        ASSERT_TRUE(WriteUserDirectory(h.folder.path() + "/", *files, true, true, &error)) << error;
    }
    static DirectoryUser User(const std::string& name, const std::string& password) {
        DirectoryUser user;
        user.name = name;
        user.password = password;
        return user;
    }
    // 352: AUTH allowed and the log level All.
    void Start(const std::string& opts = "352,5,-,", const std::string& switches = "") {
        h.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=" + opts + "\r\n");
        ASSERT_EQ(h.Start(switches).outcome, StartupOutcome::Running);
    }
    int Greeted(const std::string& peer = "192.0.2.5", const std::string& greeting = "EHLO") {
        const int slot = h.Connect(peer);
        h.Feed(slot, greeting + " client.example\r\n");
        return slot;
    }

    EngineHarness h;
};

TEST_F(AuthLoginTest, NameAndPasswordOnTheirOwnLinesAuthenticate) {
    Start();
    const int slot = Greeted();
    EXPECT_EQ(h.Feed(slot, "AUTH LOGIN\r\n"), kUserPrompt);
    EXPECT_EQ(h.session(slot).State, SessionState::AuthWaitUser);
    EXPECT_EQ(h.Feed(slot, std::string(kJohn) + "\r\n"), kPasswordPrompt);
    EXPECT_EQ(h.session(slot).State, SessionState::AuthWaitPassword);
    EXPECT_EQ(h.session(slot).AuthUser, "john");
    EXPECT_EQ(h.Feed(slot, std::string(kSecret) + "\r\n"), "235 Authenticated\r\n");
    const Session& s = h.session(slot);
    EXPECT_EQ(s.State, SessionState::Ready);
    EXPECT_EQ(s.SessionFlags, FlagEsmtp | FlagTrusted);
    EXPECT_EQ(s.ErrorCount, 0);

    // Trusted now: a foreign recipient is relayed, and the file names the user instead of the
    // Received trace.
    EXPECT_EQ(h.Feed(slot, "MAIL FROM:<s@example.org>\r\nRCPT TO:<x@foreign.example>\r\n"),
              "250 OK\r\n250 OK\r\n");
    EXPECT_EQ(h.Feed(slot, "DATA\r\n" + Body() + ".\r\n"),
              "354 OK End with <CRLF>.<CRLF>\r\n250 Accepted\r\n");
    EXPECT_EQ(h.Spool("S0000001.OUT"),
              "Return-Path: <s@example.org>\r\nX-Auth-User: john\r\n" + Body());

    // Neither the credentials nor the prompts reach the log.
    const std::vector<std::string> log = h.LogOf(slot);
    ASSERT_GE(log.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(log.begin() + 4, log.begin() + 6),
              (std::vector<std::string>{"< AUTH LOGIN", "> 235 Authenticated"}));
    for (const std::string& line : log) {
        EXPECT_EQ(line.find("334"), std::string::npos) << line;
        EXPECT_EQ(line.find(kJohn), std::string::npos) << line;
        EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    }
}

TEST_F(AuthLoginTest, InitialResponseSkipsTheNamePromptAndUpperCasesTheName) {
    Start();
    const int slot = Greeted();
    EXPECT_EQ(h.Feed(slot, "AUTH LOGIN   " + std::string(kJohn) + "\r\n"), kPasswordPrompt);
    EXPECT_EQ(h.session(slot).AuthUser, "JOHN");
    EXPECT_EQ(h.Feed(slot, std::string(kSecret) + "\r\n"), "235 Authenticated\r\n");
    h.Feed(slot, "MAIL FROM:<s@example.org>\r\nRCPT TO:<john@example.test>\r\n");
    EXPECT_EQ(h.Feed(slot, "DATA\r\n" + Body() + ".\r\n"),
              "354 OK End with <CRLF>.<CRLF>\r\n250 Accepted\r\n");
    EXPECT_EQ(h.Spool("S0000001.IN"),
              "Return-Path: <s@example.org>\r\n"
              "Envelope-To: john@example.test\r\n"
              "X-Auth-User: JOHN\r\n" +
                  Body());
}

TEST_F(AuthLoginTest, WithoutTheOptionAuthIsAnUnknownCommand) {
    Start("96,5,-,");
    const int slot = Greeted();
    EXPECT_EQ(h.Feed(slot, "AUTH LOGIN\r\n"), "500 Syntax error: AUTH\r\n");
    EXPECT_EQ(h.session(slot).ErrorCount, 1);
}

TEST_F(AuthLoginTest, EachExchangeEndsInItsReply) {
    struct Case {
        std::string greeting;
        std::vector<std::string> lines;
        std::string replies;
        bool trusted;
    };
    const std::string prompts = std::string(kUserPrompt) + kPasswordPrompt;
    const std::string success = prompts + "235 Authenticated\r\n";
    const std::string failure = prompts + kFailed;
    const std::vector<Case> cases = {
        {"HELO", {"AUTH LOGIN"}, "500 Syntax error: AUTH\r\n", false},
        {"EHLO", {"AUTH PLAIN dGVzdA=="}, "504 Unrecognized authentication type\r\n", false},
        {"EHLO", {"AUTH"}, "504 Unrecognized authentication type\r\n", false},
        {"EHLO", {"AUTH LOGINX am9obg=="}, "504 Unrecognized authentication type\r\n", false},
        {"EHLO",
         {"MAIL FROM:<s@example.org>", "AUTH LOGIN"},
         "250 OK\r\n503 Bad sequence\r\n",
         false},
        {"EHLO", {"auth login", kJohn, kSecret}, success, true},
        // The password is compared without regard to letter case.
        {"EHLO", {"AUTH LOGIN", kJohn, "U0VDUkVUMQ=="}, success, true},
        {"EHLO", {"AUTH LOGIN", kJohn, kWrong}, failure, false},
        {"EHLO", {"AUTH LOGIN", "bm9ib2R5", kSecret}, failure, false},
        {"EHLO", {"AUTH LOGIN", "bWFyeQ==", kSecret}, failure, false},
        // Too short a name or password, or a password equal to the name, fail even where the
        // directory holds exactly that pair.
        {"EHLO", {"AUTH LOGIN", "am8=", "YWJj"}, failure, false},
        {"EHLO", {"AUTH LOGIN", "Sm9obkRvZQ==", "am9obmRvZQ=="}, failure, false},
        // Text that is not base64 decodes to "?"; "*" cancels nothing.
        {"EHLO", {"AUTH LOGIN", "*", kSecret}, failure, false},
        {"EHLO", {"AUTH LOGIN", kJohn, "*"}, failure, false},
        {"EHLO", {"AUTH LOGIN", "am9v bg==", kSecret}, failure, false},
        // The line is trimmed before it is decoded.
        {"EHLO", {"AUTH LOGIN", std::string(kJohn) + " \t", kSecret}, success, true},
        // While a prompt is open every line is a credential, QUIT included.
        {"EHLO", {"AUTH LOGIN", "QUIT", "QUIT"}, failure, false},
        {"EHLO",
         {"AUTH LOGIN", kJohn, kSecret, "AUTH LOGIN"},
         success + "503 Bad sequence\r\n",
         true},
    };
    Start();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const int slot = Greeted("192.0.2." + std::to_string(10 + i), c.greeting);
        std::string sent;
        for (const std::string& line : c.lines) sent += h.Feed(slot, line + "\r\n");
        EXPECT_EQ(sent, c.replies) << i;
        const Session& s = h.session(slot);
        EXPECT_TRUE(h.Open(slot)) << i;
        EXPECT_EQ(s.State, c.lines[0].starts_with("MAIL") ? SessionState::InTransaction
                                                          : SessionState::Ready)
            << i;
        EXPECT_EQ(s.Has(FlagTrusted), c.trusted) << i;
        // A failed attempt leaves no name behind and counts as an error.
        EXPECT_EQ(s.AuthUser.empty(), !c.trusted) << i;
        EXPECT_EQ(s.ErrorCount, c.replies.ends_with("235 Authenticated\r\n") ? 0 : 1) << i;
    }
}

TEST_F(AuthLoginTest, FailedAttemptIsLoggedAndTheThirdEndsTheSession) {
    Start();
    const int slot = Greeted();
    const std::string attempt = std::string("AUTH LOGIN\r\n") + kJohn + "\r\n" + kWrong + "\r\n";
    EXPECT_EQ(h.Feed(slot, attempt + attempt), std::string(kUserPrompt) + kPasswordPrompt +
                                                   kFailed + kUserPrompt + kPasswordPrompt +
                                                   kFailed);
    EXPECT_EQ(h.ProtocolLog(),
              "05.03.24 14:03:07 192.0.2.5       535 Authentication failed "
              "Helo=client.example\r\n"
              "05.03.24 14:03:07 192.0.2.5       535 Authentication failed "
              "Helo=client.example\r\n");
    // Still untrusted after a failure.
    EXPECT_EQ(h.Feed(slot, "MAIL FROM:<s@example.org>\r\nRCPT TO:<x@foreign.example>\r\nRSET\r\n"),
              "250 OK\r\n550 Relaying denied\r\n250 OK\r\n");
    EXPECT_EQ(h.Feed(slot, attempt),
              std::string(kUserPrompt) + kPasswordPrompt + "421 Too many errors\r\n");
    EXPECT_FALSE(h.Open(slot));
}

TEST_F(AuthLoginTest, AuthenticationLastsUntilTheConnectionEnds) {
    Start();
    const int slot = Greeted();
    h.Feed(slot, std::string("AUTH LOGIN ") + kJohn + "\r\n" + kSecret + "\r\n");
    ASSERT_TRUE(h.session(slot).Has(FlagTrusted));
    EXPECT_EQ(h.Feed(slot, "RSET\r\nMAIL FROM:<s@example.org>\r\nRSET\r\nHELO again.example\r\n"),
              "250 OK\r\n250 OK\r\n250 OK\r\n250 mx.example.test Hello again.example\r\n");
    const Session& s = h.session(slot);
    EXPECT_EQ(s.SessionFlags, FlagTrusted);
    EXPECT_EQ(s.AuthUser, "JOHN");
    // After HELO one command a packet: the client was not offered pipelining.
    EXPECT_EQ(h.Feed(slot, "MAIL FROM:<s@example.org>\r\n"), "250 OK\r\n");
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<x@foreign.example>\r\n"), "250 OK\r\n");
    // Nor does it speak ESMTP any more: AUTH is unknown again.
    EXPECT_EQ(h.Feed(slot, "AUTH LOGIN\r\n"), "500 Syntax error: AUTH\r\n");
}

TEST_F(AuthLoginTest, SecondEditionNameWithAnEmptyHeadBeforeTheDotIsRefused) {
    struct Case {
        const char* name;
        const char* base64;
        const char* reply;
    };
    // The password is handed back only for the account itself; ".PETER" is no plain account name.
    const Case cases[] = {
        {"PETER", "UEVURVI=", "235 Authenticated\r\n"},
        {".PETER", "LlBFVEVS", kFailed},
        {".peter", "LnBldGVy", kFailed},
        {"..PETER", "Li5QRVRFUg==", kFailed},
    };
    Start("352,5,-,", "KESTOVA");
    int peer = 10;
    for (const Case& c : cases) {
        const int slot = Greeted("192.0.2." + std::to_string(peer++));
        EXPECT_EQ(h.Feed(slot, std::string("AUTH LOGIN ") + c.base64 + "\r\n" + kSecret + "\r\n"),
                  std::string(kPasswordPrompt) + c.reply)
            << c.name;
        EXPECT_EQ(h.session(slot).Has(FlagTrusted), c.reply != kFailed) << c.name;
    }
}

}  // namespace
}  // namespace velmora
