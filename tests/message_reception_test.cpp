// Message reception: DATA, the trace headers, dot-unstuffing, the size rules, the end-of-data
// decisions, the spool names and the date of the Received header.
#include "session/message_reception.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file_snapshot_cache.h"
#include "server/server.h"
#include "support/engine_harness.h"

namespace velmora {
namespace {

// The prefix that every expected protocol-log line begins with; the assertions compare against it
// literally, so they depend on the harness clock reading this moment.
constexpr const char* kStamp = "05.03.24 14:03:07 ";
// The last line of a Received header when no time zone is set: GMT with a zero offset.
// ReceivedHeaderCarriesTheLocalTimeAndZone shows how a known zone changes it.
constexpr const char* kGmtDate = "\tTue, 05 Mar 2024 14:03:07 -0000 (GMT)\r\n";

// A message body of exactly n bytes (n of 19 or more), CR LF included.
std::string Body(size_t n) {
    // The head is 17 bytes, so Body(80) is those 17 bytes, 61 'x' and CR LF. Below 19, n - 17 - 2
    // wraps around as size_t.
    const std::string head = "Subject: test\r\n\r\n";
    return head + std::string(n - head.size() - 2, 'x') + "\r\n";
}

// The expected Received header has a fixed host name, mx.example.test. The cases below pass ESMTP
// after EHLO and SMTP after HELO.
std::string Received(const std::string& peer, const std::string& helo, const std::string& esmtp) {
    return "Received: from [" + peer + "] (helo=" + helo + ")\r\n\tby mx.example.test with " +
           esmtp + " (Velmora-SMTP 1.60);\r\n" + kGmtDate;
}

class ReceptionTest : public ::testing::Test {
  protected:
    // 96 in the option word is the log level All, so every outcome reaches SMTP.TXT.
    void Start(const std::string& opts = "96,5,-,") {
        // The settings file must exist before Start, because the harness starts the server with
        // it; callers pass other option strings to change behaviour.
        h.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=" + opts + "\r\n");
        // An ASSERT inside a void helper returns only from the helper, so a failed start does not
        // stop the calling test by itself.
        ASSERT_EQ(h.Start().outcome, StartupOutcome::Running);
    }
    // Connect, greet, MAIL FROM and the recipients, one command a packet (a HELO client must
    // not pipeline).
    int Open(const std::string& peer, const std::string& sender,
             const std::vector<std::string>& recipients, const std::string& greeting = "EHLO") {
        // Returns the harness slot number; every later Feed, session() and Spool check is keyed by
        // it.
        const int slot = h.Connect(peer);
        h.Feed(slot, greeting + " client.example\r\n");
        h.Feed(slot, "MAIL FROM:<" + sender + ">\r\n");
        for (const std::string& r : recipients) h.Feed(slot, "RCPT TO:<" + r + ">\r\n");
        return slot;
    }
    // DATA, the body and the end line; the replies after the 354.
    std::string Deliver(int slot, const std::string& body) {
        // Only the reply that follows the end line is returned; the 354 is checked here, so a
        // refused DATA also fails the calling test.
        const std::string go = h.Feed(slot, "DATA\r\n");
        EXPECT_EQ(go, "354 OK End with <CRLF>.<CRLF>\r\n");
        return h.Feed(slot, body + ".\r\n");
    }

