// The command interpreter: the read handler, the command table, HELO/EHLO, MAIL FROM, RCPT TO,
// the reply step and the text helpers behind them.
#include "session/command_interpreter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "address/password_scrambling.h"
#include "address/user_directory_writer.h"
#include "server/server.h"
#include "state/smtp_keys.h"
#include "support/engine_harness.h"

namespace velmora {
namespace {

// Every protocol-log line written under the harness starts with this stamp, so expected lines are
// built by prefixing it.
constexpr const char* kStamp = "05.03.24 14:03:07 ";
// Only the [Start] section; WriteGatewayIni appends whatever sections a test needs.
constexpr const char* kGatewayStart =
    "[Start]\r\nDomain=example.test\r\nSMSDomain=mx.example.test\r\n";
// The "|" in DaemonInfo shows up as a blank in the wire footer ". Call us Mon-Fri".
constexpr const char* kFooterStart =
    "[Start]\r\nDomain=example.test\r\nSMSDomain=mx.example.test\r\nDaemonInfo=Call us|Mon-Fri\r\n";

// How far a connection gets before the line under test: connected only, after EHLO, or after EHLO
// and MAIL FROM.
enum class Stage { Greeted, Ready, InTransaction };

std::string Peer(size_t n) {
    return "192.0.2." + std::to_string(10 + n);
}

class InterpreterTest : public ::testing::Test {
  protected:
    // 96 in the option word is the log level All, so every outcome reaches SMTP.TXT.
    void Start(const std::string& opts = "96,5,-,", const std::string& switches = "") {
        // The file is written before the harness starts, so the option word and the switches are
        // the only settings a test varies.
        h.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=" + opts + "\r\n");
        ASSERT_EQ(h.Start(switches).outcome, StartupOutcome::Running);
    }
    void WriteGatewayIni(const std::string& start, const std::string& sections) {
        // Tests call this before Start.
        h.folder.write("GATEWAY.INI", start + sections);
    }
    // Replies to the setup lines are discarded; only the reply to the line under test is compared.
    int Open(Stage stage, const std::string& peer = "192.0.2.5") {
        const int slot = h.Connect(peer);
        if (stage != Stage::Greeted) h.Feed(slot, "EHLO client.example\r\n");
        if (stage == Stage::InTransaction) h.Feed(slot, "MAIL FROM:<sender@example.org>\r\n");
        return slot;
    }

