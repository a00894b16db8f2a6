// The log channels on a started server: the outcome and event lines, what each log level lets
// through, pop-ups and their filters, the protocol log held in blocks under load, cut past its
// limit and following its path, the RRD feed's timing and the log box's length.
#include "server/event_log.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/ipv4.h"
#include "state/smtp_keys.h"
#include "support/fake_clock.h"
#include "support/fake_host.h"
#include "support/temp_folder.h"

namespace velmora {
namespace {

// The stamps in every expected line come from this start: file lines begin with day, month and
// two-digit year, then 14:30:00, and window lines with 14:30:00 alone.
const int64_t kStart = MakeLocalSeconds(2024, 5, 6, 14, 30, 0);

// Each test gets its own temporary folder for SMTP.TXT, ERRORS.TXT and SMTP.LOG, a fake clock at
// kStart and a FakeHost that records events, pop-ups, shown lines, beeps, started programs and
// window posts.
class EventLogTest : public ::testing::Test {
  protected:
    // The body runs after log is built, and tests go on changing settings, optionFlags and
    // busyMode later, so every expectation assumes the log reads them at each call rather than
    // copying them once.
    EventLogTest() : clock(kStart) {
        settings.ProgramFolder = folder.path();
        settings.LogFolder = folder.path() + "/";
        settings.ProtocolLogFile = folder.file("SMTP.TXT");
        settings.ErrorFile = folder.file("ERRORS.TXT");
        settings.DebugLogFile = folder.file("SMTP.LOG");
        settings.RouterTitle = "Velmora-Router";
        settings.PopupTarget = "*";
        settings.StartTime = kStart;
        // All levels on, so every outcome reaches the protocol log unless a test lowers the level.
        optionFlags = WithLogLevel(0, kLogAll);
        log.SetObserver(&host);
    }

    std::string Read(const char* name) const { return folder.read(name); }
    // Callers pass indices 0 to 31, the size of slots.
    Session& Slot(int i) { return slots[static_cast<size_t>(i)]; }

