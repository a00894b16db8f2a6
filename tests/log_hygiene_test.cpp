// What reaches the logs from the network: control characters blanked, AUTH secrets masked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text_util.h"
#include "server/server.h"
#include "session/command_interpreter.h"
#include "support/engine_harness.h"

namespace velmora {
namespace {

class LogHygieneTest : public ::testing::Test {
  protected:
    void Start(const std::string& opts) {
        // The options are written to the state file before start-up, and the cases differ only in
        // this Opts value.
        h.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=" + opts + "\r\n");
        // Starting with DEBUG makes the session transcript reach the logs, so client text is
        // exposed to the checks.
        ASSERT_EQ(h.Start("DEBUG").outcome, StartupOutcome::Running);
    }
    // Every text the logs hold: window lines, SMTP.LOG and SMTP.TXT.
    std::string AllLogs() const {
        std::string all;
        for (const std::string& line : h.host.shownLines) all += line + "\n";
        // The window lines, SMTP.LOG and the protocol log are joined so a single scan covers every
        // log.
        return all + h.folder.read("SMTP.LOG") + h.ProtocolLog();
    }

    EngineHarness h;
};

TEST_F(LogHygieneTest, HeaderSenderWithControlCharactersCannotForgeALogLine) {
    Start("96,5,-,");
    const int slot = h.Connect();
    h.Feed(slot, "EHLO client.example\r\nMAIL FROM:<>\r\nRCPT TO:<user@example.test>\r\nDATA\r\n");
    // A header address may hold tabs, never blanks.
    const std::string forged = "x\r17.12.26\t10:00:00\t192.0.2.9\t250\tAccepted\x01";
    h.Feed(slot, "From: <" + forged + "@x.example>\r\nSubject: bounce\r\n\r\nbody\r\n.\r\n");
    const std::string log = h.ProtocolLog();
    // The address is expected lowercased, with each control character turned into a blank; note
    // the blank left by 0x01 before "@".
    ASSERT_NE(log.find("From=x 17.12.26 10:00:00 192.0.2.9 250 accepted @x.example"),
              std::string::npos)
        << log;
    for (const std::string& text : {log, AllLogs()}) {
        // Every byte must be printable, except LF and a CR that is immediately followed by LF. A
        // CR at the very end reads the string's terminating null and fails.
        for (size_t i = 0; i < text.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c == '\n') continue;
            if (c == '\r') {
                EXPECT_EQ(text[i + 1], '\n') << "bare CR at " << i;
                continue;
            }
            EXPECT_GE(c, 32) << "control character at " << i;
        }
    }
}

TEST_F(LogHygieneTest, AuthSecretsNeverReachALog) {
    // user "alice", password "secret"; PLAIN "\0alice\0secret".
    const std::string user = "YWxpY2U=";
    const std::string password = "c2VjcmV0";
    const std::string plain = "AGFsaWNlAHNlY3JldA==";
    struct Case {
        const char* name;
        const char* opts;  // with or without the AUTH option
        std::vector<std::string> lines;
        std::vector<std::string> logged;  // the "<" lines of the window log, in order
    };
    // PLAIN and LOGIN initial responses are masked inline, and a LOGIN password sent after its
    // initial response is not logged at all. When AUTH is not offered, or is refused inside a
    // transaction, the credential lines that follow are still logged only as "****".
    const std::vector<Case> cases = {
        {"PLAIN with its initial response",
         "352,5,-,",
         {"AUTH PLAIN " + plain},
         {"< AUTH PLAIN ****"}},
        {"LOGIN with its initial response",
         "352,5,-,",
         {"auth login " + user, password},
         {"< auth login ****"}},
        {"AUTH not offered: credentials sent anyway",
         "96,5,-,",
         {"AUTH PLAIN", plain, "NOOP"},
         {"< AUTH PLAIN", "< ****", "< NOOP"}},
        {"AUTH refused with 503 inside a transaction: both lines after it",
         "352,5,-,",
         {"MAIL FROM:<s@example.org>", "AUTH LOGIN", user, password},
         {"< MAIL FROM:<s@example.org>", "< AUTH LOGIN", "< ****", "< ****"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh harness per case keeps one case's logs from showing up in another.
        EngineHarness fresh;
        fresh.folder.write("TAVELKIN.INI", std::string("[SMTP]\r\nOpts=") + c.opts + "\r\n");
        ASSERT_EQ(fresh.Start("DEBUG").outcome, StartupOutcome::Running);
        const int slot = fresh.Connect();
        fresh.Feed(slot, "EHLO client.example\r\n");
        for (const std::string& line : c.lines) fresh.Feed(slot, line + "\r\n");
        std::vector<std::string> logged;
        for (const std::string& text : fresh.LogOf(slot))
            if (text.rfind("< ", 0) == 0 && text != "< EHLO client.example") logged.push_back(text);
        EXPECT_EQ(logged, c.logged);
        std::string all;
        for (const std::string& line : fresh.host.shownLines) all += line + "\n";
        all += fresh.folder.read("SMTP.LOG") + fresh.ProtocolLog();
        for (const std::string& secret : {user, password, plain}) {
            EXPECT_EQ(all.find(secret), std::string::npos) << secret;
            // The upper-cased form is checked too, so a secret cannot survive in an upper-cased
            // copy of the line.
            EXPECT_EQ(all.find(ToUpperAnsi(secret)), std::string::npos) << secret;
        }
    }
}

}  // namespace
}  // namespace velmora