    EngineHarness h;
};

// ---------------------------------------------------------------------------------------------
// Text helpers

TEST(InterpreterTextTest, LastLineIsTheTextAfterTheLastLineFeed) {
    // Everything after the last LF: a reply that ends in CRLF gives "", and so does an empty one.
    EXPECT_EQ(LastLine("250 OK"), "250 OK");
    EXPECT_EQ(LastLine("211-SMTP statistics: X-STATS\r\n211 See RFC 2821"), "211 See RFC 2821");
    EXPECT_EQ(LastLine("250-a\r\n250-b\r\n250 SIZE 1"), "250 SIZE 1");
    EXPECT_EQ(LastLine("250 OK\r\n"), "");
    EXPECT_EQ(LastLine(""), "");
}

TEST(InterpreterTextTest, StripAddressTakesTheBareAddress) {
    struct Case {
        std::string text;
        std::string address;
    };
    // Brackets are optional and may be unmatched, and the last "<" wins over earlier text.
    // Trailing dots and blanks go, but a blank inside is refused. With "@b.example" being 10
    // characters, 245 + 10 = 255 is the longest address kept and 256 gives "".
    const std::vector<Case> cases = {
        {"<a@b.example>", "a@b.example"},
        {"  a@b.example  ", "a@b.example"},
        {"John <a@b.example> (home)", "a@b.example"},
        {"<a@b.example", "a@b.example"},
        {"a@b.example>", "a@b.example"},
        {"x>y<a@b.example>", "a@b.example"},
        {"< a@b.example >", "a@b.example"},
        {"<a@b.example..>", "a@b.example"},
        {"<a@b.example. >", "a@b.example"},
        // Blanks are trimmed before the dots, so a blank behind a dot stays inside.
        {"<a@b.example .>", ""},
        {"<a b@c.example>", ""},
        {"<>", ""},
        {"", ""},
        {"<" + std::string(245, 'x') + "@b.example>", std::string(245, 'x') + "@b.example"},
        {"<" + std::string(246, 'x') + "@b.example>", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(StripAddress(c.text), c.address) << c.text;
}

TEST(InterpreterTextTest, RemoveQuotedDropsQuotesAndComments) {
    struct Case {
        std::string text;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"\"Doe, John\" <j@d.example>", " <j@d.example>"},
        {"j@d.example (John Doe)", "j@d.example "},
        {"'Joe' <j@d.example>", " <j@d.example>"},
        {"\"a\" 'b' (c) <d@e.example>", "   <d@e.example>"},
        // An unmatched quote takes one character along, an unmatched "(" the rest.
        {"\"unterminated", "nterminated"},
        {"a'b", "a"},
        {"x@y.example (comment", "x@y.example "},
        // Double quotes are handled before parentheses, whatever their order in the text.
        {"(\"x) y\" z", ""},
        {"plain@d.example", "plain@d.example"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(RemoveQuoted(c.text), c.result) << c.text;
}

TEST(InterpreterTextTest, AppendRecipientFoldsLongLines) {
    std::string list;
    // The first address gets no separator; each later one follows ", ".
    AppendRecipient(list, "a@b.example");
    EXPECT_EQ(list, "a@b.example");
    AppendRecipient(list, "c@d.example");
    EXPECT_EQ(list, "a@b.example, c@d.example");

    // Without a CR the position P is 1: a 40-character list takes a 26-character address on the
    // same line (40 - 1 + 26 = 65), but not a 27-character one.
    const std::string forty(40, 'l');
    std::string same = forty;
    AppendRecipient(same, std::string(26, 'a'));
    EXPECT_EQ(same, forty + ", " + std::string(26, 'a'));
    std::string folded = forty;
    AppendRecipient(folded, std::string(27, 'a'));
    EXPECT_EQ(folded, forty + ",\r\n\t" + std::string(27, 'a'));

    // After a fold only the text from the last CR counts: 30 characters after the CR at P = 42
    // (84 - 42 = 32 with the CR LF TAB) take a 33-character address, not a 34-character one.
    const std::string twice = forty + ",\r\n\t" + std::string(30, 'b');
    std::string second = twice;
    AppendRecipient(second, std::string(33, 'c'));
    EXPECT_EQ(second, twice + ", " + std::string(33, 'c'));
    // Reset, so the 34-character case starts from the same list as the 33-character one.
    second = twice;
    AppendRecipient(second, std::string(34, 'c'));
    EXPECT_EQ(second, twice + ",\r\n\t" + std::string(34, 'c'));
}

TEST(InterpreterTextTest, SizeTextInBytesKilobytesOrMegabytes) {
    struct Case {
        int64_t bytes;
        std::string text;
    };
    // Up to 4095 the size is given in bytes and up to 8388608 in whole KB (25000 / 1024 = 24).
    // Above that it is whole MB, so 8388609 gives 8 and 2147483647 gives 2047, both rounded down.
    const std::vector<Case> cases = {
        {0, "0 bytes"},    {4095, "4095 bytes"}, {4096, "4 KB"},
        {25000, "24 KB"},  {5242880, "5120 KB"}, {8388608, "8192 KB"},
        {8388609, "8 MB"}, {10485760, "10 MB"},  {2147483647, "2047 MB"},
    };
    for (const Case& c : cases) EXPECT_EQ(SizeText(c.bytes), c.text) << c.bytes;
}

// ---------------------------------------------------------------------------------------------
// Read handler

TEST_F(InterpreterTest, TwoCommandsInOnePacketAreAnsweredInOrder) {
    Start();
    const int slot = h.Connect();
    // Both lines arrive in one Feed and both replies come back from it.
    EXPECT_EQ(h.Feed(slot, "HELO client.example\r\nNOOP\r\n"),
              "250 mx.example.test Hello client.example\r\n250 OK\r\n");
    EXPECT_EQ(h.session(slot).InputBuffer, "");
}

TEST_F(InterpreterTest, AWaitingSessionKeepsItsInputUntilResumed) {
    Start();
    const int slot = h.Connect();
    const int other = h.Connect(Peer(1));
    // While Waiting is set, the read handler only buffers input and sends nothing.
    h.session(slot).Waiting = WaitKind::DnsblVerdict;
    EXPECT_EQ(h.Feed(slot, "HELO client.example\r\nNOOP\r\n"), "");
    EXPECT_EQ(h.session(slot).InputBuffer, "HELO client.example\r\nNOOP\r\n");
    // The other session is answered at once, so one session's wait does not hold others back.
    EXPECT_EQ(h.Feed(other, "NOOP\r\n"), "250 OK\r\n");
    h.session(slot).Waiting = WaitKind::None;
    // The send position is noted first, so only the replies produced by Resume are compared.
    const size_t before = h.sockets.connections[slot].sent.size();
    // Resume works off the held buffer once Waiting is None again, giving the replies the original
    // reads would have given.
    h.server.interpreter.Resume(h.session(slot));
    EXPECT_EQ(h.sockets.connections[slot].sent.substr(before),
              "250 mx.example.test Hello client.example\r\n250 OK\r\n");
    EXPECT_EQ(h.session(slot).InputBuffer, "");
}

TEST_F(InterpreterTest, LinesEndOnlyAtCrLf) {
    struct Case {
        std::vector<std::string> packets;
        std::vector<std::string> replies;  // what each packet brought back
    };
    // A lone LF or CR joins "QUIT" and "x" into "QUIT x", hence the 501.
    const std::vector<Case> cases = {
        {{"NO", "OP\r\n"}, {"", "250 OK\r\n"}},
        {{"NOOP\r", "\n"}, {"", "250 OK\r\n"}},
        // A lone LF or CR is no line end; inside the line it becomes a blank.
        {{"QUIT\n", "x\r\n"}, {"", "501 No parameter allowed\r\n"}},
        {{"QUIT\rx\r\n"}, {"501 No parameter allowed\r\n"}},
        // Control characters become blanks and the line is trimmed.
        {{"\t quit\x01\t\r\n"}, {"221 mx.example.test Goodbye\r\n"}},
        // Lines after a reply that ends the session are ignored.
        {{"QUIT\r\nNOOP\r\n"}, {"221 mx.example.test Goodbye\r\n"}},
        // Blank lines get no reply at all.
        {{"\r\n", " \t\x01\x1f \r\n", "NOOP\r\n"}, {"", "", "250 OK\r\n"}},
    };
    Start();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const int slot = h.Connect(Peer(i));
        for (size_t p = 0; p < c.packets.size(); ++p) {
            // Zeroing the timer before each packet shows whether this very read set it again.
            h.sockets.connections[slot].idleMs = 0;
            EXPECT_EQ(h.Feed(slot, c.packets[p]), c.replies[p]) << i << "/" << p;
            // Every read re-arms the idle timer, or stops it when the session closed.
            EXPECT_EQ(h.sockets.connections[slot].idleMs, h.Open(slot) ? 30000 : 0) << i;
        }
        // Only the rows ending in 501 count an error.
        EXPECT_EQ(h.session(slot).ErrorCount, c.replies.back().rfind("501", 0) == 0 ? 1 : 0) << i;
    }
}

TEST_F(InterpreterTest, EachLineLeavesTheBufferBeforeItIsHandled) {
    Start();
    const int slot = h.Connect();
    // What is still waiting when each reply goes out: the early-talker checks behind HELO and
    // MAIL FROM judge exactly this.
    std::vector<std::string> waiting;
    // The hook runs as each reply is sent, recording the input still waiting at that moment.
    h.sockets.onSend = [&](int, const std::string&) {
        waiting.push_back(h.session(slot).InputBuffer);
    };
    const std::string body = "Subject: x\r\n\r\n" + std::string(80, 'x') + "\r\n.\r\n";
    const std::string tail = "NOOP\r\nQU";
    const std::string rcpt = "RCPT TO:<user@example.test>\r\n";
    h.Feed(slot, "EHLO client.example\r\nMAIL FROM:<s@example.org>\r\n" + rcpt + "DATA\r\n" + body +
                     tail);
    // Each command line leaves the buffer before its reply goes out, and the whole message body
    // leaves it before "250 Accepted". The incomplete "QU" stays behind.
    EXPECT_EQ(waiting, (std::vector<std::string>{
                           "MAIL FROM:<s@example.org>\r\n" + rcpt + "DATA\r\n" + body + tail,
                           rcpt + "DATA\r\n" + body + tail, "DATA\r\n" + body + tail,
                           body + tail,  // at the 354
                           tail,         // at "250 Accepted"
                           "QU",         // at the NOOP's reply
                       }));
    EXPECT_EQ(h.session(slot).InputBuffer, "QU");
}

TEST_F(InterpreterTest, CommandLinesAreLoggedAfterTheirCleaning) {
    Start();
    const int slot = h.Connect();
    // The tab is trimmed and \x02 becomes a blank, so the log shows "noop  x" with two blanks and
    // the client's letter case.
    h.Feed(slot, "\tnoop\x02 x\r\n");
    EXPECT_EQ(h.LogOf(slot), (std::vector<std::string>{"Connected from 192.0.2.5",
                                                       "> 220 mx.example.test Velmora-SMTP 1.60",
                                                       "< noop  x", "> 250 OK"}));
}

TEST_F(InterpreterTest, InputBeyond65535CharactersWithoutLineEndClosesSilently) {
    Start();
    const int slot = h.Connect();
    // Exactly 65535 characters without a line end are held with no reply.
    EXPECT_EQ(h.Feed(slot, std::string(65535, 'a')), "");
    EXPECT_TRUE(h.Open(slot));
    // 65535 held is not more than the limit: this read is still taken.
    EXPECT_EQ(h.Feed(slot, "a"), "");
    EXPECT_TRUE(h.Open(slot));
    EXPECT_EQ(h.session(slot).InputBuffer.size(), 65536u);
    // Now the buffer is over the limit: the line end just read is dropped with it.
    EXPECT_EQ(h.Feed(slot, "\r\n"), "");
    EXPECT_FALSE(h.Open(slot));
    // The session is reset as well as closed: state Idle and an empty buffer.
    EXPECT_EQ(h.session(slot).State, SessionState::Idle);
    EXPECT_EQ(h.session(slot).InputBuffer, "");
    EXPECT_EQ(h.LogOf(slot).back(), "Disconnected");
    // The close is silent: no reply, and no protocol-log line.
    EXPECT_EQ(h.ProtocolLog(), "");
}

// ---------------------------------------------------------------------------------------------
// Command table

TEST_F(InterpreterTest, CommandTableAnswersEachCommand) {
    struct Case {
        Stage stage;
        std::string line;
        std::string reply;
        SessionState state;  // Idle: the session was closed
    };
    const std::vector<Case> cases = {
        {Stage::Ready, "QUIT now", "501 No parameter allowed", SessionState::Ready},
        {Stage::Ready, "quit", "221 mx.example.test Goodbye", SessionState::Idle},
        {Stage::Greeted, "QUIT", "221 mx.example.test Goodbye", SessionState::Idle},
        {Stage::Greeted, "HELO client.example", "250 mx.example.test Hello client.example",
         SessionState::Ready},
        {Stage::InTransaction, "helo client.example", "250 mx.example.test Hello client.example",
         SessionState::Ready},
        {Stage::Ready, "AUTH LOGIN", "500 Syntax error: AUTH", SessionState::Ready},
        {Stage::Ready, "mail from:<a@b.example>", "250 OK", SessionState::InTransaction},
        {Stage::Ready, "RCPT TO:<a@example.test>", "503 Bad sequence", SessionState::Ready},
        {Stage::Ready, "DATA", "503 Bad sequence", SessionState::Ready},
        {Stage::Ready, "RSET x", "501 No parameter allowed", SessionState::Ready},
        {Stage::Greeted, "RSET", "250 OK", SessionState::Greeted},
        {Stage::Ready, "rset", "250 OK", SessionState::Ready},
        {Stage::InTransaction, "RSET", "250 OK", SessionState::Ready},
        {Stage::Greeted, "NOOP", "250 OK", SessionState::Greeted},
        {Stage::InTransaction, "noop anything at all", "250 OK", SessionState::InTransaction},
        {Stage::Ready, "VRFY postmaster", "252 VRFY disabled", SessionState::Ready},
        {Stage::Greeted, "expn staff", "252 EXPN disabled", SessionState::Greeted},
        {Stage::Ready, "HELP",
         "211-SMTP statistics: X-STATS\r\n211 See RFC 2821 for standard commands",
         SessionState::Ready},
        {Stage::Greeted, "help me",
         "211-SMTP statistics: X-STATS\r\n211 See RFC 2821 for standard commands",
         SessionState::Greeted},
        {Stage::Greeted, "x-stats", "211-No data yet\r\n211 OK", SessionState::Greeted},
        {Stage::Greeted, "GET / HTTP/1.1", "421 GET not supported", SessionState::Idle},
        {Stage::Ready, "head /", "421 HEAD not supported", SessionState::Idle},
        {Stage::InTransaction, "POST /form", "421 POST not supported", SessionState::Idle},
        {Stage::Ready, "xyzzy plugh", "500 Syntax error: XYZZY", SessionState::Ready},
        {Stage::Ready, "QUITTING", "500 Syntax error: QUITTING", SessionState::Ready},
        {Stage::Ready, "MAILFROM:<a@b.example>", "500 Syntax error: MAILFROM:<A@B.EXAMPLE>",
         SessionState::Ready},
    };
    Start();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // A separate peer for each row keeps error counts and state apart.
        const int slot = Open(c.stage, Peer(i));
        EXPECT_EQ(h.Feed(slot, c.line + "\r\n"), c.reply + "\r\n") << c.line;
        EXPECT_EQ(h.session(slot).State, c.state) << c.line;
        EXPECT_EQ(h.Open(slot), c.state != SessionState::Idle) << c.line;
    }
    // The three web-style rows are the only ones counted as HTTP requests.
    EXPECT_EQ(h.server.stats.Get(kStatHttpRequests), 3);
}

TEST_F(InterpreterTest, RsetEndsTheTransactionButKeepsTheSession) {
    Start();
    // OpenTransaction connects, greets and sends MAIL FROM.
    const int slot = h.OpenTransaction();
    h.Feed(slot, "RCPT TO:<user@example.test>\r\n");
    ASSERT_EQ(h.session(slot).tx.Recipients, "user@example.test");
    EXPECT_EQ(h.Feed(slot, "RSET\r\n"), "250 OK\r\n");
    const Session& s = h.session(slot);
    EXPECT_EQ(s.tx.Sender, "");
    EXPECT_EQ(s.tx.Recipients, "");
    EXPECT_EQ(s.tx.RecipientCount, 0);
    // RSET clears only the transaction; the greeting and FlagEsmtp stay.
    EXPECT_EQ(s.HeloName, "client.example");
    EXPECT_EQ(s.SessionFlags, FlagEsmtp);
    // With the sender gone, RCPT is out of sequence again.
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<user@example.test>\r\n"), "503 Bad sequence\r\n");
}

TEST_F(InterpreterTest, XStatsReportsTheCounters) {
    Start();
    const int first = h.Connect(Peer(0));
    // Before anything has been counted the report is just "No data yet".
    EXPECT_EQ(h.Feed(first, "X-STATS\r\n"), "211-No data yet\r\n211 OK\r\n");
    h.Feed(first, "GET /\r\n");
    const int second = h.OpenTransaction("a@b.example", Peer(1));
    h.Feed(second, "RCPT TO:<x@foreign.example>\r\nRSET\r\n");
    h.Feed(second, "MAIL FROM:<a@b.example> SIZE=9999999\r\n");
    // Each of the three counters was bumped once by the commands above, and the start time is
    // shown to the minute.
    EXPECT_EQ(h.Feed(second, "X-STATS\r\n"),
              "211-Statistics since 05.03.24 14:03\r\n"
              "211-HTTP requests    1\r\n"
              "211-Relaying denied  1\r\n"
              "211-Mail too long    1\r\n"
              "211 OK\r\n");
    // Only the last line of the multi-line reply reaches the session log.
    EXPECT_EQ(h.LogOf(second).back(), "> 211 OK");
}

// ---------------------------------------------------------------------------------------------
// HELO and EHLO

TEST_F(InterpreterTest, EhloListsTheCapabilitiesOfTheOptions) {
    struct Case {
        std::string opts;
        std::string reply;
        std::string logged;
    };
    // 96 offers PIPELINING. 608 drops it, 352 adds AUTH LOGIN, and 864 has AUTH without
    // PIPELINING. The second field sets SIZE as megabytes: 5 * 1048576 = 5242880 and 10 * 1048576
    // = 10485760.
    const std::vector<Case> cases = {
        {"96,5,-,", "250-mx.example.test\r\n250-PIPELINING\r\n250-8BITMIME\r\n250 SIZE 5242880\r\n",
         "> 250 SIZE 5242880"},
        {"608,5,-,", "250-mx.example.test\r\n250-8BITMIME\r\n250 SIZE 5242880\r\n",
         "> 250 SIZE 5242880"},
        {"352,5,-,",
         "250-mx.example.test\r\n250-PIPELINING\r\n250-AUTH LOGIN\r\n250-8BITMIME\r\n"
         "250 SIZE 5242880\r\n",
         "> 250 SIZE 5242880"},
        {"864,10,-,",
         "250-mx.example.test\r\n250-AUTH LOGIN\r\n250-8BITMIME\r\n250 SIZE 10485760\r\n",
         "> 250 SIZE 10485760"},
    };
    for (const Case& c : cases) {
        // A harness is started once, so each option word needs a harness of its own.
        EngineHarness fresh;
        fresh.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=" + c.opts + "\r\n");
        ASSERT_EQ(fresh.Start().outcome, StartupOutcome::Running);
        const int slot = fresh.Connect();
        EXPECT_EQ(fresh.Feed(slot, "EHLO client.example\r\n"), c.reply) << c.opts;
        EXPECT_EQ(fresh.session(slot).SessionFlags, FlagEsmtp) << c.opts;
        // Only the last line of the reply reaches the log.
        EXPECT_EQ(fresh.LogOf(slot).back(), c.logged);
    }
}

TEST_F(InterpreterTest, HeloArgumentLosesTrailingDotsOrIsRefused) {
    struct Case {
        std::string line;
        std::string reply;
        std::string heloName;
        SessionState state;
    };
    // Trailing dots are ignored for the check and the reply but kept in HeloName as sent. An
    // argument that is only dots, or no argument, gives 501 and leaves the session Greeted.
    // SessionFlags stays 0 either way, since only an accepted EHLO sets FlagEsmtp.
    const std::vector<Case> cases = {
        {"HELO client.example", "250 mx.example.test Hello client.example", "client.example",
         SessionState::Ready},
        {"helo client.example...", "250 mx.example.test Hello client.example", "client.example...",
         SessionState::Ready},
        {"HELO   Client.Example", "250 mx.example.test Hello Client.Example", "Client.Example",
         SessionState::Ready},
        {"EHLO ...", "501 Invalid EHLO", "...", SessionState::Greeted},
        {"ehlo", "501 Invalid EHLO", "", SessionState::Greeted},
        {"HELO .", "501 Invalid HELO", ".", SessionState::Greeted},
    };
    Start();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const int slot = h.Connect(Peer(i));
        EXPECT_EQ(h.Feed(slot, c.line + "\r\n"), c.reply + "\r\n") << c.line;
        EXPECT_EQ(h.session(slot).HeloName, c.heloName) << c.line;
        EXPECT_EQ(h.session(slot).State, c.state) << c.line;
        EXPECT_EQ(h.session(slot).SessionFlags, 0u) << c.line;
    }
}

TEST_F(InterpreterTest, RefusedEhloLeavesTheEarlierGreetingInForce) {
    Start("352,5,-,");
    const int slot = h.Connect();
    h.Feed(slot, "EHLO client.example\r\n");
    // A refused EHLO changes nothing: the earlier EHLO's state and flags remain, so AUTH still
    // prompts.
    EXPECT_EQ(h.Feed(slot, "EHLO ..\r\n"), "501 Invalid EHLO\r\n");
    EXPECT_EQ(h.session(slot).State, SessionState::Ready);
    EXPECT_EQ(h.session(slot).SessionFlags, FlagEsmtp);
    EXPECT_EQ(h.Feed(slot, "AUTH LOGIN\r\n"), "334 VXNlcm5hbWU6\r\n");
}

TEST_F(InterpreterTest, HeloRebuildsTheFlagsAndKeepsTheTransactionFields) {
    Start("352,5,-,");
    const int slot = h.OpenTransaction("sender@example.org", "10.0.0.7");
    h.Feed(slot, "RCPT TO:<user@example.test>\r\n");
    EXPECT_EQ(h.session(slot).SessionFlags, FlagTrusted | FlagEsmtp);
    EXPECT_EQ(h.Feed(slot, "HELO other.example\r\n"),
              "250 mx.example.test Hello other.example\r\n");
    const Session& s = h.session(slot);
    // HELO rebuilds the flags from scratch, so FlagTrusted survives while FlagEsmtp is dropped.
    EXPECT_EQ(s.SessionFlags, FlagTrusted);
    EXPECT_EQ(s.State, SessionState::Ready);
    EXPECT_EQ(s.HeloName, "other.example");
    EXPECT_EQ(s.tx.Sender, "sender@example.org");
    EXPECT_EQ(s.tx.Recipients, "user@example.test");
    // Without EHLO in force AUTH is an unknown command.
    EXPECT_EQ(h.Feed(slot, "AUTH LOGIN\r\n"), "500 Syntax error: AUTH\r\n");
    // The state went back to Ready although the sender is kept, so RCPT is out of sequence.
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<user2@example.test>\r\n"), "503 Bad sequence\r\n");
    EXPECT_EQ(h.Feed(slot, "MAIL FROM:<other@example.org>\r\n"), "250 OK\r\n");
    // A new MAIL FROM starts an empty recipient list.
    EXPECT_EQ(s.tx.Recipients, "");
}

// ---------------------------------------------------------------------------------------------
// MAIL FROM

TEST_F(InterpreterTest, MailFromTakesTheSenderAndItsSizeParameter) {
    struct Case {
        std::string line;
        std::string reply;
        std::string sender;
        int64_t declared;
    };
    // 5242880 / 1024 = 5120 KB.
    const std::string tooLong = "552 Mail too long, limit is 5120 KB";
    // The trailing dot goes but the letter case stays, and brackets are optional. SIZE ignores
    // case and reads only leading digits. XSIZE is another parameter, and the last SIZE given
    // wins. The limit is inclusive, so 5242880 passes and 5242881 is refused. A value beyond 32
    // bits, either sign, is held as 2147483647.
    const std::vector<Case> cases = {
        {"MAIL FROM:<a@b.example>", "250 OK", "a@b.example", 0},
        {"mail From: <A@B.Example.>", "250 OK", "A@B.Example", 0},
        {"MAIL FROM:a@b.example", "250 OK", "a@b.example", 0},
        {"MAIL FROM:<>", "250 OK", "", 0},
        {"MAIL FROM:<a@b.example> BODY=8BITMIME SIZE=1000", "250 OK", "a@b.example", 1000},
        {"MAIL FROM:<a@b.example>  size=1000  AUTH=<>", "250 OK", "a@b.example", 1000},
        {"MAIL FROM:<a@b.example> SIZE=12abc", "250 OK", "a@b.example", 12},
        {"MAIL FROM:<a@b.example> SIZE=abc", "250 OK", "a@b.example", 0},
        {"MAIL FROM:<a@b.example> XSIZE=6000000", "250 OK", "a@b.example", 0},
        {"MAIL FROM:<a@b.example> SIZE=5242880", "250 OK", "a@b.example", 5242880},
        {"MAIL FROM:<a@b.example> SIZE=5242881", tooLong, "a@b.example", 5242881},
        {"MAIL FROM:<a@b.example> SIZE=99999999", tooLong, "a@b.example", 99999999},
        {"MAIL FROM:<a@b.example> SIZE=1000 SIZE=6000000", tooLong, "a@b.example", 6000000},
        // Beyond 32 bits a size is simply above any limit, and the session goes on.
        {"MAIL FROM:<a@b.example> SIZE=99999999999", tooLong, "a@b.example", 2147483647},
        {"MAIL FROM:<a@b.example> SIZE=2147483648", tooLong, "a@b.example", 2147483647},
        {"MAIL FROM:<a@b.example> SIZE=-99999999999", tooLong, "a@b.example", 2147483647},
        // The parameter walk stops at character 1000 of the list.
        {"MAIL FROM:<a@b.example> " + std::string(990, 'X') + " SIZE=99999999", tooLong,
         "a@b.example", 99999999},
        {"MAIL FROM:<a@b.example> " + std::string(1000, 'X') + " SIZE=99999999", "250 OK",
         "a@b.example", 0},
        {"MAIL TO:<a@b.example>", "501 Missing 'From:'", "", 0},
        {"MAIL FROM<a@b.example>", "501 Missing 'From:'", "", 0},
        {"MAIL", "501 Missing 'From:'", "", 0},
    };
    Start();
    int tooLongReplies = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const int slot = Open(Stage::Ready, Peer(i));
        EXPECT_EQ(h.Feed(slot, c.line + "\r\n"), c.reply + "\r\n") << c.line;
        const Session& s = h.session(slot);
        EXPECT_TRUE(h.Open(slot)) << c.line;
        // A 250 opens the transaction; 552 and 501 leave the session Ready.
        EXPECT_EQ(s.State, c.reply == "250 OK" ? SessionState::InTransaction : SessionState::Ready)
            << c.line;
        EXPECT_EQ(s.tx.Sender, c.sender) << c.line;
        EXPECT_EQ(s.tx.ReturnPath, c.sender) << c.line;
        // The declared size is kept in DataBytes, even when it is refused.
        EXPECT_EQ(s.tx.DataBytes, c.declared) << c.line;
        // A 552 at MAIL FROM is no counted error; 501 is.
        EXPECT_EQ(s.ErrorCount, c.reply[2] == '1' ? 1 : 0) << c.line;
        if (c.reply == tooLong) ++tooLongReplies;
    }
    // Each 552 bumps the mail-too-long counter once.
    EXPECT_EQ(h.server.stats.Get(kStatMailTooLong), tooLongReplies);
}

TEST_F(InterpreterTest, MailFromNeedsAGreetingAndNoOpenTransaction) {
    Start();
    const int slot = h.Connect();
    EXPECT_EQ(h.Feed(slot, "MAIL FROM:<a@b.example>\r\n"), "503 Bad sequence\r\n");
    h.Feed(slot, "EHLO client.example\r\nMAIL FROM:<a@b.example>\r\n");
    // A second MAIL FROM inside a transaction is refused and keeps the first sender.
    EXPECT_EQ(h.Feed(slot, "MAIL FROM:<c@d.example>\r\n"), "503 Bad sequence\r\n");
    EXPECT_EQ(h.session(slot).tx.Sender, "a@b.example");
    // A refused size leaves the session ready for another try.
    h.Feed(slot, "RSET\r\n");
    EXPECT_EQ(h.Feed(slot, "MAIL FROM:<c@d.example> SIZE=9999999\r\n"),
              "552 Mail too long, limit is 5120 KB\r\n");
    // After a 552 no transaction is open, so a second MAIL FROM needs no RSET.
    EXPECT_EQ(h.Feed(slot, "MAIL FROM:<c@d.example> SIZE=999\r\n"), "250 OK\r\n");
}

TEST_F(InterpreterTest, SignedSenderIsUnwrappedAndMarked) {
    Start();
    const int slot = h.OpenTransaction("prvs=0123456789=user@dom.example");
    const Session& s = h.session(slot);
    // The tagged sender is unwrapped before it is stored, so both Sender and ReturnPath hold the
    // plain address.
    EXPECT_EQ(s.tx.Sender, "user@dom.example");
    EXPECT_EQ(s.tx.ReturnPath, "user@dom.example");
    EXPECT_TRUE(s.Has(FlagBatv));
    h.Feed(slot, "RCPT TO:<x@foreign.example>\r\n");
    // The protocol log marks such a sender with "BATV" after its From field.
    EXPECT_EQ(h.ProtocolLog(), std::string(kStamp) +
                                   "192.0.2.5       550 Relaying denied To=x@foreign.example "
                                   "From=user@dom.example BATV Helo=client.example\r\n");
    // The mark belongs to the transaction.
    h.Feed(slot, "RSET\r\n");
    EXPECT_FALSE(s.Has(FlagBatv));
}

// ---------------------------------------------------------------------------------------------
// RCPT TO

TEST_F(InterpreterTest, RcptToRecordsRecipientsAsTheClientGaveThem) {
    struct Case {
        std::string peer;
        std::string line;
        std::string reply;
        std::string recipients;
        int kinds;
    };
    const std::string untrusted = "192.0.2.5";
    const std::string trusted = "10.0.0.7";
    // A bare "postmaster" gets "@mx.example.test" appended while keeping its case. Parameters
    // after the address are ignored. RecipientKinds is 1 for a local recipient and 2 for a relayed
    // one, which only the trusted peer gets. 250 characters plus "@example.test" passes the 255
    // limit and is refused.
    const std::vector<Case> cases = {
        {untrusted, "RCPT TO:<user@example.test>", "250 OK", "user@example.test", 1},
        {untrusted, "rcpt to: <User@MX.Example.Test>", "250 OK", "User@MX.Example.Test", 1},
        {untrusted, "RCPT TO:<postmaster>", "250 OK", "postmaster@mx.example.test", 1},
        {untrusted, "RCPT TO:PostMaster", "250 OK", "PostMaster@mx.example.test", 1},
        {untrusted, "RCPT TO:<user@example.test> NOTIFY=NEVER", "250 OK", "user@example.test", 1},
        {untrusted, "RCPT TO:<x@foreign.example>", "550 Relaying denied", "", 0},
        {trusted, "RCPT TO:<x@foreign.example>", "250 OK", "x@foreign.example", 2},
        {untrusted, "RCPT TO:<no-domain>", "553 Invalid address", "", 0},
        {untrusted, "RCPT TO:<>", "553 Invalid address", "", 0},
        {untrusted, "RCPT TO:<" + std::string(250, 'x') + "@example.test>", "553 Invalid address",
         "", 0},
        {untrusted, "RCPT FROM:<user@example.test>", "501 Missing 'To:'", "", 0},
        {untrusted, "RCPT <user@example.test>", "501 Missing 'To:'", "", 0},
    };
    Start();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const int slot = h.OpenTransaction("sender@example.org", c.peer);
        EXPECT_EQ(h.Feed(slot, c.line + "\r\n"), c.reply + "\r\n") << c.line;
        const Session& s = h.session(slot);
        EXPECT_EQ(s.tx.Recipients, c.recipients) << c.line;
        EXPECT_EQ(s.tx.RecipientKinds, c.kinds) << c.line;
        EXPECT_EQ(s.tx.RecipientCount, c.kinds == 0 ? 0 : 1) << c.line;
        // The transaction takes the recipient's limit of 5242880 on acceptance; it stays 0 while
        // nothing has been accepted.
        EXPECT_EQ(s.tx.SizeLimit, c.kinds == 0 ? 0 : 5242880) << c.line;
        EXPECT_EQ(s.State, SessionState::InTransaction) << c.line;
        // A refused recipient after MAIL FROM is no counted error; a syntax error is.
        EXPECT_EQ(s.ErrorCount, c.reply[2] == '1' ? 1 : 0) << c.line;
        h.Feed(slot, "QUIT\r\n");
    }
    // The untrusted foreign row is the only one counted as relaying denied.
    EXPECT_EQ(h.server.stats.Get(kStatRelayingDenied), 1);
}