    EngineHarness h;
};

// ---------------------------------------------------------------------------------------------
// DATA

TEST_F(ReceptionTest, DataIsRefusedOutsideATransactionWithRecipients) {
    // Start is called without arguments, so log level 96 applies and refusals reach the protocol
    // log that later lines compare.
    Start();
    const int slot = h.Connect();
    // DATA before any greeting is a sequence error and counts as one session error; the 501 for
    // the argument is the second.
    EXPECT_EQ(h.Feed(slot, "DATA\r\n"), "503 Bad sequence\r\n");
    h.Feed(slot, "EHLO client.example\r\nMAIL FROM:<sender@example.org>\r\n");
    EXPECT_EQ(h.Feed(slot, "DATA now\r\n"), "501 No parameter allowed\r\n");
    EXPECT_EQ(h.session(slot).ErrorCount, 2);

    // Every recipient refused: no file, no counted error, no protocol log line.
    const int other = Open("192.0.2.6", "sender@example.org", {"x@foreign.example"});
    // Taken before the three DATA commands, so the equality after them proves that none of the 554
    // replies was logged.
    const std::string log = h.ProtocolLog();
    EXPECT_EQ(h.Feed(other, "DATA\r\nDATA\r\nDATA\r\n"),
              "554 No valid recipients\r\n554 No valid recipients\r\n554 No valid recipients\r\n");
    EXPECT_TRUE(h.Open(other));
    EXPECT_EQ(h.session(other).ErrorCount, 0);
    EXPECT_EQ(h.session(other).State, SessionState::InTransaction);
    EXPECT_EQ(h.ProtocolLog(), log);
    // Of the 50x replies only the logged ones count: the 501 and the 550.
    EXPECT_EQ(h.server.log.RrdCounters[kRrdErrors], 2);
    EXPECT_TRUE(h.SpoolNames().empty());
}

// Each case opens its own session, so the spool counter advances by one per case and fixes the
// expected file name.
TEST_F(ReceptionTest, TraceHeadersDescribeTheSession) {
    struct Case {
        std::string peer;
        std::string greeting;
        std::string sender;
        std::vector<std::string> recipients;
        std::string file;  // the spool name
        std::string headers;
    };
    const std::vector<Case> cases = {
        {"192.0.2.5",
         "EHLO",
         "sender@example.org",
         {"user@example.test"},
         "S0000001.IN",
         "Return-Path: <sender@example.org>\r\nEnvelope-To: user@example.test\r\n"
         "Received-SPF: neutral\r\n" +
             Received("192.0.2.5", "client.example", "ESMTP")},
        {"192.0.2.5",
         "HELO",
         "sender@example.org",
         {"user@example.test", "Postmaster"},
         "S0000002.IN",
         "Return-Path: <sender@example.org>\r\n"
         "Envelope-To: user@example.test, Postmaster@mx.example.test\r\n"
         "Received-SPF: neutral\r\n" +
             Received("192.0.2.5", "client.example", "SMTP")},
        {"10.0.0.7",
         "EHLO",
         "",
         {"user@example.test"},
         "S0000003.IN",
         "Return-Path: <>\r\nEnvelope-To: user@example.test\r\n" +
             Received("10.0.0.7", "client.example", "ESMTP")},
        {"10.0.0.7",
         "EHLO",
         "sender@example.org",
         {"user@example.test", "x@foreign.example"},
         "S0000004.OUT",
         "Return-Path: <sender@example.org>\r\n" + Received("10.0.0.7", "client.example", "ESMTP")},
        {"10.0.0.7",
         "HELO",
         "sender@example.org",
         {"x@foreign.example"},
         "S0000005.OUT",
         "Return-Path: <sender@example.org>\r\n" + Received("10.0.0.7", "client.example", "SMTP")},
    };
    Start();
    // 90 bytes are above the 80-byte minimum that ShortMessagesAndMissingSendersAreRefused
    // establishes, so every case is accepted.
    const std::string body = Body(90);
    for (const Case& c : cases) {
        const int slot = Open(c.peer, c.sender, c.recipients, c.greeting);
        EXPECT_EQ(Deliver(slot, body), "250 Accepted\r\n") << c.file;
        EXPECT_EQ(h.Spool(c.file), c.headers + body) << c.file;
        // InboundPending is set only for .IN files; it is cleared after each case so that every
        // case is judged on its own message.
        EXPECT_EQ(h.server.run.InboundPending, c.file.ends_with(".IN")) << c.file;
        h.server.run.InboundPending = false;
        h.Feed(slot, "QUIT\r\n");
    }
    EXPECT_EQ(h.SpoolNames(), (std::vector<std::string>{"S0000001.IN", "S0000002.IN", "S0000003.IN",
                                                        "S0000004.OUT", "S0000005.OUT"}));
}

TEST_F(ReceptionTest, ReceivedHeaderCarriesTheLocalTimeAndZone) {
    // Written before Start so that the SMSDomain value, server-name, replaces mx.example.test
    // after "by" in the Received line.
    h.folder.write("GATEWAY.INI", "[Start]\r\nDomain=example.test\r\nSMSDomain=server-name\r\n");
    ZoneInfo cet;
    cet.known = true;
    // A bias of -60 minutes appears in the header as +0100, and the zone appears as CET rather
    // than the standardName string given here.
    cet.bias = -60;
    cet.daylightBias = -60;
    cet.standardName = "(W. Europe Standard Time)";
    h.clock.SetZone(cet);
    Start();
    const int slot = h.Connect("192.0.2.5");
    h.Feed(slot,
           "EHLO client-name\r\nMAIL FROM:<s@example.org>\r\nRCPT TO:<user@example.test>\r\n");
    EXPECT_EQ(Deliver(slot, Body(80)), "250 Accepted\r\n");
    EXPECT_EQ(h.Spool("S0000001.IN"),
              "Return-Path: <s@example.org>\r\n"
              "Envelope-To: user@example.test\r\n"
              "Received-SPF: neutral\r\n"
              "Received: from [192.0.2.5] (helo=client-name)\r\n"
              "\tby server-name with ESMTP (Velmora-SMTP 1.60);\r\n"
              "\tTue, 05 Mar 2024 14:03:07 +0100 (CET)\r\n" +
                  Body(80));
}

// Case and the trailing dot of the EHLO argument reach the Received header unchanged.
TEST_F(ReceptionTest, HeloNameIsWrittenAsTheClientSentIt) {
    Start();
    const int slot = h.Connect();
    h.Feed(slot,
           "EHLO Client.Example.\r\nMAIL FROM:<s@example.org>\r\nRCPT TO:<user@example.test>\r\n");
    EXPECT_EQ(Deliver(slot, Body(80)), "250 Accepted\r\n");
    EXPECT_EQ(h.Spool("S0000001.IN"),
              "Return-Path: <s@example.org>\r\n"
              "Envelope-To: user@example.test\r\n"
              "Received-SPF: neutral\r\n" +
                  Received("192.0.2.5", "Client.Example.", "ESMTP") + Body(80));
}

TEST_F(ReceptionTest, HeloCheckFlagsChooseTheSpfAndWarningLines) {
    struct Case {
        std::string peer;
        uint32_t flags;
        std::string lines;  // between Envelope-To and Received
    };
    // A literal HELO gives softfail even with FlagSpecialIp, the special IP alone gives pass, and
    // no flag gives neutral. An RBL warning line comes before the SPF line. The trusted peer gets
    // no SPF line even with these flags.
    const std::vector<Case> cases = {
        {"192.0.2.5", FlagSpecialIp, "Received-SPF: pass\r\n"},
        {"192.0.2.5", FlagLiteralHelo, "Received-SPF: softfail\r\n"},
        {"192.0.2.5", FlagLiteralHelo | FlagSpecialIp, "Received-SPF: softfail\r\n"},
        {"192.0.2.5", FlagRblWarn, "X-RBL-Warning: bl.example.net\r\nReceived-SPF: neutral\r\n"},
        {"10.0.0.7", FlagRblWarn | FlagSpecialIp, "X-RBL-Warning: bl.example.net\r\n"},
    };
    Start();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const int slot = Open(c.peer, "s@example.org", {"user@example.test"});
        // The HELO and client checks set these bits; here they are given directly.
        h.session(slot).SessionFlags |= c.flags;
        // Set on every round because the warning line names this zone.
        h.server.smtp.RblZone = "bl.example.net";
        EXPECT_EQ(Deliver(slot, Body(80)), "250 Accepted\r\n") << i;
        // The name is built with a single digit, which holds for at most nine cases.
        const std::string name = "S000000" + std::to_string(i + 1) + ".IN";
        EXPECT_EQ(h.Spool(name),
                  "Return-Path: <s@example.org>\r\n"
                  "Envelope-To: user@example.test\r\n" +
                      c.lines + Received(c.peer, "client.example", "ESMTP") + Body(80))
            << i;
        h.Feed(slot, "QUIT\r\n");
    }
}

// The temporary file is named after the slot number: VLSMTP1.$$$ for slot 1.
TEST_F(ReceptionTest, StaleTemporaryFileIsReplacedAndNamedAfterTheSlot) {
    Start();
    // A leftover temporary file with the name that slot 1 will use; DATA must overwrite it, not
    // append to it.
    h.folder.write("SPOOL.DIR/VLSMTP1.$$$", "stale text of an earlier run\r\n");
    const int slot = Open("192.0.2.5", "s@example.org", {"user@example.test"});
    ASSERT_EQ(slot, 1);
    // TempSpoolName depends only on the number it is given; slot 7 need not exist.
    EXPECT_EQ(h.server.reception.TempSpoolName(7), h.server.settings.SpoolDir + "VLSMTP7.$$$");
    EXPECT_EQ(h.Feed(slot, "DATA\r\n"), "354 OK End with <CRLF>.<CRLF>\r\n");
    EXPECT_EQ(h.session(slot).State, SessionState::ReceivingData);
    // While data is being received, only the temporary file exists. At the end line it becomes the
    // numbered spool file, as the next check shows.
    EXPECT_EQ(h.SpoolNames(), std::vector<std::string>{"VLSMTP1.$$$"});
    EXPECT_EQ(h.Feed(slot, Body(80) + ".\r\n"), "250 Accepted\r\n");
    EXPECT_EQ(h.SpoolNames(), std::vector<std::string>{"S0000001.IN"});
    EXPECT_EQ(h.Spool("S0000001.IN").find("stale"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Message lines

TEST_F(ReceptionTest, DotStuffingIsRemovedAndOnlyALoneDotEndsTheMessage) {
    Start();
    const int slot = Open("10.0.0.7", "s@example.org", {"user@example.test"});
    // Every line that starts with a dot loses exactly one leading dot, not only doubled ones: ". "
    // becomes " ", ".x" becomes "x" and "..." becomes "..". "x." is left alone because its dot is
    // not leading.
    const std::string sent =
        "Subject: dots\r\n\r\n..x\r\n.x\r\n. \r\n..\r\nx.\r\n...\r\n.\r\nQUIT\r\n";
    const std::string stored = "Subject: dots\r\n\r\n.x\r\nx\r\n \r\n.\r\nx.\r\n..\r\n";
    // The whole message and the next command in one packet.
    EXPECT_EQ(h.Feed(slot, "DATA\r\n" + sent),
              "354 OK End with <CRLF>.<CRLF>\r\n554 No data\r\n221 mx.example.test Goodbye\r\n");
    // DataBytes counts the unstuffed bytes that are kept, not the bytes sent.
    EXPECT_EQ(h.session(slot).tx.DataBytes, static_cast<int64_t>(stored.size()));
    // Outside a transaction a 554 reaches the protocol log.
    EXPECT_EQ(h.ProtocolLog(), std::string(kStamp) +
                                   "10.0.0.7        554 No data To=user@example.test "
                                   "From=s@example.org Helo=client.example\r\n");

    const int second = Open("10.0.0.7", "s@example.org", {"user@example.test"});
    const std::string padding = std::string(80, 'p') + "\r\n";
    // The last 9 bytes cut off are ".\r\n" and "QUIT\r\n". The 82 padding bytes lift the message
    // over the minimum, and Deliver adds the end line again.
    EXPECT_EQ(Deliver(second, sent.substr(0, sent.size() - 9) + padding), "250 Accepted\r\n");
    const std::string file = h.Spool("S0000001.IN");
    // Compared from "Subject" on, so the trace headers in front do not matter.
    EXPECT_EQ(file.substr(file.find("Subject")), stored + padding);
}

TEST_F(ReceptionTest, ShortMessagesAndMissingSendersAreRefused) {
    struct Case {
        std::string peer;
        std::string sender;
        std::string body;
        std::string reply;
    };
    const std::string untrusted = "192.0.2.5";
    const std::string trusted = "10.0.0.7";
    // The cut-off lies between 79 and 80 bytes and applies to trusted peers too. An empty sender
    // from an untrusted peer gets 550 even when the message is too short, so that check comes
    // before the size check. The trusted peer may send with an empty sender.
    const std::vector<Case> cases = {
        {untrusted, "s@example.org", Body(90), "250 Accepted"},
        {untrusted, "s@example.org", Body(80), "250 Accepted"},
        {untrusted, "s@example.org", Body(79), "554 No data"},
        {untrusted, "s@example.org", Body(70), "554 No data"},
        {trusted, "s@example.org", Body(70), "554 No data"},
        // Bytes are counted after unstuffing: 80 sent, 79 kept.
        {untrusted, "s@example.org", ".." + Body(78), "554 No data"},
        {untrusted, "", Body(90), "550 Missing sender"},
        {untrusted, "", Body(70), "550 Missing sender"},
        {trusted, "", Body(90), "250 Accepted"},
        {trusted, "", Body(70), "554 No data"},
    };
    Start();
    int accepted = 0;
    int missingSender = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const int slot = Open(c.peer, c.sender, {"user@example.test"});
        EXPECT_EQ(Deliver(slot, c.body), c.reply + "\r\n") << i;
        // A reference into the harness session, so the checks after the later DATA see the state
        // at that time.
        const Session& s = h.session(slot);
        EXPECT_EQ(s.State, SessionState::Ready) << i;
        // A 550 after the message counts as an error of the session; 554 and 250 do not.
        EXPECT_EQ(s.ErrorCount, c.reply == "550 Missing sender" ? 1 : 0) << i;
        if (c.reply == "250 Accepted") ++accepted;
        if (c.reply == "550 Missing sender") ++missingSender;
        // Only accepted messages leave a spool file; refused ones leave neither a final file nor a
        // temporary one.
        EXPECT_EQ(h.SpoolNames().size(), static_cast<size_t>(accepted)) << i;
        // The transaction stays until the next MAIL FROM or RSET.
        EXPECT_EQ(h.Feed(slot, "DATA\r\n"), "503 Bad sequence\r\n") << i;
        // The refused DATA has not cleared the recipients of the finished transaction.
        EXPECT_EQ(s.tx.Recipients, "user@example.test") << i;
        h.Feed(slot, "QUIT\r\n");
    }
    EXPECT_EQ(h.server.stats.Get(kStatBlockedSender), missingSender);
    EXPECT_EQ(h.server.stats.Get(kStatAcceptedMails), accepted);
}

TEST_F(ReceptionTest, MissingSenderAsThirdErrorClosesWithTheFooter) {
    h.folder.write("GATEWAY.INI",
                   "[Start]\r\nDomain=example.test\r\nSMSDomain=mx.example.test\r\n"
                   "DaemonInfo=Call us|Mon-Fri\r\n");
    Start();
    const int slot = h.Connect();
    // FOO and BAR are unknown commands and count as errors 1 and 2. The 550 for the empty sender
    // would be the third.
    h.Feed(slot,
           "FOO\r\nBAR\r\nEHLO client.example\r\nMAIL FROM:<>\r\nRCPT TO:<user@example.test>\r\n");
    ASSERT_EQ(h.session(slot).ErrorCount, 2);
    // The reply keeps the footer of the 550 it replaces.
    EXPECT_EQ(Deliver(slot, Body(90)), "421 Too many errors. Call us Mon-Fri\r\n");
    // The 421 closes the connection, and nothing is spooled.
    EXPECT_FALSE(h.Open(slot));
    EXPECT_TRUE(h.SpoolNames().empty());
}

TEST_F(ReceptionTest, AcceptedMessageIsCountedAndLogged) {
    Start();
    // Set to 2 so that its reset to 0 shows that an accepted message resets it.
    h.server.log.ErrorLineCount = 2;
    const int slot = Open("192.0.2.5", "s@example.org",
                          {"one@example.test", "two@example.test", "three@example.test"});
    EXPECT_EQ(Deliver(slot, Body(100)), "250 Accepted\r\n");
    // The counters advance once per recipient, so three recipients count as 3 for a single
    // message.
    EXPECT_EQ(h.server.stats.Get(kStatAcceptedMails), 3);
    EXPECT_EQ(h.server.log.RrdCounters[kRrdAccepted], 3);
    EXPECT_EQ(h.server.log.ErrorLineCount, 0);
    // With more than one recipient, the log shows the first one followed by "...".
    EXPECT_EQ(h.ProtocolLog(), std::string(kStamp) +
                                   "192.0.2.5       250 Accepted To=one@example.test... "
                                   "From=s@example.org Helo=client.example\r\n");
    EXPECT_EQ(h.LogOf(slot).back(), "> 250 Accepted");
}

TEST_F(ReceptionTest, NulAndEightBitBytesAreCarriedThroughUnchanged) {
    Start();
    const int slot = Open("192.0.2.5", "s@example.org", {"user@example.test"});
    // The third line starts with a dot followed by NUL, and its dot is removed like any leading
    // dot. A lone CR inside the second line is kept as data.
    const std::string body = std::string("Subject: \xe4\xf6\xfc\x80\xff\r\n\r\n") +
                             std::string("a\0b\x01\x1f\x7f\r", 7) + "\r\n" +
                             std::string(".\0\r\n", 4) + std::string(80, '\xa0') + "\r\n";
    EXPECT_EQ(Deliver(slot, body), "250 Accepted\r\n");
    const std::string file = h.Spool("S0000001.IN");
    EXPECT_EQ(file.substr(file.find("Subject")),
              std::string("Subject: \xe4\xf6\xfc\x80\xff\r\n\r\n") +
                  std::string("a\0b\x01\x1f\x7f\r", 7) + "\r\n" + std::string("\0\r\n", 3) +
                  std::string(80, '\xa0') + "\r\n");
}

TEST_F(ReceptionTest, LargeMessageArrivesIntactAcrossReadsAndWrites) {
    Start();
    // Lines of every length and byte value but LF, some starting with a dot; the message spans
    // many reads and several fills of the write buffer.
    uint32_t seed = 777;
    // A fixed linear congruential generator with seed 777, so every run sends the same message;
    // the bits above the lowest 8 are used.
    auto next = [&seed](uint32_t bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % bound;
    };
    std::string stored;
    std::string sent;
    while (stored.size() < 300000) {
        std::string line;
        for (uint32_t n = next(300); n > 0; --n) {
            const char c = static_cast<char>(next(256));
            // LF is replaced because it would end the line early. CR and every other byte,
            // including a leading random '.', stay in the line.
            line += c == '\n' ? 'n' : c;
        }
        if (next(5) == 0) line.insert(0, ".");
        stored += line + "\r\n";
        // Stuffing adds one dot to every line that starts with a dot, whether the dot was inserted
        // or came at random, as a client must.
        sent += (line.starts_with(".") ? "." : "") + line + "\r\n";
    }
    const int slot = Open("192.0.2.5", "s@example.org", {"user@example.test"});
    EXPECT_EQ(Deliver(slot, sent), "250 Accepted\r\n");
    EXPECT_EQ(h.session(slot).tx.DataBytes, static_cast<int64_t>(stored.size()));
    const std::string file = h.Spool("S0000001.IN");
    // "(GMT)\r\n" ends the last trace header, 7 bytes long, so the message text starts right after
    // it.
    const size_t headers = file.find("(GMT)\r\n") + 7;
    // Compared with == inside EXPECT_TRUE so that a failure does not print two strings of about
    // 300000 bytes.
    EXPECT_TRUE(file.substr(headers) == stored);
}

// ---------------------------------------------------------------------------------------------
// Size limits

TEST_F(ReceptionTest, MessageAboveTwiceTheServerLimitIsCutOff) {
    Start();
    // Set after Start but before MAIL FROM, because the transaction copies it into SizeLimit, as
    // the next assertion checks.
    h.server.smtp.MaxMailSize = 1000;
    const int slot = Open("192.0.2.5", "s@example.org", {"user@example.test"});
    ASSERT_EQ(h.session(slot).tx.SizeLimit, 1000);
    // Each line is 100 bytes, so 21 lines are 2100 bytes.
    const std::string line = std::string(98, 'x') + "\r\n";
    std::string lines;
    for (int i = 0; i < 21; ++i) lines += line;
    // 2000 bytes are not above twice the limit, so the 21st line is still taken.
    EXPECT_EQ(h.Feed(slot, "DATA\r\n" + lines), "354 OK End with <CRLF>.<CRLF>\r\n");
    // All 21 lines were stored. The limit is checked before a line is added: after 20 lines the
    // count is 2000, which is not above 2000.
    EXPECT_EQ(h.session(slot).tx.DataBytes, 2100);
    EXPECT_EQ(h.SpoolNames(), std::vector<std::string>{"VLSMTP1.$$$"});
    // The next line ends the session at once; the rest is never read.
    EXPECT_EQ(h.Feed(slot, line + ".\r\nQUIT\r\n"), "552 Mail too long, limit is 1000 bytes\r\n");
    EXPECT_FALSE(h.Open(slot));
    EXPECT_TRUE(h.SpoolNames().empty());
    EXPECT_EQ(h.server.stats.Get(kStatMailTooLong), 1);
    EXPECT_EQ(h.ProtocolLog(),
              std::string(kStamp) +
                  "192.0.2.5       552 Mail too long, limit is 1000 bytes "
                  "To=user@example.test From=s@example.org Helo=client.example\r\n");
}

TEST_F(ReceptionTest, MessageAboveItsRecipientsLimitIsReadToTheEndThenRefused) {
    Start();
    h.server.smtp.MaxMailSize = 1000;
    const int slot = Open("192.0.2.5", "s@example.org", {"user@example.test"});
    // Body(2000) never exceeds twice the limit, so it is read to the end line and only then
    // refused. The session stays open without an error.
    EXPECT_EQ(Deliver(slot, Body(2000)), "552 Mail too long, limit is 1000 bytes\r\n");
    EXPECT_TRUE(h.Open(slot));
    EXPECT_EQ(h.session(slot).State, SessionState::Ready);
    EXPECT_EQ(h.session(slot).ErrorCount, 0);
    EXPECT_TRUE(h.SpoolNames().empty());
    EXPECT_EQ(h.server.stats.Get(kStatMailTooLong), 1);
    // Exactly 1000 bytes is within the limit, so this message is accepted; it comes from a fresh
    // session of another peer.
    EXPECT_EQ(Deliver(Open("192.0.2.6", "s@example.org", {"user@example.test"}), Body(1000)),
              "250 Accepted\r\n");
}

// ---------------------------------------------------------------------------------------------
// Spool names

TEST_F(ReceptionTest, SpoolCounterWrapsAndSkipsNamesInUse) {
    Start();
    // Names that are taken are skipped per extension: S0000001.IN is taken, while S0000002.OUT
    // does not block S0000002.IN.
    h.folder.write("SPOOL.DIR/S0000001.IN", "earlier");
    h.folder.write("SPOOL.DIR/S0000002.OUT", "earlier");
    // The trusted peer is used because the later transactions relay to a foreign domain, which an
    // untrusted peer is refused.
    const int slot = Open("10.0.0.7", "s@example.org", {"user@example.test"});
    EXPECT_EQ(Deliver(slot, Body(80)), "250 Accepted\r\n");
    EXPECT_EQ(h.server.spool.counter, 2);
    EXPECT_EQ(h.Spool("S0000001.IN"), "earlier");
    EXPECT_NE(h.Spool("S0000002.IN"), "");

    // Two more messages get S9999999.OUT and then, after the counter wraps, S0000000.OUT.
    h.server.spool.counter = 9999998;
    h.Feed(slot, "MAIL FROM:<s@example.org>\r\nRCPT TO:<x@foreign.example>\r\n");
    EXPECT_EQ(Deliver(slot, Body(80)), "250 Accepted\r\n");
    h.Feed(slot, "MAIL FROM:<s@example.org>\r\nRCPT TO:<x@foreign.example>\r\n");
    EXPECT_EQ(Deliver(slot, Body(80)), "250 Accepted\r\n");
    EXPECT_EQ(h.SpoolNames(),
              (std::vector<std::string>{"S0000000.OUT", "S0000001.IN", "S0000002.IN",
                                        "S0000002.OUT", "S9999999.OUT"}));
    // After the wrap the counter stands at 0, so the next free .OUT name is S0000001.OUT.
    EXPECT_EQ(h.server.spool.NextFreeName("OUT"), h.server.settings.SpoolDir + "S0000001.OUT");
}

TEST_F(ReceptionTest, InboundMailIsAnnouncedWhenTheLastSessionEnds) {
    Start();
    // Registers a window handle under this name so the harness can record posts to it.
    h.host.windows["Velmora-Router"] = 77;
    const int outbound = Open("10.0.0.7", "s@example.org", {"x@foreign.example"});
    EXPECT_EQ(Deliver(outbound, Body(80)), "250 Accepted\r\n");
    EXPECT_FALSE(h.server.run.InboundPending);
    const int inbound = Open("10.0.0.8", "s@example.org", {"user@example.test"});
    EXPECT_EQ(Deliver(inbound, Body(80)), "250 Accepted\r\n");
    EXPECT_TRUE(h.server.run.InboundPending);
    h.Feed(inbound, "QUIT\r\n");
    // Ending a session does not post while another session is still open.
    EXPECT_TRUE(h.host.DeliveredPosts().empty());
    h.Feed(outbound, "QUIT\r\n");
    // Posted once, when the last session ends, with the message number the test expects;
    // InboundPending is cleared by it.
    ASSERT_EQ(h.host.DeliveredPosts().size(), 1u);
    EXPECT_EQ(h.host.DeliveredPosts()[0].message, 1028u);
    EXPECT_FALSE(h.server.run.InboundPending);
}

// ---------------------------------------------------------------------------------------------
// Failures of the spool folder

TEST_F(ReceptionTest, MissingSpoolFolderIsAnsweredBeforeTheSessionCloses) {
    Start();
    const int slot = Open("192.0.2.5", "s@example.org", {"user@example.test"});
    // The folder is removed after the recipients are accepted, so the failure happens when DATA
    // creates the temporary file.
    std::filesystem::remove_all(h.folder.file("SPOOL.DIR"));
    EXPECT_EQ(h.Feed(slot, "DATA\r\n"), "452 4.3.1 Insufficient system storage\r\n");
    EXPECT_FALSE(h.Open(slot));
    const std::string error =
        h.server.reception.TempSpoolName(slot) + ": No such file or directory";
    EXPECT_EQ(h.LogOf(slot).back(), error);
    EXPECT_NE(h.ProtocolLog().find(error), std::string::npos);
    EXPECT_EQ(h.host.beeps, 1);
}

TEST_F(ReceptionTest, SpoolFolderLostDuringDataMeansNoAcceptance) {
    Start();
    const int slot = Open("192.0.2.5", "s@example.org", {"user@example.test"});
    EXPECT_EQ(h.Feed(slot, "DATA\r\n" + Body(90)), "354 OK End with <CRLF>.<CRLF>\r\n");
    // Renamed between the message text and the end line, so the failure comes when the final spool
    // name is written, not the temporary one.
    std::filesystem::rename(h.folder.file("SPOOL.DIR"), h.folder.file("SPOOL.OLD"));
    EXPECT_EQ(h.Feed(slot, ".\r\n"), "452 4.3.1 Insufficient system storage\r\n");
    EXPECT_FALSE(h.Open(slot));
    EXPECT_EQ(h.LogOf(slot).back(),
              h.server.settings.SpoolDir + "S0000001.IN: No such file or directory");
    EXPECT_EQ(h.ProtocolLog().find("250 Accepted"), std::string::npos);
    EXPECT_EQ(h.server.stats.Get(kStatAcceptedMails), 0);
    // Neither the statistics nor InboundPending record a message that was never spooled.
    EXPECT_FALSE(h.server.run.InboundPending);
}

// A write that fails in the middle of a message (here the file size limit) is not answered
// there, where the client does not read: the rest is read and dropped, and the end of data gets
// the failure.
TEST_F(ReceptionTest, WriteFailingInsideTheMessageIsAnsweredAtItsEnd) {
    Start();
    const int slot = Open("192.0.2.5", "s@example.org", {"user@example.test"});
    ASSERT_EQ(h.Feed(slot, "DATA\r\n"), "354 OK End with <CRLF>.<CRLF>\r\n");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ is ignored, so writing past the limit returns an error instead of ending the test
    // process.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // 16 KiB is far below the roughly 200 KB of message text sent below.
    small.rlim_cur = 16 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string text = "Subject: big\r\n\r\n";
    for (int i = 0; i < 200; ++i) text += std::string(998, 'x') + "\r\n";
    const std::string sent = h.Feed(slot, text);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(sent, "");
    EXPECT_TRUE(h.Open(slot));
    // After the failed write, further lines are still read and dropped without a reply.
    EXPECT_EQ(h.Feed(slot, "more text\r\n"), "");
    EXPECT_EQ(h.Feed(slot, ".\r\n"), "452 4.3.1 Insufficient system storage\r\n");
    EXPECT_FALSE(h.Open(slot));
    const std::string error = h.server.reception.TempSpoolName(slot) + ": File too large";
    EXPECT_EQ(h.LogOf(slot).back(), error);
    EXPECT_NE(h.ProtocolLog().find(error), std::string::npos);
    // The failed message leaves neither a temporary file nor a spool file.
    EXPECT_EQ(h.SpoolNames(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST_F(ReceptionTest, ShortHeaderLinesDoNotRereadTheSettingsPerLine) {
    Start();
    const int slot = Open("192.0.2.5", "s@example.org", {"user@example.test"});
    ASSERT_EQ(h.Feed(slot, "DATA\r\n"), "354 OK End with <CRLF>.<CRLF>\r\n");
    // The shared cache's disk-read count before the header lines, so the difference measures only
    // their processing.
    const uint64_t before = FileSnapshotCache::Shared().DiskReads();
    // 256 KiB of 5-byte header lines, each inspected against the settings' tables: a reread per
    // line, 52428 of them, passes the bound as surely as 4 MiB did.
    std::string header;
    // 256 * 1024 / 5 gives 52428 lines of "X:a\r\n", each 5 bytes.
    for (size_t i = 0; i < 256 * 1024 / 5; ++i) header += "X:a\r\n";
    h.Feed(slot, header);
    // Fewer than 10 reads for 52428 lines means the settings are not read from disk once per line.
    EXPECT_LT(FileSnapshotCache::Shared().DiskReads() - before, 10u);
    EXPECT_TRUE(h.Open(slot));
}

}  // namespace
}  // namespace velmora
