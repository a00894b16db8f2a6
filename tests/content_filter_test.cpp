// The header-based content filter as a session meets it, over real spool files: header
// unfolding, the fixed header tests, the three rule tables, and the verdict at the end of the
// message; the note of a header on its own.
#include "protect/content_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "server/server.h"
#include "support/engine_harness.h"

namespace velmora {
namespace {

// Domain and SMSDomain are the host names that the CheckFaked cases treat as the own server: "by
// MX.example.test" and "by   example.test" are both blocked. Start inserts each case's extra
// [Start] lines between this and kRules.
constexpr const char* kStart = "[Start]\r\nDomain=example.test\r\nSMSDomain=mx.example.test\r\n";
// Rules every case shares; each case's headers touch only the rules it is about.
constexpr const char* kRules =
    "[ToAlias]\r\nsmall=NULL\r\n"
    "[Blocked]\r\nspammer\r\n"
    "[FromAlias]\r\nnull.example=NULL\r\njunk.example=SPAM\r\nnospam.example=NOSPAM\r\n"
    "[SubjectAlias]\r\nfree money=REJECT\r\nlottery=NULL\r\n"
    "[HeaderAlias]\r\nX-Spam=REJECT\r\nX-Clean=NOSPAM\r\nX-Null=NULL\r\n"
    "Subject: odd words=REJECT\r\nSubject :=REJECT\r\n";
// Message appends this after an empty line unless a case brings its own body. It ends in CRLF, so
// the ".\r\n" added by the tests always lands on a line of its own.
constexpr const char* kBody =
    "This is the body text of the test message, long enough to count.\r\n";

struct Case {
    Case(std::string w, std::string h, std::string r)
        : what(std::move(w)), header(std::move(h)), reply(std::move(r)) {}
    // The comma operator assigns first and then yields *this. The other one-line setters below use
    // the same form.
    Case& Note(std::string n) { return note = std::move(n), *this; }
    // Each case runs on a fresh harness, so these rises equal the counters' absolute values after
    // the message.
    Case& Counts(int sender, int content) {
        blockedSender = sender, contentBlocked = content;
        return *this;
    }
    Case& From(std::string a) { return sender = std::move(a), *this; }
    Case& To(std::string a) { return recipient = std::move(a), *this; }
    Case& Peer(std::string a) { return peer = std::move(a), *this; }
    Case& Start(std::string lines) { return start = std::move(lines), *this; }
    // Only the pointer is kept, not a copy; callers pass string literals, which outlive the row.
    Case& Body(const char* text) { return body = text, *this; }