TEST_F(InterpreterTest, RcptToNeedsAnAcceptedSender) {
    Start();
    const int slot = h.Connect();
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<a@example.test>\r\n"), "503 Bad sequence\r\n");
    // SIZE=99999999 is refused at MAIL FROM, so no sender is set and RCPT stays out of sequence.
    h.Feed(slot, "EHLO client.example\r\nMAIL FROM:<a@b.example> SIZE=99999999\r\n");
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<a@example.test>\r\n"), "503 Bad sequence\r\n");
}

TEST_F(InterpreterTest, KestovaRefusesForeignRecipientsEvenForTrustedClients) {
    Start("96,5,-,", "KESTOVA");
    for (const char* peer : {"192.0.2.5", "10.0.0.7"}) {
        const int slot = h.OpenTransaction("sender@example.org", peer);
        // In KESTOVA mode a foreign domain is answered as an unknown user, even for the trusted
        // peer.
        EXPECT_EQ(h.Feed(slot, "RCPT TO:<x@foreign.example>\r\n"), "550 User does not exist\r\n")
            << peer;
        h.Feed(slot, "QUIT\r\n");
    }
    EXPECT_EQ(h.server.stats.Get(kStatUserUnknown), 2);
    EXPECT_EQ(h.server.stats.Get(kStatRelayingDenied), 0);
}

