// STARTTLS and AUTH beside TLS in the engine, on the fake socket layer: what EHLO offers before
// and after, the command's replies, the fresh start after the handshake (nothing sent in clear
// behind the command survives it), AUTH refused in clear and PLAIN and LOGIN under TLS, and what
// the trace header and the outcome lines say of the TLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "address/password_scrambling.h"
#include "address/user_directory_writer.h"
#include "server/server.h"
#include "support/engine_harness.h"

namespace velmora {
namespace {

// The trailing comment names the text this base64 encodes; it is fed as the first response of AUTH
// LOGIN.
constexpr const char* kJohn = "am9obg==";        // john
constexpr const char* kSecret = "U2VjcmV0MQ==";  // Secret1
constexpr const char* kVersion13 = "TLSv1.3";
constexpr const char* kSuite = "TLS_AES_256_GCM_SHA384";
constexpr const char* kReady = "220 Ready to start TLS\r\n";
constexpr const char* kNeedTls =
    "538 5.7.11 Encryption required for requested authentication mechanism\r\n";

// "authzid NUL authcid NUL password" in base64, as a client builds AUTH PLAIN's response.
std::string Plain(const std::string& authzid, const std::string& user,
                  const std::string& password) {
    // The standard base64 alphabet: index 0 to 63 picks one character for each 6-bit group.
    static const char* kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The three parts are joined by NUL bytes. With an empty authzid, john and Secret1 the raw
    // string is 0+1+4+1+7 = 13 bytes long.
    const std::string raw = authzid + '\0' + user + '\0' + password;
    std::string out;
    for (size_t i = 0; i < raw.size(); i += 3) {
        // n is how many real bytes this group of three has, from 1 to 3. Only the last group can
        // have fewer than 3.
        const size_t n = std::min<size_t>(3, raw.size() - i);
        uint32_t v = 0;
        // This packs the group into a 24-bit value, big end first. Missing bytes of a short last
        // group count as zero.
        for (size_t k = 0; k < 3; ++k)
            v = (v << 8) | (k < n ? static_cast<unsigned char>(raw[i + k]) : 0u);
        // Each group gives n+1 characters, and '=' fills the rest up to 4. For 13 bytes there are
        // four full groups (16 characters), then one byte with n=1 (2 characters plus "=="), so 20
        // characters in all.
        for (size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

// A message body with one 80-character line. The spool checks in these tests look for it.
std::string Body() {
    return "Subject: test\r\n\r\n" + std::string(80, 'x') + "\r\n";
}

class StartTlsTest : public ::testing::Test {
  protected:
    // Each test gets a user directory with the single user JOHN and password Secret1, scrambled
    // with the default key. It is written into the program folder before any Start.
    void SetUp() override {
        DirectoryUser john;
        john.name = "JOHN";
        john.password = "Secret1";
        std::string error;
        const std::optional<UserDirectoryFiles> files =
            BuildUserDirectory({john}, DefaultPasswordKey, &error);
        ASSERT_TRUE(files) << error;
        ASSERT_TRUE(WriteUserDirectory(h.folder.path() + "/", *files, true, true, &error)) << error;
    }
    // 352: AUTH allowed and the log level All.
    void Start(bool tls, const std::string& extraKeys = "") {
        // This tells the fake socket layer whether it can do TLS. Without it, STARTTLS is neither
        // offered nor accepted.
        h.sockets.tls = tls;
        // The extra keys follow the Opts line, so they land in the [SMTP] section.
        h.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=352,5,-,\r\n" + extraKeys);
        ASSERT_EQ(h.Start().outcome, StartupOutcome::Running);
    }
    // Past the greeting and STARTTLS, the handshake reported done.
    int Secured(const std::string& peer = "192.0.2.5") {
        const int slot = h.Connect(peer);
        EXPECT_EQ(h.Feed(slot, "STARTTLS\r\n"), kReady);
        // This stands in for the socket layer reporting a finished handshake with its protocol
        // version and cipher suite.
        h.server.OnTlsReady(slot, kVersion13, kSuite);
        return slot;
    }
    std::string Ehlo(int slot) { return h.Feed(slot, "EHLO client.example\r\n"); }

    EngineHarness h;
};

// With no TLS, AuthWithoutTls=0 has no effect: AUTH LOGIN is still offered and works in clear.
// STARTTLS is an unknown command, and PLAIN is not recognised.
TEST_F(StartTlsTest, WithoutACertificateNothingChanges) {
    Start(false, "AuthWithoutTls=0\r\n");
    const int slot = h.Connect();
    EXPECT_EQ(Ehlo(slot),
              "250-mx.example.test\r\n250-PIPELINING\r\n250-AUTH LOGIN\r\n250-8BITMIME\r\n"
              "250 SIZE 5242880\r\n");
    EXPECT_EQ(h.Feed(slot, "STARTTLS\r\n"), "500 Syntax error: STARTTLS\r\n");
    EXPECT_FALSE(h.sockets.connections[slot].tlsStartedAfter);
    EXPECT_EQ(h.Feed(slot, "AUTH PLAIN " + Plain("", "john", "Secret1") + "\r\n"),
              "504 Unrecognized authentication type\r\n");
    // The user name goes as LOGIN's initial response and the password in the next line, in one
    // write. So only the password challenge is sent before the 235.
    EXPECT_EQ(h.Feed(slot, std::string("AUTH LOGIN ") + kJohn + "\r\n" + kSecret + "\r\n"),
              "334 UGFzc3dvcmQ6\r\n235 Authenticated\r\n");
}

// The table shows the rules. STARTTLS is offered only in clear and only while TLS is possible.
// AUTH in clear needs AuthWithoutTls=1 as well as the AUTH option. Under TLS the AUTH option alone
// decides. 352 and 96 differ here only in the AUTH line. In the tarpit case PIPELINING is absent.
TEST(StartTlsOffers, EhloOffersStartTlsBeforeAndAuthAfter) {
    struct Case {
        const char* name;
        std::string keys;
        bool secured;
        std::string offers;  // the lines between the name and 8BITMIME
    };
    const Case cases[] = {
        {"in clear", "Opts=352,5,-,\r\n", false, "250-PIPELINING\r\n250-STARTTLS\r\n"},
        {"in clear, AUTH allowed", "Opts=352,5,-,\r\nAuthWithoutTls=1\r\n", false,
         "250-PIPELINING\r\n250-STARTTLS\r\n250-AUTH PLAIN LOGIN\r\n"},
        {"in clear, AUTH option off", "Opts=96,5,-,\r\nAuthWithoutTls=1\r\n", false,
         "250-PIPELINING\r\n250-STARTTLS\r\n"},
        {"under TLS", "Opts=352,5,-,\r\n", true, "250-PIPELINING\r\n250-AUTH PLAIN LOGIN\r\n"},
        {"under TLS, AUTH option off", "Opts=96,5,-,\r\n", true, "250-PIPELINING\r\n"},
        {"under TLS, tarpit", "Opts=872,5,-,\r\n", true, "250-AUTH PLAIN LOGIN\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own harness, because the settings are read only at start-up.
        EngineHarness h;
        h.sockets.tls = true;
        h.folder.write("TAVELKIN.INI", "[SMTP]\r\n" + c.keys);
        ASSERT_EQ(h.Start().outcome, StartupOutcome::Running);
        const int slot = h.Connect();
        if (c.secured) {
            h.Feed(slot, "STARTTLS\r\n");
            h.server.OnTlsReady(slot, kVersion13, kSuite);
        }
        EXPECT_EQ(h.Feed(slot, "EHLO client.example\r\n"),
                  "250-mx.example.test\r\n" + c.offers + "250-8BITMIME\r\n250 SIZE 5242880\r\n");
    }
}

// The cases cover these replies: STARTTLS before EHLO is accepted, and so is a lower-case command.
// An argument gives 501, and an open transaction gives 503. A refusal never closes the connection.
TEST_F(StartTlsTest, CommandRepliesFollowRfc3207) {
    Start(true);
    struct Case {
        const char* name;
        std::string before;
        std::string line;
        std::string reply;
        bool started;
    };
    const Case cases[] = {
        {"before EHLO", "", "STARTTLS", kReady, true},
        {"after EHLO", "EHLO client.example\r\n", "starttls", kReady, true},
        {"with an argument", "EHLO client.example\r\n", "STARTTLS now",
         "501 Syntax error (no parameters allowed)\r\n", false},
        {"inside a transaction", "EHLO client.example\r\nMAIL FROM:<a@example.org>\r\n", "STARTTLS",
         "503 Bad sequence\r\n", false},
    };
    int peer = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int slot = h.Connect("192.0.2." + std::to_string(peer++));
        h.Feed(slot, c.before);
        // This is everything sent before the command. It is used to check where the switch to TLS
        // happened.
        const std::string sentBefore = h.sockets.connections[slot].sent;
        EXPECT_EQ(h.Feed(slot, c.line + "\r\n"), c.reply);
        // tlsStartedAfter holds the bytes sent when TLS was switched on. Without a value, TLS was
        // never started on this connection.
        const auto& started = h.sockets.connections[slot].tlsStartedAfter;
        EXPECT_EQ(started.has_value(), c.started);
        // The switch comes after the 220 has been handed to the socket layer in clear.
        if (c.started) {
            // The whole clear text up to and including the 220 was out before the switch. A 220
            // sent after the switch would be sent inside TLS.
            EXPECT_EQ(*started, sentBefore + kReady);
        }
        EXPECT_TRUE(h.Open(slot));
    }
    // A second STARTTLS inside TLS.
    const int slot = Secured();
    Ehlo(slot);
    // A connection already under TLS refuses a second STARTTLS with 503 and stays open.
    EXPECT_EQ(h.Feed(slot, "STARTTLS\r\n"), "503 TLS already active\r\n");
    EXPECT_TRUE(h.Open(slot));
}

// Only the EHLO and STARTTLS replies come back. RSET and MAIL, which arrived in clear behind
// STARTTLS, get no reply.
TEST_F(StartTlsTest, InputSentInClearBehindStartTlsIsNeverExecuted) {
    Start(true);
    const int slot = h.Connect();
    // One write: the handshake must not find these commands waiting as if sent inside TLS.
    EXPECT_EQ(
        h.Feed(slot, "EHLO client.example\r\nSTARTTLS\r\nRSET\r\nMAIL FROM:<a@example.org>\r\n"),
        "250-mx.example.test\r\n250-PIPELINING\r\n250-STARTTLS\r\n250-8BITMIME\r\n"
        "250 SIZE 5242880\r\n" +
            std::string(kReady));
    // The rest of the input buffer is dropped at STARTTLS, not kept for after the handshake.
    EXPECT_EQ(h.session(slot).InputBuffer, "");
    // While the handshake is waiting, the idle timer is set to 0 (off).
    EXPECT_EQ(h.session(slot).Waiting, WaitKind::TlsHandshake);
    // The handshake has its own time-out; the idle timer waits.
    EXPECT_EQ(h.sockets.connections[slot].idleMs, 0);
    // A socket layer that handed over bytes before the handshake ended would not get them run.
    EXPECT_EQ(h.Feed(slot, "NOOP\r\n"), "");
    h.server.OnTlsReady(slot, kVersion13, kSuite);
    EXPECT_EQ(h.session(slot).InputBuffer, "");
    // When the handshake is done, the normal idle time-out is set again.
    EXPECT_EQ(h.sockets.connections[slot].idleMs, h.server.table.idleMs);
    // Afresh: no HELO name, no transaction, so MAIL is out of sequence.
    EXPECT_EQ(h.Feed(slot, "MAIL FROM:<a@example.org>\r\n"), "503 Bad sequence\r\n");
    // Log lines that start with "< " are the commands the session ran. NOOP, RSET and the MAIL
    // sent in clear must not appear among them.
    std::vector<std::string> commands;
    for (const std::string& line : h.LogOf(slot))
        if (line.rfind("< ", 0) == 0) commands.push_back(line);
    EXPECT_EQ(commands, (std::vector<std::string>{"< EHLO client.example", "< STARTTLS",
                                                  "< MAIL FROM:<a@example.org>"}));
    const std::vector<std::string> log = h.LogOf(slot);
    EXPECT_NE(std::find(log.begin(), log.end(), "Discarded 33 bytes sent in clear behind STARTTLS"),
              log.end());
    // The log names the negotiated version and suite exactly as OnTlsReady passed them.
    EXPECT_NE(std::find(log.begin(), log.end(), "TLS TLSv1.3 TLS_AES_256_GCM_SHA384"), log.end());
}

TEST_F(StartTlsTest, TheSessionStartsAfreshAfterTheHandshake) {
    // AuthWithoutTls=1 makes AUTH work in clear here. The Trusted key marks 10.9.x.x clients as
    // trusted by address.
    Start(true, "AuthWithoutTls=1\r\nTrusted=10.9.0.0/16\r\n");
    const int slot = h.Connect();
    EXPECT_EQ(h.Feed(slot, "EHLO before.example\r\nAUTH LOGIN " + std::string(kJohn) + "\r\n" +
                               kSecret + "\r\n"),
              "250-mx.example.test\r\n250-PIPELINING\r\n250-STARTTLS\r\n"
              "250-AUTH PLAIN LOGIN\r\n250-8BITMIME\r\n250 SIZE 5242880\r\n"
              "334 UGFzc3dvcmQ6\r\n235 Authenticated\r\n");
    // The AUTH in clear has set the trusted flag, and the handshake is expected to drop it.
    ASSERT_TRUE(h.session(slot).Has(FlagTrusted));
    EXPECT_EQ(h.Feed(slot, "STARTTLS\r\n"), kReady);
    h.server.OnTlsReady(slot, kVersion13, kSuite);
    const Session& s = h.session(slot);
    // After the handshake the session is Greeted again. Its flags, its authenticated user and its
    // HELO name are all cleared.
    EXPECT_EQ(s.State, SessionState::Greeted);
    EXPECT_EQ(s.SessionFlags, 0u);
    EXPECT_EQ(s.AuthUser, "");
    EXPECT_EQ(s.HeloName, "");
    EXPECT_TRUE(s.Secure());
    // The authentication in clear is gone: a foreign recipient is no longer relayed.
    Ehlo(slot);
    // A foreign recipient is refused because the trust from the earlier AUTH is gone.
    EXPECT_EQ(h.Feed(slot, "MAIL FROM:<s@example.org>\r\nRCPT TO:<x@foreign.example>\r\n"),
              "250 OK\r\n550 Relaying denied\r\n");

    // A client of a trusted network stays trusted: its address is no claim of the client's.
    const int trusted = h.Connect("10.9.1.1");
    ASSERT_TRUE(h.session(trusted).Has(FlagTrusted));
    h.Feed(trusted, "EHLO before.example\r\nSTARTTLS\r\n");
    h.server.OnTlsReady(trusted, kVersion13, kSuite);
    // For a trusted-network client, exactly the trusted flag survives the reset. Every other flag
    // is still cleared.
    EXPECT_EQ(h.session(trusted).SessionFlags, static_cast<uint32_t>(FlagTrusted));
}

TEST_F(StartTlsTest, AuthInClearIsRefusedWithoutRevealingTheSecret) {
    Start(true);
    const int slot = h.Connect();
    Ehlo(slot);
    // The credentials a client sends right behind the refused AUTH stay out of the log.
    EXPECT_EQ(h.Feed(slot, std::string("AUTH LOGIN\r\n") + kJohn + "\r\n"),
              std::string(kNeedTls) + "500 Syntax error: AM9OBG==\r\n");
    EXPECT_EQ(h.session(slot).ErrorCount, 2);
    const int other = h.Connect("192.0.2.6");
    Ehlo(other);
    // AUTH PLAIN with an initial response is refused in the same way. The session stays Ready and
    // untrusted.
    EXPECT_EQ(h.Feed(other, "AUTH PLAIN " + Plain("", "john", "Secret1") + "\r\n"), kNeedTls);
    EXPECT_EQ(h.session(other).State, SessionState::Ready);
    EXPECT_FALSE(h.session(other).Has(FlagTrusted));
    // Neither the LOGIN user line nor the PLAIN response may show up in either session's log,
    // whichever way they were refused.
    for (int s : {slot, other}) {
        for (const std::string& line : h.LogOf(s)) {
            EXPECT_EQ(line.find(kJohn), std::string::npos) << line;
            EXPECT_EQ(line.find(Plain("", "john", "Secret1")), std::string::npos) << line;
        }
    }
    // The protocol log records the 538 refusal.
    EXPECT_NE(h.ProtocolLog().find("538 5.7.11 Encryption required"), std::string::npos);
}

TEST_F(StartTlsTest, PlainAndLoginUnderTls) {
    Start(true);
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string replies;
        bool trusted;
    };
    // In every case the session stays Ready afterwards, whether authentication succeeded, failed
    // or was cancelled.
    const std::string ok = "235 Authenticated\r\n";
    const std::string failed = "535 Authentication failed\r\n";
    // The JOHN authzid case passes because the authzid names the same user as the authcid. A
    // different authzid ("mary") fails even with the right password.
    const Case cases[] = {
        {"PLAIN with an initial response",
         {"AUTH PLAIN " + Plain("", "john", "Secret1")},
         ok,
         true},
        {"PLAIN after an empty challenge",
         {"AUTH PLAIN", Plain("", "john", "Secret1")},
         "334 \r\n" + ok,
         true},
        {"PLAIN, authzid the same user",
         {"auth plain " + Plain("JOHN", "john", "secret1")},
         ok,
         true},
        {"PLAIN, authzid another user",
         {"AUTH PLAIN " + Plain("mary", "john", "Secret1")},
         failed,
         false},
        {"PLAIN, wrong password", {"AUTH PLAIN " + Plain("", "john", "wrong1")}, failed, false},
        {"PLAIN, not base64", {"AUTH PLAIN", "a*b"}, "334 \r\n" + failed, false},
        {"PLAIN, one NUL only", {"AUTH PLAIN am9obgBTZWNyZXQx"}, failed, false},
        {"PLAIN, empty response", {"AUTH PLAIN ="}, failed, false},
        {"PLAIN, cancelled",
         {"AUTH PLAIN", "*"},
         "334 \r\n501 Authentication cancelled\r\n",
         false},
        {"LOGIN",
         {"AUTH LOGIN", kJohn, kSecret},
         "334 VXNlcm5hbWU6\r\n334 UGFzc3dvcmQ6\r\n" + ok,
         true},
    };
    int peer = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int slot = Secured("192.0.2." + std::to_string(peer++));
        Ehlo(slot);
        std::string sent;
        // The lines go in one by one. The replies to each are joined so they can be compared with
        // the expected sequence.
        for (const std::string& line : c.lines) sent += h.Feed(slot, line + "\r\n");
        EXPECT_EQ(sent, c.replies);
        const Session& s = h.session(slot);
        EXPECT_EQ(s.State, SessionState::Ready);
        EXPECT_EQ(s.Has(FlagTrusted), c.trusted);
        // A user name is stored only when authentication succeeds.
        EXPECT_EQ(s.AuthUser.empty(), !c.trusted);
        // Neither the response nor any part of it reaches the log.
        for (const std::string& line : h.LogOf(slot)) {
            for (size_t i = 1; i < c.lines.size(); ++i)
                EXPECT_EQ(line.find(c.lines[i]), std::string::npos) << line;
            EXPECT_EQ(line.find(Plain("", "john", "Secret1")), std::string::npos) << line;
            EXPECT_EQ(line.find("334"), std::string::npos) << line;
        }
        // This applies only when the first line carries an initial response after "AUTH PLAIN "
        // (11 characters). It is logged as its first 10 characters plus " ****". For example,
        // "AUTH PLAIN =" becomes "< AUTH PLAIN ****", and "auth plain …" keeps its lower case.
        if (c.lines[0].size() > 11) {
            const std::vector<std::string> log = h.LogOf(slot);
            EXPECT_NE(std::find(log.begin(), log.end(), "< " + c.lines[0].substr(0, 10) + " ****"),
                      log.end());
        }
    }
}

TEST_F(StartTlsTest, TraceHeaderAndOutcomeLinesNameTheTls) {
    Start(true);
    const int slot = Secured();
    // The whole session goes as one pipelined write after the handshake. Under TLS, EHLO lists
    // AUTH and no STARTTLS.
    EXPECT_EQ(h.Feed(slot,
                     "EHLO client.example\r\nMAIL FROM:<s@example.org>\r\n"
                     "RCPT TO:<john@example.test>\r\nDATA\r\n" +
                         Body() + ".\r\n"),
              "250-mx.example.test\r\n250-PIPELINING\r\n250-AUTH PLAIN LOGIN\r\n250-8BITMIME\r\n"
              "250 SIZE 5242880\r\n250 OK\r\n250 OK\r\n354 OK End with <CRLF>.<CRLF>\r\n"
              "250 Accepted\r\n");
    const std::string file = h.Spool("S0000001.IN");
    // Under TLS the Received header says ESMTPS and adds the version and suite in brackets.
    EXPECT_NE(file.find("Received: from [192.0.2.5] (helo=client.example)\r\n"
                        "\tby mx.example.test with ESMTPS (TLSv1.3 TLS_AES_256_GCM_SHA384) "
                        "(Velmora-SMTP 1.60);\r\n"),
              std::string::npos)
        << file;
    // The protocol log's outcome line ends with TLS= and the version only, without the suite.
    EXPECT_NE(h.ProtocolLog().find("250 Accepted To=john@example.test From=s@example.org "
                                   "Helo=client.example TLS=TLSv1.3\r\n"),
              std::string::npos)
        << h.ProtocolLog();
    // The same outcome goes to the host as an event line, which also names the spool file.
    EXPECT_NE(std::find(h.host.events.begin(), h.host.events.end(),
                        "<6>[1] 192.0.2.5: 250 Accepted Spool=S0000001.IN "
                        "To=john@example.test From=s@example.org Helo=client.example "
                        "TLS=TLSv1.3"),
              h.host.events.end());

    // In clear the same message says ESMTP and the lines name no TLS.
    const int plain = h.Connect("192.0.2.6");
    h.Feed(plain,
           "EHLO client.example\r\nMAIL FROM:<s@example.org>\r\n"
           "RCPT TO:<john@example.test>\r\nDATA\r\n" +
               Body() + ".\r\n");
    // The same message in clear says ESMTP and has no TLS bracket.
    EXPECT_NE(h.Spool("S0000002.IN").find("\tby mx.example.test with ESMTP (Velmora-SMTP 1.60);"),
              std::string::npos);
    // The first and last "TLS=" in the protocol log are at the same place. So only the first
    // message's line names TLS.
    EXPECT_EQ(h.ProtocolLog().rfind("TLS="), h.ProtocolLog().find("TLS="));
}

TEST_F(StartTlsTest, FailedHandshakeClosesTheSession) {
    Start(true);
    const int slot = h.Connect();
    h.Feed(slot, "EHLO client.example\r\nSTARTTLS\r\n");
    // A failed handshake is fatal for the session. It closes the connection and returns the slot
    // to Idle.
    h.server.OnTlsFailed(slot, "unsupported protocol");
    EXPECT_FALSE(h.Open(slot));
    EXPECT_EQ(h.session(slot).State, SessionState::Idle);
    const std::vector<std::string> log = h.LogOf(slot);
    // The failure reason is logged just before "Disconnected".
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(
        std::vector<std::string>(log.end() - 2, log.end()),
        (std::vector<std::string>{"TLS handshake failed: unsupported protocol", "Disconnected"}));
    // A late report for a slot already closed changes nothing.
    h.server.OnTlsReady(slot, kVersion13, kSuite);
    EXPECT_FALSE(h.session(slot).Secure());
}

TEST_F(StartTlsTest, TheSlotsNextConnectionStartsInClear) {
    Start(true);
    const int slot = Secured();
    h.Feed(slot, "QUIT\r\n");
    ASSERT_FALSE(h.Open(slot));
    // The freed slot is reused. None of the old connection's TLS state carries over: STARTTLS is
    // offered and accepted again.
    const int next = h.Connect();
    ASSERT_EQ(next, slot);
    EXPECT_FALSE(h.session(next).Secure());
    EXPECT_NE(Ehlo(next).find("250-STARTTLS\r\n"), std::string::npos);
    EXPECT_EQ(h.Feed(next, "STARTTLS\r\n"), kReady);
}

TEST_F(StartTlsTest, ImplicitTlsKeepsTheGreetedSession) {
    Start(true);
    const int slot = h.Connect();
    // With implicit TLS the greeting has already gone out in clear terms of the session.
    const std::string greeting = h.sockets.connections[slot].sent;
    // The implicit port's handshake ends before the client can say anything.
    h.server.OnTlsReady(slot, kVersion13, kSuite);
    EXPECT_EQ(h.sockets.connections[slot].sent, greeting);
    EXPECT_EQ(h.session(slot).State, SessionState::Greeted);
    EXPECT_TRUE(h.session(slot).Secure());
    EXPECT_EQ(Ehlo(slot),
              "250-mx.example.test\r\n250-PIPELINING\r\n250-AUTH PLAIN LOGIN\r\n"
              "250-8BITMIME\r\n250 SIZE 5242880\r\n");
    // Because the session is secure, AUTH PLAIN works at once without any STARTTLS.
    EXPECT_EQ(h.Feed(slot, "AUTH PLAIN " + Plain("", "john", "Secret1") + "\r\n"),
              "235 Authenticated\r\n");
}

}  // namespace
}  // namespace velmora