    std::string what;
    std::string header;  // the header lines; an empty line and kBody follow unless body is set
    std::string reply;
    std::string note;        // FilterNote afterwards
    int blockedSender = 0;   // rise of counter 3
    int contentBlocked = 0;  // rise of counter 13
    std::string sender = "a@example.org";
    std::string recipient = "user@example.test";
    std::string peer = "192.0.2.5";
    std::string start;  // further [Start] lines
    // Null selects the empty line plus kBody. A set body replaces both, so it must supply its own
    // empty line if the header is to end.
    const char* body = nullptr;
};

// The per-case start lines are spliced after kStart and before kRules' first section, so plain key
// lines extend [Start]. A case may also open its own section, as the [Domains] case does.
void Start(EngineHarness& h, const std::string& start) {
    h.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=96,5,-,\r\n");
    h.folder.write("GATEWAY.INI", kStart + start + kRules);
    // A fatal assertion in this helper returns only from Start; the calling test then carries on
    // with the unstarted harness.
    ASSERT_EQ(h.Start().outcome, StartupOutcome::Running);
}

// Greets, gives sender and recipient and opens DATA; the slot.
int Open(EngineHarness& h, const Case& c) {
    const int slot = h.Connect(c.peer);
    // The EHLO reply is not checked; only the three envelope replies are.
    h.Feed(slot, "EHLO client.example.org\r\n");
    EXPECT_EQ(h.Feed(slot, "MAIL FROM:<" + c.sender + ">\r\n"), "250 OK\r\n") << c.what;
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<" + c.recipient + ">\r\n"), "250 OK\r\n") << c.what;
    // After the 354 the slot takes message text, so the caller's next Feed is the message itself.
    EXPECT_EQ(h.Feed(slot, "DATA\r\n"), "354 OK End with <CRLF>.<CRLF>\r\n") << c.what;
    return slot;
}

std::string Message(const Case& c) {
    // For example, header "Subject: hi\r\n" gives "Subject: hi\r\n\r\nThis is the body...". With
    // Body("X-Spam: yes\r\n") no empty line follows at all, so that line never closes the header
    // and is never judged.
    return c.body != nullptr ? c.header + c.body : c.header + "\r\n" + kBody;
}

// The shared rules with one more [Blocked] name.
std::string BlockingRules(const std::string& name) {
    std::string rules = kRules;
    const std::string section = "[Blocked]\r\n";
    rules.insert(rules.find(section) + section.size(), name + "\r\n");
    return rules;
}

// The last line of the protocol log.
std::string LastLogLine(const EngineHarness& h) {
    const std::string log = h.ProtocolLog();
    if (log.size() < 3) return log;
    // Searching from size-3 skips the log's final CRLF and finds the one before it. For example,
    // for "a\r\nbc\r\n" rfind returns 1, and the result is "bc\r\n". The kept trailing CRLF is why
    // the note check appends "\r\n".
    const size_t end = log.rfind("\r\n", log.size() - 3);
    // With no earlier CRLF the whole log is one line.
    return log.substr(end == std::string::npos ? 0 : end + 2);
}

TEST(ContentFilterInSessionTest, HeaderRulesDecideAtTheEndOfTheMessage) {
    // This is longer than 50 characters, so its note is cut to 47 plus "...".
    const std::string longSubject =
        "Subject: free money for everyone who reads this very long line";
    // In this table, discards, sender blocks and a missing sender raise counter 3 (Counts(1, 0)).
    // REJECT, HTML and partial blocks raise counter 13 (Counts(0, 1)).
    const std::vector<Case> cases = {
        Case("plain message", "Subject: hello\r\nFrom: a@example.org\r\n", "250 Accepted"),
        Case("message/partial", "Content-Type: message/partial; id=\"x\"\r\n",
             "554 Partial mails are blocked")
            .Counts(0, 1),
        Case("partial before html", "Content-Type: Message/Partial; type=text/html\r\n",
             "554 Partial mails are blocked")
            .Counts(0, 1),
        Case("html, small limit", "Content-Type: text/HTML\r\n", "554 HTML mails are blocked")
            .Counts(0, 1)
            .To("small@example.test"),
        Case("related, small limit", "Content-Type: multipart/related; boundary=b\r\n",
             "554 HTML mails are blocked")
            .Counts(0, 1)
            .To("small@example.test"),
        Case("html, folded", "Content-Type: multipart/alternative;\r\n\ttype=text/html\r\n",
             "554 HTML mails are blocked")
            .Counts(0, 1)
            .To("small@example.test"),
        Case("alternative, small limit", "Content-Type: multipart/alternative; boundary=b\r\n",
             "250 Accepted")
            .To("small@example.test"),
        Case("html, large limit", "Content-Type: text/html\r\n", "250 Accepted"),
        Case("html, HtmlCheckAnySize", "Content-Type: text/html\r\n", "554 HTML mails are blocked")
            .Counts(0, 1)
            .Start("Spamfilter=5\r\n"),
        Case("received by the own server", "Received: from x by MX.example.test with SMTP\r\n",
             "554 Content is blocked")
            .Note("Received: from x by MX.example.test with SMTP")
            .Counts(0, 1)
            .Start("CheckFaked=1\r\n"),
        Case("received by the own server, unchecked", "Received: from x by mx.example.test\r\n",
             "250 Accepted"),
        Case("received by another host",
             "Received: from mx.example.test\r\n\tby relay.example.org; Tue\r\n", "250 Accepted")
            .Start("CheckFaked=1\r\n"),
        Case("received, folded", "Received: from x\r\n by   example.test (x)\r\n",
             "554 Content is blocked")
            .Note("Received: from x by   example.test (x)")
            .Counts(0, 1)
            .Start("CheckFaked=1\r\n"),
        Case("received by a domain with S", "Received: from x by shared.example (x)\r\n",
             "250 Accepted")
            .Start("CheckFaked=1\r\n[Domains]\r\nshared.example=S\r\n"),
        // The line rules see the four named headers only when their own tests found nothing.
        Case("html, large limit: line rules", "Content-Type: text/html; x-spam\r\n",
             "554 Content is blocked")
            .Note("Content-Type: text/html; x-spam")
            .Counts(0, 1),
        Case("html, small limit: no line rules", "Content-Type: text/html; x-null\r\n",
             "554 HTML mails are blocked")
            .Counts(0, 1)
            .To("small@example.test"),
        Case("Subject rule: no line rules", "Subject: free money X-Null\r\n",
             "554 Content is blocked")
            .Note("Subject: free money X-Null")
            .Counts(0, 1),
        Case("Subject without a rule: line rules", "Subject: X-Null\r\n", "250 Discarded")
            .Note("Subject: X-Null")
            .Counts(1, 0),
        Case("From of the envelope sender: line rules", "From: <A@example.org> X-Spam\r\n",
             "554 Content is blocked")
            .Note("From: <A@example.org> X-Spam")
            .Counts(0, 1),
        Case("From in [Blocked]", "From: \"Big (Boss)\" <Big@Spammer.example> (the boss)\r\n",
             "550 Sender blocked")
            .Note("From:big@spammer.example")
            .Counts(1, 0),
        Case("From in [FromAlias] SPAM", "from: x@JUNK.example\r\n", "550 Sender blocked")
            .Note("from:x@junk.example")
            .Counts(1, 0),
        Case("Reply-To in [FromAlias] NULL", "Reply-To: <x@null.example>\r\n", "250 Discarded")
            .Note("Reply-To:x@null.example")
            .Counts(1, 0),
        Case("From without an address", "From: spammer\r\n", "250 Accepted"),
        Case("Subject REJECT", "Subject: Free M0ney!\r\n", "554 Content is blocked")
            .Note("Subject: Free M0ney!")
            .Counts(0, 1),
        Case("Subject NULL", "Subject: your LOTTERY win\r\n", "250 Discarded")
            .Note("Subject: your LOTTERY win")
            .Counts(1, 0),
        Case("long note", longSubject + "\r\n", "554 Content is blocked")
            .Note(longSubject.substr(0, 47) + "...")
            .Counts(0, 1),
        Case("folded Subject, tab", "Subject: odd\r\n\twords\r\n", "554 Content is blocked")
            .Note("Subject: odd words")
            .Counts(0, 1),
        Case("folded Subject, blanks", "Subject: odd\r\n     words  \r\n", "554 Content is blocked")
            .Note("Subject: odd words")
            .Counts(0, 1),
        Case("blank before the colon", "Subject : your lottery\r\n", "554 Content is blocked")
            .Note("Subject : your lottery")
            .Counts(0, 1),
        Case("any header", "X-Spam: yes\r\n", "554 Content is blocked")
            .Note("X-Spam: yes")
            .Counts(0, 1),
        Case("NOSPAM cancels REJECT", "X-Spam: yes\r\nX-Clean: 1\r\n", "250 Accepted"),
        Case("NOSPAM From cancels REJECT", "Subject: free money\r\nFrom: b@nospam.example\r\n",
             "250 Accepted"),
        Case("NOSPAM keeps HTML", "Content-Type: text/html\r\nX-Clean: 1\r\n",
             "554 HTML mails are blocked")
            .Counts(0, 1)
            .To("small@example.test"),
        Case("NOSPAM keeps partial", "Content-Type: message/partial\r\nX-Clean: 1\r\n",
             "554 Partial mails are blocked")
            .Counts(0, 1),
        Case("sender block before discard", "Subject: lottery\r\nFrom: x@spammer.example\r\n",
             "550 Sender blocked")
            .Note("From:x@spammer.example")
            .Counts(1, 0),
        Case("discard before content", "X-Spam: 1\r\nX-Null: 1\r\n", "250 Discarded")
            .Note("X-Null: 1")
            .Counts(1, 0),
        Case("the body is not inspected", "Subject: hi\r\n", "250 Accepted")
            .Body("\r\nX-Spam: yes\r\nSubject: free money\r\nThis line pads the message to its "
                  "size.\r\n"),
        Case("the last header waits for the empty line",
             "Subject: hi, this line pads the message to its size, and even more text\r\n",
             "250 Accepted")
            .Body("X-Spam: yes\r\n"),
        Case("a blank line ends the header", "Subject: hi\r\n", "250 Accepted")
            .Body("   \r\nX-Spam: yes\r\nThis line pads the message to its size, and more.\r\n"),
        Case("discarded at MAIL FROM", "Subject: hi\r\n", "250 Discarded")
            .Counts(1, 0)
            .From("a@null.example"),
        Case("exempt at MAIL FROM", "X-Spam: yes\r\nContent-Type: message/partial\r\n",
             "250 Accepted")
            .From("a@nospam.example"),
        Case("trusted client", "X-Spam: yes\r\nFrom: x@spammer.example\r\n", "250 Accepted")
            .Peer("10.0.0.5"),
        Case("null sender takes the From address", "From: Bob <Bob@Example.org>\r\n",
             "250 Accepted")
            .From(""),
        Case("null sender without a header address", "Subject: bounce\r\n", "550 Missing sender")
            .Counts(1, 0)
            .From(""),
        Case("null sender, blocked From: no note", "From: x@spammer.example\r\n",
             "550 Sender blocked")
            .Counts(1, 0)
            .From(""),
    };
    for (const Case& c : cases) {
        EngineHarness h;
        Start(h, c.start);
        const int slot = Open(h, c);
        const std::string message = Message(c);
        // The terminating ".\r\n" ends DATA, and the verdict is the whole reply to it.
        EXPECT_EQ(h.Feed(slot, message + ".\r\n"), c.reply + "\r\n") << c.what;
        const Session& s = h.session(slot);
        EXPECT_EQ(s.tx.FilterNote, c.note) << c.what;
        EXPECT_EQ(h.server.stats.Get(kStatBlockedSender), c.blockedSender) << c.what;
        EXPECT_EQ(h.server.stats.Get(kStatContentBlocked), c.contentBlocked) << c.what;
        // Every verdict, rejecting or not, returns the session to Ready.
        EXPECT_EQ(s.State, SessionState::Ready) << c.what;
        // Acceptance is judged by the reply text. "250 Discarded" is also a 250 reply but must
        // leave no spool file and no accepted count.
        const bool accepted = c.reply == "250 Accepted";
        EXPECT_EQ(h.server.stats.Get(kStatAcceptedMails), accepted ? 1 : 0) << c.what;
        if (accepted) {
            ASSERT_EQ(h.SpoolNames(), std::vector<std::string>{"S0000001.IN"}) << c.what;
            const std::string file = h.Spool("S0000001.IN");
            EXPECT_TRUE(file.ends_with(message)) << c.what;
        } else {
            EXPECT_TRUE(h.SpoolNames().empty()) << c.what;
        }
        // The protocol log line names the header behind the decision.
        const std::string last = LastLogLine(h);
        EXPECT_NE(last.find(c.reply), std::string::npos) << c.what << ": " << last;
        // Cases whose block gives no note (HTML, partial, a null sender's blocked From) check only
        // the reply text in the log line.
        if (!c.note.empty()) {
            EXPECT_TRUE(last.ends_with(" " + c.note + "\r\n")) << c.what << ": " << last;
        }
    }
}

TEST(ContentFilterInSessionTest, NullSenderTakesTheHeaderAddress) {
    EngineHarness h;
    Start(h, "");
    // The reply text here is unused; the Feed below checks it directly.
    Case c("bounce", "From: \"Bob\" <Bob@Example.org>\r\nReply-To: carol@example.org\r\n", "");
    // An empty sender makes MAIL FROM:<>, so the header's address becomes tx.Sender.
    c.From("");
    const int slot = Open(h, c);
    EXPECT_EQ(h.Feed(slot, Message(c) + ".\r\n"), "250 Accepted\r\n");
    // The first address wins; the second differs but is only looked up.
    EXPECT_EQ(h.session(slot).tx.Sender, "bob@example.org");
    EXPECT_EQ(h.session(slot).tx.ReturnPath, "");
    EXPECT_TRUE(h.Spool("S0000001.IN").starts_with("Return-Path: <>\r\n"));
    EXPECT_NE(LastLogLine(h).find(" From=bob@example.org "), std::string::npos) << LastLogLine(h);
}

TEST(ContentFilterInSessionTest, HeaderAddressOfTheEnvelopeSenderIsNotLookedUpAgain) {
    EngineHarness h;
    Start(h, "");
    Case c("same sender", "From: <A@Example.ORG>\r\n", "");
    const int slot = Open(h, c);
    // The rule arrives after MAIL FROM; the tables are read at every header.
    h.folder.write("GATEWAY.INI", kStart + BlockingRules("a@example.org"));
    EXPECT_EQ(h.Feed(slot, Message(c) + ".\r\n"), "250 Accepted\r\n");
    // Another address in the header is looked up.
    c.header = "Reply-To: a@example.org.uk\r\n";
    // The RSET reply is not checked.
    h.Feed(slot, "RSET\r\n");
    // The rules are restored before MAIL FROM, so the envelope sender itself passes.
    h.folder.write("GATEWAY.INI", kStart + std::string(kRules));
    // Three commands in one Feed give their three replies concatenated.
    EXPECT_EQ(h.Feed(slot, "MAIL FROM:<a@example.org>\r\nRCPT TO:<user@example.test>\r\nDATA\r\n"),
              "250 OK\r\n250 OK\r\n354 OK End with <CRLF>.<CRLF>\r\n");
    h.folder.write("GATEWAY.INI", kStart + BlockingRules("a@example.org"));
    EXPECT_EQ(h.Feed(slot, Message(c) + ".\r\n"), "550 Sender blocked\r\n");
    EXPECT_EQ(h.session(slot).tx.FilterNote, "Reply-To:a@example.org.uk");
}

TEST(ContentFilterInSessionTest, LongAndBrokenHeaders) {
    struct Piece {
        std::string what;
        std::string header;
        std::string reply;
    };
    // "X-Long: " is 8 characters, so the first line holds 9998 and its fold starts below the cut.
    // With "bbbbb" added it holds 10003, and both later folds are dropped.
    const std::string filler(9990, 'a');
    // A line without a colon is not a header, so "X-Spam" in it matches nothing. A leading control
    // character or tab still leaves the line checked.
    const std::vector<Piece> cases = {
        // The fold that starts below 10000 characters is kept whole; later folds are dropped.
        {"rule inside the cut", "X-Long: " + filler + "\r\n X-Spam\r\n", "554 Content is blocked"},
        {"rule beyond the cut", "X-Long: " + filler + "bbbbb\r\n more\r\n X-Spam\r\n",
         "250 Accepted"},
        {"no colon", "X-Spam yes and more words\r\n", "250 Accepted"},
        {"control characters", "\x01X-Spam: yes\r\n", "554 Content is blocked"},
        {"continuation first", "\tX-Spam: yes\r\n", "554 Content is blocked"},
    };
    for (const Piece& p : cases) {
        EngineHarness h;
        Start(h, "");
        // Built from the piece so Open and Message use the Case defaults: plain sender, peer and
        // kBody.
        const Case c(p.what, p.header, p.reply);
        const int slot = Open(h, c);
        EXPECT_EQ(h.Feed(slot, Message(c) + ".\r\n"), p.reply + "\r\n") << p.what;
    }
}

TEST(ContentFilterTest, NoteIsTheHeaderOrItsBeginning) {
    EXPECT_EQ(HeaderNote(""), "");
    EXPECT_EQ(HeaderNote(std::string(50, 'x')), std::string(50, 'x'));
    // The note keeps at most 50 characters; a longer header becomes its first 47 plus "...", which
    // is also 50.
    EXPECT_EQ(HeaderNote(std::string(51, 'x')), std::string(47, 'x') + "...");
}

}  // namespace
}  // namespace velmora