TEST_F(InterpreterTest, AliasTableDecidesTheRecipient) {
    // Keys match the local part without regard to case, and even for foreign domains.
    WriteGatewayIni(kGatewayStart,
                    "[ToAlias]\r\nsales=john@example.test\r\noutside=x@foreign.example\r\n"
                    "junk=SPAM\r\nvoid=null\r\nhello=NOSPAM\r\ngone=REJECT\r\nbox=someone\r\n"
                    "pipe=C:\\MAIL\\IN\r\n");
    struct Case {
        std::string address;
        std::string reply;
        int32_t limit;  // 0: refused
    };
    // An alias to a foreign address is relaying for an untrusted peer. SPAM and null take a 25000
    // limit, while NOSPAM, a plain name and a path take the normal one. REJECT gives 553.
    // Recipients keeps the address as the client gave it.
    const std::vector<Case> cases = {
        {"Sales@Example.Test", "250 OK", 5242880},
        {"outside@example.test", "550 Relaying denied", 0},
        {"junk@example.test", "250 OK", 25000},
        {"void@elsewhere.example", "250 OK", 25000},
        {"hello@elsewhere.example", "250 OK", 5242880},
        {"gone@example.test", "553 Invalid address", 0},
        {"Box@elsewhere.example", "250 OK", 5242880},
        {"pipe@elsewhere.example", "250 OK", 5242880},
    };
    Start();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const int slot = h.OpenTransaction("sender@example.org", Peer(i));
        EXPECT_EQ(h.Feed(slot, "RCPT TO:<" + c.address + ">\r\n"), c.reply + "\r\n") << c.address;
        const Session& s = h.session(slot);
        EXPECT_EQ(s.tx.Recipients, c.limit != 0 ? c.address : "") << c.address;
        EXPECT_EQ(s.tx.RecipientKinds, c.limit != 0 ? 1 : 0) << c.address;
        EXPECT_EQ(s.tx.SizeLimit, c.limit) << c.address;
    }
}