    TempFolder folder;
    Settings settings;
    FakeClock clock;
    FakeHost host;
    // The log sees sessions only through the lambda below, which maps an index to one of these 32.
    std::array<Session, 32> slots{};
    // Held by the fixture so tests can change them after log exists; they are passed to log's
    // constructor below.
    uint32_t optionFlags = 0;
    bool busyMode = false;
    // Declared last on purpose: members are built in declaration order, so every object log is
    // given already exists when it is constructed.
    EventLog log{settings,
                 clock,
                 host,
                 [this](int i) -> const Session* {
                     // Indices such as -1 or 40 give nullptr, which the log treats as a line with
                     // no session.
                     return i >= 0 && i < 32 ? &slots[static_cast<size_t>(i)] : nullptr;
                 },
                 optionFlags,
                 busyMode};
};

TEST_F(EventLogTest, OutcomeLineCarriesTheSessionFields) {
    struct Case {
        const char* name;
        Session session;
        const char* expected;
    };
    // Builds a session with the peer address set and lets fill add the other fields.
    auto with = [](const char* ip, auto fill) {
        Session s;
        s.PeerIp = InetAddr(ip);
        fill(s);
        return s;
    };
    Case cases[] = {
        {"long address", with("192.168.100.200", [](Session&) {}), "192.168.100.200 550 X"},
        {"short address", with("1.2.3.4", [](Session&) {}), "1.2.3.4         550 X"},
        {"current recipient wins",
         with("1.2.3.4",
              [](Session& s) {
                  // With both set, only the current recipient is shown.
                  s.tx.CurrentRecipient = "c@d";
                  s.tx.Recipients = "a@b";
              }),
         "1.2.3.4         550 X To=c@d"},
        {"one recipient", with("1.2.3.4", [](Session& s) { s.tx.Recipients = "a@b"; }),
         "1.2.3.4         550 X To=a@b"},
        {"two recipients", with("1.2.3.4", [](Session& s) { s.tx.Recipients = "a@b, c@d"; }),
         "1.2.3.4         550 X To=a@b..."},
        {"folded list", with("1.2.3.4", [](Session& s) { s.tx.Recipients = "a@b,\r\n\tc@d"; }),
         "1.2.3.4         550 X To=a@b..."},
        {"all fields",
         with("1.2.3.4",
              [](Session& s) {
                  s.tx.Recipients = "a@b";
                  s.tx.Sender = "s@x";
                  // Only BATV gives a word; FlagTrusted adds nothing to the line.
                  s.SessionFlags = FlagBatv | FlagTrusted;
                  s.HeloName = "mx.x";
                  s.tx.FilterNote = "(Subject)";
              }),
         "1.2.3.4         550 X To=a@b From=s@x BATV Helo=mx.x (Subject)"},
    };
    for (Case& c : cases) {
        // Each case replaces the whole session in slot 3, so no field carries over from the case
        // before.
        Slot(3) = std::move(c.session);
        EXPECT_EQ(log.OutcomeLine(3, "550 X"), c.expected) << c.name;
    }
    // With no session the text comes back alone, without an address or any field.
    EXPECT_EQ(log.OutcomeLine(-1, "DoS: failed"), "DoS: failed");
    EXPECT_EQ(log.OutcomeLine(40, "421 Too many connections"), "421 Too many connections");
}

// The event prefix follows the text: a plain line or a 2xx reply gets 6, a 4xx or 5xx reply gets
// 4, and text without a reply code or a LogError call gets 3; a line with a session also carries
// its slot in brackets and the peer address.
TEST_F(EventLogTest, EventStreamNamesTheClientTheSpoolFileAndTheSeverity) {
    Session& s = Slot(3);
    s.PeerIp = InetAddr("192.0.2.7");
    s.tx.Recipients = "john@mx.example.test";
    s.tx.Sender = "a@b.example";
    s.HeloName = "mail.b.example";
    // Only the file name after the last slash shows, as Spool=S0000042.IN.
    s.SpoolName = folder.path() + "/SPOOL.DIR/S0000042.IN";
    log.LogLine(3, "< DATA");
    log.LogOutcome(3, "250 Accepted");
    // The name belongs to the accepted message only, not to a later outcome of the session.
    log.LogOutcome(3, "550 User does not exist");
    log.LogOutcome(3, "/srv/SPOOL.DIR/VLSMTP3.$$$: No such file or directory");
    log.LogOutcome(-1, "421 Too many connections");
    // Without a session the event is the prefix and the text alone.
    log.LogError(-1, "SPOOL.DIR /srv/SPOOL.DIR: No such file or directory");
    const std::vector<std::string> expected = {
        "<6>[3] < DATA",
        "<6>[3] 192.0.2.7: 250 Accepted Spool=S0000042.IN To=john@mx.example.test "
        "From=a@b.example Helo=mail.b.example",
        "<4>[3] 192.0.2.7: 550 User does not exist To=john@mx.example.test From=a@b.example "
        "Helo=mail.b.example",
        "<3>[3] 192.0.2.7: /srv/SPOOL.DIR/VLSMTP3.$$$: No such file or directory "
        "To=john@mx.example.test From=a@b.example Helo=mail.b.example",
        "<4>421 Too many connections",
        "<3>SPOOL.DIR /srv/SPOOL.DIR: No such file or directory",
    };
    EXPECT_EQ(host.events, expected);
    // The protocol log keeps its own line.
    EXPECT_NE(Read("SMTP.TXT").find("192.0.2.7       250 Accepted To=john@mx.example.test"),
              std::string::npos);
}

// The stamp, the padded address and the reply, ended by CR LF: 18 + 16 + 12 + 2 characters.
TEST_F(EventLogTest, ProtocolLogLineIsStampedAndEndsInCrLf) {
    Slot(2).PeerIp = InetAddr("10.0.0.7");
    log.LogOutcome(2, "250 Accepted");
    EXPECT_EQ(Read("SMTP.TXT"), "06.05.24 14:30:00 10.0.0.7        250 Accepted\r\n");
}

// Each level adds one class of line: Errors lets through 5xx replies and text without a code,
// Warnings adds 4xx, and All adds 2xx.
TEST_F(EventLogTest, LogLevelDecidesWhatReachesTheProtocolLog) {
    struct Case {
        int level;
        bool accepted, tryLater, unknownUser, event;
    };
    const Case cases[] = {
        {kLogNone, false, false, false, false},
        {kLogErrors, false, false, true, true},
        {kLogWarnings, false, true, true, true},
        {kLogAll, true, true, true, true},
    };
    for (const Case& c : cases) {
        // Removed on each pass so that a case reads only its own four lines.
        std::filesystem::remove(settings.ProtocolLogFile);
        // Takes effect at the next call, without building a new log.
        optionFlags = WithLogLevel(0, c.level);
        log.LogOutcome(-1, "250 Accepted");
        log.LogOutcome(-1, "451 Try again later");
        log.LogOutcome(-1, "550 User does not exist");
        log.LogOutcome(-1, "Read: broken");
        const std::string text = Read("SMTP.TXT");
        EXPECT_EQ(text.find("250 Accepted") != std::string::npos, c.accepted) << c.level;
        EXPECT_EQ(text.find("451 Try again later") != std::string::npos, c.tryLater) << c.level;
        EXPECT_EQ(text.find("550 User does not exist") != std::string::npos, c.unknownUser)
            << c.level;
        EXPECT_EQ(text.find("Read: broken") != std::string::npos, c.event) << c.level;
    }
}

// The level only gates the protocol log; ERRORS.TXT and pop-ups follow their own rules.
TEST_F(EventLogTest, NoLogStillReportsErrorsAndPopups) {
    optionFlags = WithLogLevel(0, kLogNone);
    settings.PopupOnError = true;
    for (int i = 0; i < 3; ++i) log.LogOutcome(-1, "Read: broken " + std::to_string(i));
    EXPECT_FALSE(std::filesystem::exists(settings.ProtocolLogFile));
    // Only the third error line is written, as the next test shows in detail.
    EXPECT_EQ(Read("ERRORS.TXT"), "06.05.24 14:30:00 [SMTP] Read: broken 2\r\n");
    // All three come in the same second, so the second and third fall in the pop-up silence
    // measured from the previous candidate.
    ASSERT_EQ(host.mailslotMessages.size(), 1u);
}

// Only lines without a reply code raise ErrorLineCount, and ERRORS.TXT takes the line whose count
// is exactly 3: E3 is written, while E4 and E5 (counts 4 and 5) are not.
TEST_F(EventLogTest, ErrorFileGetsTheThirdErrorLineOncePerAcceptedMessage) {
    Slot(1).PeerIp = InetAddr("10.0.0.7");
    for (int i = 1; i <= 5; ++i) log.LogOutcome(1, "E" + std::to_string(i));
    log.LogOutcome(1, "550 Relaying denied");  // replies are not error lines
    EXPECT_EQ(log.ErrorLineCount, 5);
    log.ErrorLineCount = 0;  // a message was accepted
    clock.Advance(60);
    // Counted afresh from 0, E6, E7 and E8 make 1, 2 and 3, so E8 is written with the stamp
    // 14:31:00 after the 60-second advance.
    for (int i = 6; i <= 8; ++i) log.LogOutcome(1, "E" + std::to_string(i));
    EXPECT_EQ(Read("ERRORS.TXT"),
              "06.05.24 14:30:00 [SMTP] E3\r\n"
              "06.05.24 14:31:00 [SMTP] E8\r\n");
}

// 98 + 1 gives 99, and the next error leaves it at 99.
TEST_F(EventLogTest, ErrorLineCountStopsAtNinetyNine) {
    log.ErrorLineCount = 98;
    log.LogOutcome(-1, "E");
    log.LogOutcome(-1, "E");
    EXPECT_EQ(log.ErrorLineCount, 99);
}

// PopupOnReject covers 421 and 5xx but not 451 or 452, PopupOnError covers text without a code,
// and 250 never pops up.
TEST_F(EventLogTest, PopupsFollowTheFilters) {
    struct Case {
        const char* text;
        bool onReject, onError, popup;
    };
    const Case cases[] = {
        {"421 Timeout", true, false, true},
        {"451 Try again later", true, true, false},
        {"452 Too many addresses", true, true, false},
        {"550 User does not exist", true, false, true},
        {"550 User does not exist", false, true, false},
        {"250 Accepted", true, true, false},
        {"Read: broken", false, true, true},
        {"Read: broken", true, false, false},
    };
    for (const Case& c : cases) {
        host.mailslotMessages.clear();
        settings.PopupOnReject = c.onReject;
        settings.PopupOnError = c.onError;
        // Sixty seconds is more than the silence between candidates, so each case starts outside
        // it.
        clock.Advance(60);
        log.LogOutcome(-1, c.text);
        EXPECT_EQ(host.mailslotMessages.size(), c.popup ? 1u : 0u) << c.text;
    }
}

// The length 13 is given because a literal with embedded NULs would otherwise end at the first
// one: "_SMTP", NUL, "OFFICE", NUL, then the outcome line.
TEST_F(EventLogTest, PopupMessageBytes) {
    settings.PopupOnReject = true;
    settings.PopupTarget = "OFFICE";
    Slot(4).PeerIp = InetAddr("10.0.0.7");
    Slot(4).tx.Sender = "s@x";
    log.LogOutcome(4, "421 Timeout");
    ASSERT_EQ(host.mailslotMessages.size(), 1u);
    EXPECT_EQ(host.mailslotMessages[0],
              std::string("_SMTP\0OFFICE\0", 13) + "10.0.0.7        421 Timeout From=s@x");
}

// A pop-up is sent only when more than 10 seconds have passed since the previous candidate,
// whether or not that one was sent: the waits 5, 8 and 10 each restart the silence, and 11 ends
// it.
TEST_F(EventLogTest, PopupSilenceIsMeasuredFromThePreviousCandidate) {
    settings.PopupOnReject = true;
    const struct {
        int64_t wait;
        bool sent;
    } steps[] = {{0, true}, {5, false}, {8, false}, {10, false}, {11, true}};
    size_t expected = 0;
    for (const auto& step : steps) {
        clock.Advance(step.wait);
        log.LogOutcome(-1, "550 User does not exist");
        if (step.sent) ++expected;
        EXPECT_EQ(host.mailslotMessages.size(), expected) << "after " << step.wait << " s";
    }
}

// A missing mailslot gives no beep and no window line.
TEST_F(EventLogTest, MissingMailslotIsSilent) {
    settings.PopupOnReject = true;
    host.mailslotPresent = false;
    log.LogOutcome(-1, "550 User does not exist");
    EXPECT_EQ(host.beeps, 0);
    EXPECT_EQ(host.shownLines.size(), 0u);
}

// With busyMode on, lines gather in a buffer and are written together once the buffer would pass
// 1024 characters.
TEST_F(EventLogTest, BusyModeWritesInBlocks) {
    busyMode = true;
    const std::string reply = "550 User does not exist " + std::string(100, 'x');
    int calls = 0;
    // A line without a session is 18 stamp characters plus the reply plus CR LF, so the reply plus
    // 20: 124 + 20 = 144 per line, and seven lines make 1008, after which an eighth would reach
    // 1152.
    while (log.ProtocolLogBuffer().size() + reply.size() + 20 <= 1024) {
        log.LogOutcome(-1, reply);
        ++calls;
    }
    EXPECT_FALSE(std::filesystem::exists(settings.ProtocolLogFile));
    const std::string held = log.ProtocolLogBuffer();
    log.LogOutcome(-1, reply);  // passes 1024 characters
    EXPECT_EQ(log.ProtocolLogBuffer(), "");
    // The held lines come first in the file, ahead of the one that overflowed.
    EXPECT_EQ(Read("SMTP.TXT").substr(0, held.size()), held);
    EXPECT_GT(calls, 1);

    log.LogOutcome(-1, "451 Try again later");
    EXPECT_EQ(Read("SMTP.TXT").find("451"), std::string::npos);
    // Once busyMode is off, the next line writes what is still held before itself, so 451 precedes
    // 452 and the buffer is left empty.
    busyMode = false;
    log.LogOutcome(-1, "452 Too many addresses");
    const std::string text = Read("SMTP.TXT");
    EXPECT_LT(text.find("451 Try again later"), text.find("452 Too many addresses"));
    EXPECT_EQ(log.ProtocolLogBuffer(), "");
}

// A file longer than 8388608 bytes is started anew: the 9 MiB file is replaced by the single new
// line.
TEST_F(EventLogTest, ProtocolLogStartsAnewPastEightMebibytes) {
    folder.write("SMTP.TXT", std::string(9 * 1048576, 'a'));
    log.LogOutcome(-1, "550 One");
    EXPECT_EQ(Read("SMTP.TXT"), "06.05.24 14:30:00 550 One\r\n");

    folder.write("SMTP.TXT", std::string(8388608, 'a'));  // not longer than the limit
    log.LogOutcome(-1, "550 Two");
    // A file of exactly 8388608 bytes is appended to; 27 is the line length, 18 + 7 + 2.
    EXPECT_EQ(std::filesystem::file_size(settings.ProtocolLogFile), 8388608u + 27u);
}

// SMTP.TXT stays open between lines; whatever an operator does to the path, the next line goes
// to the file the path names then, as if it were opened for every line.
TEST_F(EventLogTest, ProtocolLogFollowsItsPathWhenTheFileIsMovedReplacedOrDeleted) {
    namespace fs = std::filesystem;
    const std::string one = "06.05.24 14:30:00 550 One\r\n";
    const std::string two = "06.05.24 14:30:00 550 Two\r\n";
    struct Case {
        const char* what;
        std::function<void()> act;
        std::string expected;  // SMTP.TXT after the second line
    };
    const Case cases[] = {
        {"moved", [this] { fs::rename(settings.ProtocolLogFile, folder.file("OLD.TXT")); }, two},
        {"deleted", [this] { fs::remove(settings.ProtocolLogFile); }, two},
        {"replaced",
         [this] {
             folder.write("NEW.TXT", "fresh\r\n");
             fs::rename(folder.file("NEW.TXT"), settings.ProtocolLogFile);
         },
         "fresh\r\n" + two},
        {"cut in place", [this] { folder.write("SMTP.TXT", ""); }, two},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with neither file present, so OLD.TXT exists afterwards only when the
        // case made it.
        fs::remove(settings.ProtocolLogFile);
        fs::remove(folder.file("OLD.TXT"));
        log.LogOutcome(-1, "550 One");
        ASSERT_EQ(Read("SMTP.TXT"), one);
        c.act();
        log.LogOutcome(-1, "550 Two");
        EXPECT_EQ(Read("SMTP.TXT"), c.expected);
        if (fs::exists(folder.file("OLD.TXT"))) {
            EXPECT_EQ(Read("OLD.TXT"), one);
        }
    }
    // None of these path changes counts as a write failure.
    EXPECT_EQ(host.beeps, 0);
}

// When the folder is missing, the write fails with one beep and one "Log:" window line, and the
// line stays in the buffer.
TEST_F(EventLogTest, UnwritableProtocolLogIsReportedAndKept) {
    settings.ProtocolLogFile = folder.file("missing/SMTP.TXT");
    log.LogOutcome(-1, "550 One");
    EXPECT_EQ(host.beeps, 1);
    ASSERT_EQ(host.shownLines.size(), 1u);
    EXPECT_EQ(host.shownLines[0].substr(0, 14), "14:30:00 Log: ");
    EXPECT_EQ(log.ProtocolLogBuffer(), "06.05.24 14:30:00 550 One\r\n");

    settings.ProtocolLogFile = folder.file("SMTP.TXT");
    // Once the path is writable again, the kept line is written before the new one.
    log.LogOutcome(-1, "550 Two");
    EXPECT_EQ(Read("SMTP.TXT"), "06.05.24 14:30:00 550 One\r\n06.05.24 14:30:00 550 Two\r\n");
}

// The RRD feed runs 300 seconds after the previous feed: 299 seconds do nothing, and the 300th
// starts the program with the counters in index order and sets them all to 0.
TEST_F(EventLogTest, RrdUpdateEveryFiveMinutes) {
    // folder.write returns the path; empty files are enough for the log to find both.
    settings.RrdProgram = folder.write("RRDTOOL.EXE", "");
    settings.RrdDatabase = folder.write("SMTP.RRD", "");
    log.RrdCounters = {3, 1, 2};
    clock.Advance(299);
    log.LogOutcome(-1, "250 Accepted");
    EXPECT_TRUE(host.started.empty());
    clock.Advance(1);
    log.LogOutcome(-1, "250 Accepted");
    ASSERT_EQ(host.started.size(), 1u);
    EXPECT_EQ(host.started[0].program, settings.RrdProgram);
    EXPECT_EQ(host.started[0].args,
              (std::vector<std::string>{"update", settings.RrdDatabase, "N:3:1:2"}));
    EXPECT_EQ(log.RrdCounters, (std::array<int32_t, 3>{0, 0, 0}));

    log.RrdCounters[kRrdAccepted] = 5;
    // The next feed is due 300 seconds after the previous one, so 299 seconds later nothing is
    // started and the counter keeps its 5.
    clock.Advance(299);
    log.LogOutcome(-1, "250 Accepted");
    EXPECT_EQ(host.started.size(), 1u);
    EXPECT_EQ(log.RrdCounters[kRrdAccepted], 5);
}

// When the program path is empty or the database file is missing, nothing is started, yet the
// counters still go back to 0 at the 300-second mark.
TEST_F(EventLogTest, RrdWithoutDatabaseOrProgramStillResetsCounters) {
    struct Case {
        const char* name;
        bool program, database;
    };
    const Case cases[] = {{"database missing", true, false}, {"no program", false, true}};
    for (const Case& c : cases) {
        settings.RrdProgram = c.program ? folder.write("RRDTOOL.EXE", "") : "";
        settings.RrdDatabase = folder.file("SMTP.RRD");
        std::filesystem::remove(settings.RrdDatabase);
        if (c.database) folder.write("SMTP.RRD", "");
        log.RrdCounters = {7, 8, 9};
        // The clock goes on across cases, so each 300 seconds makes a new feed due.
        clock.Advance(300);
        log.LogOutcome(-1, "250 Accepted");
        EXPECT_TRUE(host.started.empty()) << c.name;
        EXPECT_EQ(log.RrdCounters, (std::array<int32_t, 3>{0, 0, 0})) << c.name;
    }
}

// A window line is the time, the slot (left out for -1) and the text; the box joins lines with CR
// LF and has no trailing one.
TEST_F(EventLogTest, WindowLinesJoinWithLineBreaks) {
    log.LogLine(3, "Connected from 10.0.0.7");
    clock.Advance(1);
    log.LogLine(-1, "Log: x");
    EXPECT_EQ(log.LogBoxText(), "14:30:00 3 Connected from 10.0.0.7\r\n14:30:01 Log: x");
    EXPECT_EQ(host.shownLines,
              (std::vector<std::string>{"14:30:00 3 Connected from 10.0.0.7", "14:30:01 Log: x"}));
    // Without DebugMode, SMTP.LOG is never created.
    EXPECT_FALSE(std::filesystem::exists(settings.DebugLogFile));
}

// When the box before the new line is longer than 3000 characters, the text with the new line
// appended is cut after the first line feed at index 1999 or later.
TEST_F(EventLogTest, LogBoxIsCutAfterTheFirstLineFeedFromPosition2000) {
    std::string box(3001, 'b');
    box[2499] = '\n';  // the 2500th character
    log.SetLogBox(box);
    log.LogLine(1, "next");
    EXPECT_EQ(log.LogBoxText(), box.substr(2500) + "\r\n14:30:00 1 next");

    box[1999] = '\n';  // the 2000th character itself counts
    log.SetLogBox(box);
    log.LogLine(1, "next");
    EXPECT_EQ(log.LogBoxText(), box.substr(2000) + "\r\n14:30:00 1 next");

    std::string atMark(3000, 'b');  // not more than 3000: no cut
    atMark[2499] = '\n';
    log.SetLogBox(atMark);
    log.LogLine(1, "next");
    EXPECT_EQ(log.LogBoxText(), atMark + "\r\n14:30:00 1 next");

    std::string early(3001, 'b');  // the first line feed from 2000 on is the new line's own
    early[1000] = '\n';
    log.SetLogBox(early);
    log.LogLine(1, "next");
    // The only line feed before index 2000 is at 1000, so the first one from 2000 on is the LF of
    // the appended CR LF, and only the new line remains.
    EXPECT_EQ(log.LogBoxText(), "14:30:00 1 next");
}

TEST_F(EventLogTest, DebugModeCopiesLinesToTheDebugLog) {
    settings.DebugMode = true;
    log.LogLine(2, "< HELO x");
    // The file stamp comes before the window line, so the time appears twice.
    EXPECT_EQ(Read("SMTP.LOG"), "06.05.24 14:30:00 14:30:00 2 < HELO x\r\n");
}

// When SMTP.LOG cannot be written, the window line is replaced by a "Show:" error line, and the
// box holds only that.
TEST_F(EventLogTest, FailingDebugLogShowsTheErrorInstead) {
    settings.DebugMode = true;
    settings.DebugLogFile = folder.file("missing/SMTP.LOG");
    log.LogLine(2, "< HELO x");
    ASSERT_EQ(host.shownLines.size(), 1u);
    EXPECT_EQ(host.shownLines[0].substr(0, 17), "14:30:00 2 Show: ");
    EXPECT_EQ(log.LogBoxText(), host.shownLines[0]);
}

// In KestovaMode with the window minimized, box lines are shown only in DebugMode; every other
// combination shows them.
TEST_F(EventLogTest, MinimizedKestovaWindowLogsOnlyWhenDebugging) {
    struct Case {
        bool kestova, minimized, debug, shown;
    };
    const Case cases[] = {
        {true, true, false, false},
        {true, true, true, true},
        {true, false, false, true},
        {false, true, false, true},
    };
    for (const Case& c : cases) {
        host.shownLines.clear();
        settings.KestovaMode = c.kestova;
        host.minimized = c.minimized;
        settings.DebugMode = c.debug;
        log.LogLine(1, "Disconnected");
        EXPECT_EQ(host.shownLines.size(), c.shown ? 1u : 0u) << c.kestova << c.minimized << c.debug;
        // An error keeps the same rule for the box but always reaches the event stream.
        host.events.clear();
        log.LogError(-1, "Log: Permission denied");
        // A second shown line, for the error, when the rule lets lines through.
        EXPECT_EQ(host.shownLines.size(), c.shown ? 2u : 0u) << c.kestova << c.minimized << c.debug;
        EXPECT_EQ(host.events.back(), "<3>Log: Permission denied");
    }
}

// The router window is looked up by RouterTitle; when none exists, nothing is posted.
TEST_F(EventLogTest, RouterNoticeFindsAndKeepsTheWindow) {
    log.NotifyRouter(1028, 0);
    EXPECT_TRUE(host.posts.empty());

    host.windows["Velmora-Router"] = 77;
    log.NotifyRouter(1028, 0);
    log.NotifyRouter(1028, 5);
    const int finds = host.findWindowCalls;
    ASSERT_EQ(host.posts.size(), 2u);
    EXPECT_EQ(host.posts[1].handle, 77);
    EXPECT_EQ(host.posts[1].message, 1028u);
    // wParam is 1 here whatever the second argument is; that argument goes to lParam.
    EXPECT_EQ(host.posts[1].wParam, 1);
    EXPECT_EQ(host.posts[1].lParam, 5);
    EXPECT_EQ(finds, 2);  // one failed and one successful look-up, then the handle is kept

    // A post to the kept handle 77 is not delivered; the log looks the title up again and posts to
    // 88, so four posts are recorded but only three are delivered.
    host.windows["Velmora-Router"] = 88;  // the router was restarted
    log.NotifyRouter(1028, 0);
    const auto delivered = host.DeliveredPosts();
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[2].handle, 88);
    EXPECT_EQ(host.posts.size(), 4u);
}

}  // namespace
}  // namespace velmora