TEST_F(InterpreterTest, DeclaredSizeAboveARecipientsLimitIsRefusedWith550) {
    WriteGatewayIni(kFooterStart, "[ToAlias]\r\njunk=SPAM\r\n");
    Start();
    const int slot = h.Connect();
    h.Feed(slot, "EHLO client.example\r\nMAIL FROM:<a@b.example> SIZE=30000\r\n");
    // 30000 exceeds junk's 25000 limit, shown as 25000 / 1024 = 24 KB, and the footer follows the
    // 550.
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<junk@example.test>\r\n"),
              "550 Mail too long, limit is 24 KB. Call us Mon-Fri\r\n");
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<user@example.test>\r\n"), "250 OK\r\n");
    const Session& s = h.session(slot);
    EXPECT_EQ(s.tx.Recipients, "user@example.test");
    // Only the accepted recipient's limit counts, so SizeLimit is 5242880.
    EXPECT_EQ(s.tx.SizeLimit, 5242880);
    // The refusal is no counted error.
    EXPECT_EQ(s.ErrorCount, 0);
    EXPECT_EQ(h.server.stats.Get(kStatMailTooLong), 1);
    // The protocol log keeps the reply without the footer.
    EXPECT_EQ(h.ProtocolLog(), std::string(kStamp) +
                                   "192.0.2.5       550 Mail too long, limit is 24 KB "
                                   "To=junk@example.test From=a@b.example Helo=client.example\r\n");
    // A size within the small limit lets the same recipient through.
    h.Feed(slot, "RSET\r\nMAIL FROM:<a@b.example> SIZE=25000\r\n");
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<junk@example.test>\r\n"), "250 OK\r\n");
    // SizeLimit ends at 25000 once junk is the only accepted recipient.
    EXPECT_EQ(s.tx.SizeLimit, 25000);
}

TEST_F(InterpreterTest, HundredRecipientsFillTheTransaction) {
    Start();
    const int slot = h.OpenTransaction();
    std::string commands;
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        commands += "RCPT TO:<user" + std::to_string(i) + "@example.test>\r\n";
        expected += "250 OK\r\n";
    }
    EXPECT_EQ(h.Feed(slot, commands), expected);
    // The 101st recipient is refused with 452.
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<late@example.test>\r\n"), "452 Too many addresses\r\n");
    // An invalid address is refused before the count is looked at, relaying after it.
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<bad>\r\n"), "553 Invalid address\r\n");
    // The count comes before the relaying check, so a foreign address gets 452 rather than 550.
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<x@foreign.example>\r\n"), "452 Too many addresses\r\n");
    const Session& s = h.session(slot);
    EXPECT_EQ(s.tx.RecipientCount, 100);
    EXPECT_EQ(s.ErrorCount, 0);
    EXPECT_TRUE(h.Open(slot));
    // AppendRecipient folds the list: three 18-character addresses with their separators reach 59
    // characters before the CR.
    EXPECT_EQ(s.tx.Recipients.substr(0, 60),
              "user0@example.test, user1@example.test, user2@example.test,\r");
    EXPECT_EQ(s.tx.Recipients.substr(s.tx.Recipients.size() - 42),
              "user98@example.test,\r\n\tuser99@example.test");
}

// Writes a user directory into the harness folder before each test's Start, so recipients are
// checked against JOHN, the inactive MARY and PAUL.
class DirectoryRecipientTest : public InterpreterTest {
  protected:
    // Recipient checks need no password, so all users share one.
    static DirectoryUser User(const std::string& name) {
        DirectoryUser user;
        user.name = name;
        user.password = "secret";
        return user;
    }
    void SetUp() override {
        DirectoryUser john = User("JOHN");
        john.flags = 0x0400;  // the 150000-byte size class
        DirectoryUser mary = User("MARY");
        mary.route = "LOCAL";
        std::string error;
        const std::optional<UserDirectoryFiles> files =
            BuildUserDirectory({john, mary, User("PAUL")}, DefaultPasswordKey, &error);
        ASSERT_TRUE(files) << error;
        ASSERT_TRUE(WriteUserDirectory(h.folder.path() + "/", *files, true, true, &error)) << error;
    }
};

TEST_F(DirectoryRecipientTest, DirectoryAnswersDecideTheReply) {
    struct Case {
        std::string sizeParameter;
        std::string address;
        std::string reply;
    };
    // Both example.test and mx.example.test reach the directory. JOHN's 150000-byte class refuses
    // SIZE=200000 and is shown as 150000 / 1024 = 146 KB. PAUL, without a class, takes the same
    // size.
    const std::vector<Case> cases = {
        {"", "john@example.test", "250 OK"},
        {"", "paul@mx.example.test", "250 OK"},
        {"", "mary@example.test", "550 User inactive"},
        {"", "nobody@example.test", "550 User does not exist"},
        {" SIZE=200000", "john@example.test", "550 Mail too long, limit is 146 KB"},
        {" SIZE=200000", "paul@example.test", "250 OK"},
    };
    Start();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const int slot = Open(Stage::Ready, Peer(i));
        h.Feed(slot, "MAIL FROM:<a@b.example>" + c.sizeParameter + "\r\n");
        EXPECT_EQ(h.Feed(slot, "RCPT TO:<" + c.address + ">\r\n"), c.reply + "\r\n")
            << c.address << c.sizeParameter;
    }
    // Only the nobody row counts as an unknown user, and only JOHN's refusal counts as too long.
    EXPECT_EQ(h.server.stats.Get(kStatUserUnknown), 1);
    EXPECT_EQ(h.server.stats.Get(kStatMailTooLong), 1);
}

TEST_F(DirectoryRecipientTest, DiscardedTransactionTakesAnyLocalNameWithoutALookup) {
    Start();
    const int slot = h.OpenTransaction();
    // The MAIL FROM checks set this bit for a sender whose mail is thrown away.
    h.session(slot).SessionFlags |= FlagDiscard;
    // With FlagDiscard set, unknown and inactive local names are both accepted.
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<nobody@example.test>\r\nRCPT TO:<mary@example.test>\r\n"),
              "250 OK\r\n250 OK\r\n");
    // Foreign recipients are still refused.
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<x@foreign.example>\r\n"), "550 Relaying denied\r\n");
    // The discarded transaction's limit is 25000.
    EXPECT_EQ(h.session(slot).tx.SizeLimit, 25000);
    EXPECT_EQ(h.session(slot).tx.RecipientKinds, 1);
}

TEST_F(DirectoryRecipientTest, CatchAllAliasTakesUnknownNames) {
    // "*" maps any unknown local name to paul.
    WriteGatewayIni(kGatewayStart, "[Alias]\r\n*=paul\r\n");
    Start();
    const int slot = h.OpenTransaction();
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<nobody@example.test>\r\n"), "250 OK\r\n");
    // The recipient is recorded as the client gave it, not as paul.
    EXPECT_EQ(h.session(slot).tx.Recipients, "nobody@example.test");
    EXPECT_EQ(h.session(slot).tx.SizeLimit, 3000000);
}

TEST_F(InterpreterTest, RenamedAccountAnswersWithTheDirectorysText) {
    // ORLEXA.INI lists renames; the rename applies here in KESTOVA mode.
    h.folder.write("ORLEXA.INI", "[Renamed]\r\nOLDNAME=newname\r\n");
    Start("96,5,-,", "KESTOVA");
    const int slot = h.OpenTransaction();
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<OldName@example.test>\r\n"),
              "550 Account renamed, use NEWNAME instead of OLDNAME\r\n");
    EXPECT_EQ(h.session(slot).tx.Recipients, "");
    // A renamed account is not counted as an unknown user.
    EXPECT_EQ(h.server.stats.Get(kStatUserUnknown), 0);
}

// ---------------------------------------------------------------------------------------------
// Reply step

TEST_F(InterpreterTest, ReplyStepCountsAndLogsByCode) {
    struct Case {
        Stage stage;
        std::string line;
        std::string reply;
        int errors;
        std::string outcome;  // the protocol log line, empty when none
    };
    const std::string peer = "192.0.2.5       ";
    const std::string who = " From=sender@example.org Helo=client.example";
    // 500 and 501 are counted and logged. 503 is counted but not logged, and 252 is neither. 421
    // is logged but not counted. 552, 550 and 553 are logged without counting. 554 at DATA is
    // neither. Once a sender exists, log lines carry To, From and Helo fields as they apply.
    const std::vector<Case> cases = {
        {Stage::Greeted, "FOO", "500 Syntax error: FOO", 1, peer + "500 Syntax error: FOO"},
        {Stage::Greeted, "QUIT x", "501 No parameter allowed", 1,
         peer + "501 No parameter allowed"},
        {Stage::Greeted, "EHLO .", "501 Invalid EHLO", 1, peer + "501 Invalid EHLO Helo=."},
        {Stage::Greeted, "RCPT TO:<a@example.test>", "503 Bad sequence", 1, ""},
        {Stage::Greeted, "VRFY x", "252 VRFY disabled", 0, ""},
        {Stage::Greeted, "GET /", "421 GET not supported", 0, peer + "421 GET not supported"},
        {Stage::Ready, "MAIL FROM:<a@b.example> SIZE=9999999",
         "552 Mail too long, limit is 5120 KB", 0,
         peer + "552 Mail too long, limit is 5120 KB From=a@b.example Helo=client.example"},
        {Stage::InTransaction, "RCPT TO:<x@foreign.example>", "550 Relaying denied", 0,
         peer + "550 Relaying denied To=x@foreign.example" + who},
        {Stage::InTransaction, "RCPT TO:<bad>", "553 Invalid address", 0,
         peer + "553 Invalid address To=bad" + who},
        {Stage::InTransaction, "DATA", "554 No valid recipients", 0, ""},
        {Stage::InTransaction, "DATA x", "501 No parameter allowed", 1,
         peer + "501 No parameter allowed" + who},
    };
    Start();
    int rrd = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const int slot = Open(c.stage, "192.0.2.5");
        // The log so far is kept, so each row checks only the line it adds.
        const std::string logBefore = h.ProtocolLog();
        EXPECT_EQ(h.Feed(slot, c.line + "\r\n"), c.reply + "\r\n") << c.line;
        EXPECT_EQ(h.session(slot).ErrorCount, c.errors) << c.line;
        EXPECT_EQ(h.ProtocolLog(),
                  logBefore + (c.outcome.empty() ? "" : kStamp + c.outcome + "\r\n"))
            << c.line;
        // The RRD error counter follows the 5xx replies that reach the protocol log; the logged
        // 421 leaves it alone.
        if (!c.outcome.empty() && c.reply[0] == '5') ++rrd;
        EXPECT_EQ(h.server.log.RrdCounters[kRrdErrors], rrd) << c.line;
        // QUIT closes each row's connection before the next opens.
        h.Feed(slot, "QUIT\r\n");
    }
}

TEST_F(InterpreterTest, ThirdCountedErrorClosesWithTooManyErrors) {
    Start();
    const int slot = h.Connect();
    // FOO and "QUIT now" are counted errors. On BAZ, the third, 421 goes out instead of its 500
    // and the session closes, so NOOP is never answered.
    EXPECT_EQ(h.Feed(slot, "FOO\r\nQUIT now\r\nBAZ\r\nNOOP\r\n"),
              "500 Syntax error: FOO\r\n501 No parameter allowed\r\n421 Too many errors\r\n");
    EXPECT_FALSE(h.Open(slot));
    const std::vector<std::string> log = h.LogOf(slot);
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[log.size() - 3], "< BAZ");
    EXPECT_EQ(log[log.size() - 2], "> 421 Too many errors");
    EXPECT_EQ(log.back(), "Disconnected");
    const std::string peer = std::string(kStamp) + "192.0.2.5       ";
    EXPECT_EQ(h.ProtocolLog(), peer + "500 Syntax error: FOO\r\n" + peer +
                                   "501 No parameter allowed\r\n" + peer +
                                   "421 Too many errors\r\n");
    // The third reply still counts as a 500 reply.
    EXPECT_EQ(h.server.log.RrdCounters[kRrdErrors], 3);
}

TEST_F(InterpreterTest, ThirdBadSequenceClosesButStaysOutOfTheProtocolLog) {
    Start();
    const int slot = h.Connect();
    // DATA and RCPT are out of sequence, and so is MAIL FROM before any greeting, making three
    // counted errors.
    EXPECT_EQ(h.Feed(slot, "DATA\r\nRCPT TO:<a@example.test>\r\nMAIL FROM:<a@b.example>\r\n"),
              "503 Bad sequence\r\n503 Bad sequence\r\n421 Too many errors\r\n");
    EXPECT_FALSE(h.Open(slot));
    EXPECT_EQ(h.LogOf(slot)[h.LogOf(slot).size() - 2], "> 421 Too many errors");
    // 503 replies never reach the protocol log, not even the closing 421 that follows the third.
    EXPECT_EQ(h.ProtocolLog(), "");
    EXPECT_EQ(h.server.log.RrdCounters[kRrdErrors], 0);
}

TEST_F(InterpreterTest, RefusedRecipientsDoNotEndTheSession) {
    Start();
    const int slot = h.OpenTransaction();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(h.Feed(slot, "RCPT TO:<x@foreign.example>\r\n"), "550 Relaying denied\r\n");
    EXPECT_TRUE(h.Open(slot));
    // 550 refusals are not counted, so any number of them leaves the session open.
    EXPECT_EQ(h.session(slot).ErrorCount, 0);
    EXPECT_EQ(h.server.stats.Get(kStatRelayingDenied), 5);
}

TEST_F(InterpreterTest, FooterGoesOnTheWireOnlyForCodesAbove549) {
    WriteGatewayIni(kFooterStart, "");
    struct Case {
        Stage stage;
        std::string line;
        std::string reply;
        bool footer;
    };
    const std::vector<Case> cases = {
        {Stage::Greeted, "FOO", "500 Syntax error: FOO", false},
        {Stage::Greeted, "RCPT TO:<a@example.test>", "503 Bad sequence", false},
        {Stage::Greeted, "GET /", "421 GET not supported", false},
        {Stage::Ready, "MAIL FROM:<a@b.example> SIZE=9999999",
         "552 Mail too long, limit is 5120 KB", true},
        {Stage::InTransaction, "RCPT TO:<x@foreign.example>", "550 Relaying denied", true},
        {Stage::InTransaction, "RCPT TO:<bad>", "553 Invalid address", true},
        {Stage::InTransaction, "DATA", "554 No valid recipients", true},
    };
    Start();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const int slot = Open(c.stage, Peer(i));
        // The footer follows a ". " and is added only to codes 550 and above.
        EXPECT_EQ(h.Feed(slot, c.line + "\r\n"),
                  c.reply + (c.footer ? ". Call us Mon-Fri" : "") + "\r\n")
            << c.line;
        const std::vector<std::string> log = h.LogOf(slot);
        // A closed session ends its log with "Disconnected", so the reply sits one line earlier;
        // the log holds it without the footer.
        EXPECT_EQ(log[log.size() - (h.Open(slot) ? 1 : 2)], "> " + c.reply) << c.line;
    }
    EXPECT_NE(h.ProtocolLog(), "");
    // The footer reaches the wire only, never the protocol log.
    EXPECT_EQ(h.ProtocolLog().find("Call us"), std::string::npos);
}

TEST_F(InterpreterTest, ArbitraryBytesGetRepliesOrACloseAndLeaveNoTemporaryFile) {
    Start("352,5,-,");
    // A fixed generator, so that a failure replays.
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t bound) {
        // A linear congruential step with fixed constants, so every run produces the same streams.
        seed = seed * 1103515245u + 12345u;
        // The lowest 8 bits are dropped before the modulo; in this kind of generator they repeat
        // with short periods.
        return (seed >> 8) % bound;
    };
    // Pieces of commands and messages, mixed with random bytes and cut at random points.
    const std::vector<std::string> words = {"HELO x.example",
                                            "EHLO x.example",
                                            "MAIL FROM:<a@b.example>",
                                            "MAIL FROM:<> SIZE=",
                                            "RCPT TO:<user@example.test>",
                                            "RCPT TO:<x@y.example>",
                                            "DATA",
                                            ".",
                                            "..",
                                            "AUTH LOGIN",
                                            "AUTH LOGIN am9obg==",
                                            "RSET",
                                            "NOOP",
                                            "QUIT",
                                            "\r",
                                            "\n",
                                            std::string(1, '\0'),
                                            "\xff\xfe"};
    for (int round = 0; round < 300; ++round) {
        const int slot = h.Connect("192.0.2." + std::to_string(1 + round % 200));
        ASSERT_GT(slot, 0);
        std::string stream;
        const uint32_t parts = 1 + next(40);
        for (uint32_t p = 0; p < parts; ++p) {
            // About a third of the parts are 0 to 19 random bytes; the rest are command words.
            if (next(3) == 0) {
                for (uint32_t n = next(20); n > 0; --n) stream += static_cast<char>(next(256));
            } else {
                stream += words[next(static_cast<uint32_t>(words.size()))];
            }
            // Three parts in four get a CRLF, so lines are often split across parts or run
            // together.
            if (next(4) != 0) stream += "\r\n";
        }
        std::string sent;
        // The stream goes in random pieces of 1 to 64 bytes and stops early once the session
        // closes.
        for (size_t pos = 0; pos < stream.size() && h.Open(slot);) {
            const size_t n = 1 + next(64);
            sent += h.Feed(slot, stream.substr(pos, n));
            pos += n;
        }
        for (size_t start = 0; start < sent.size();) {
            const size_t end = sent.find("\r\n", start);
            ASSERT_NE(end, std::string::npos) << round;
            const std::string line = sent.substr(start, end - start);
            ASSERT_GE(line.size(), 4u) << round;
            // Every reply line must end in CRLF, be at least four characters long, start with 2 to
            // 5 and have a blank or hyphen as its fourth character.
            EXPECT_TRUE(line[0] >= '2' && line[0] <= '5' && (line[3] == ' ' || line[3] == '-'))
                << round << ": " << line;
            start = end + 2;
        }
        // Sessions still open, possibly mid-DATA, are disconnected so that any file they started
        // is dealt with before the spool is checked.
        if (h.Open(slot)) h.server.OnDisconnected(slot);
    }
    // No name with ".$$$" may be left in the spool after all 300 rounds.
    for (const std::string& name : h.SpoolNames())
        EXPECT_EQ(name.find(".$$$"), std::string::npos) << name;
}

}  // namespace
}  // namespace velmora
