// The journal's event stream: severity by reply, the outcome line's fields, the stream
// detection, and what the journal printer lets through with and without DEBUG.
#include "server/journal_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server/journal_printer.h"

namespace velmora {
namespace {

// Each case pairs a reply text with the severity the journal line should get: replies starting
// with 2 are Info, those starting with 4 or 5 are Warning, and text with no reply code, empty text
// included, is Error.
TEST(JournalLineTest, SeverityFollowsTheReplyClass) {
    const struct {
        const char* reply;
        Severity severity;
    } cases[] = {
        {"250 Accepted", Severity::Info},
        {"250 Discarded", Severity::Info},
        {"221 mx.example.test Goodbye", Severity::Info},
        {"451 Try again later", Severity::Warning},
        {"421 IP is blocked", Severity::Warning},
        {"550 User does not exist", Severity::Warning},
        {"535 Authentication failed", Severity::Warning},
        {"/srv/SPOOL.DIR/VLSMTP1.$$$: No such file or directory", Severity::Error},
        {"DoS: Permission denied", Severity::Error},
        {"", Severity::Error},
    };
    // Streaming the reply text names the failing case in the test output.
    for (const auto& c : cases) EXPECT_EQ(OutcomeSeverity(c.reply), c.severity) << c.reply;
}

TEST(JournalLineTest, OutcomeAndTextLines) {
    // The extra fields carry their own leading blank, and a non-empty spool name goes in as "
    // Spool=..." between the reply and those fields.
    EXPECT_EQ(JournalOutcome(3, "192.0.2.7", "250 Accepted", "S0000001.IN",
                             " To=john@mx.example.test From=a@b.example Helo=mail.b.example"),
              "[3] 192.0.2.7: 250 Accepted Spool=S0000001.IN To=john@mx.example.test "
              "From=a@b.example Helo=mail.b.example");
    // An empty spool name adds nothing, not even an empty "Spool=" field.
    EXPECT_EQ(JournalOutcome(12, "203.0.113.200", "535 Authentication failed", "",
                             " Helo=[203.0.113.200]"),
              "[12] 203.0.113.200: 535 Authentication failed Helo=[203.0.113.200]");
    EXPECT_EQ(JournalOutcome(1, "10.0.0.1", "421 IP is blocked", "", ""),
              "[1] 10.0.0.1: 421 IP is blocked");
    EXPECT_EQ(JournalText(4, "< MAIL FROM:<a@b>"), "[4] < MAIL FROM:<a@b>");
    // Slot -1 means the line belongs to no session, so no "[n] " prefix is added.
    EXPECT_EQ(JournalText(-1, "Log: Permission denied"), "Log: Permission denied");
    // The prefixes are the syslog priority numbers the journal reads from a stream: 3 for error, 4
    // for warning and 6 for info.
    EXPECT_EQ(WithSeverity(Severity::Error, "x"), "<3>x");
    EXPECT_EQ(WithSeverity(Severity::Warning, "x"), "<4>x");
    EXPECT_EQ(WithSeverity(Severity::Info, "x"), "<6>x");
}

// The value has to be exactly "device:inode" in decimal, with both numbers matching. Trailing
// characters, a missing part, a hex prefix or a third field all fail.
TEST(JournalLineTest, JournalStreamNamesDeviceAndInode) {
    const struct {
        const char* value;
        bool names;
    } cases[] = {
        {"8:12345", true},   {"8:12346", false},   {"9:12345", false},
        {"8:12345x", false}, {"8:", false},        {"", false},
        {"12345", false},    {"0x8:12345", false}, {"8:12345:1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JournalStreamNames(c.value, 8, 12345), c.names) << c.value;
    // An unset variable comes through as a null pointer and must give false rather than be read.
    EXPECT_FALSE(JournalStreamNames(nullptr, 8, 12345));
}

// Everything the printer wrote to its stream.
std::string Printed(bool debug, void (*feed)(JournalPrinter&)) {
    // A temporary file gives the printer a real stdio stream, so the test can read back exactly
    // the bytes that were written.
    std::FILE* out = std::tmpfile();
    JournalPrinter printer(debug, false, out);
    feed(printer);
    // After feeding, the stream position equals the number of bytes written, which sizes the
    // buffer before rewinding. The resize trims it to what fread actually returned.
    std::string text(static_cast<size_t>(std::ftell(out)), '\0');
    std::rewind(out);
    text.resize(std::fread(text.data(), 1, text.size(), out));
    std::fclose(out);
    return text;
}

void ARun(JournalPrinter& p) {
    // The start box separates its lines with CRLF, and the printer should emit each one as its own
    // info line.
    p.RunStarted("Velmora-SMTP 1.60 - inbound SMTP server\r\nIP: 127.0.0.1, Domain: mx");
    // Info lines that carry a session slot are transcript lines, so they are expected only when
    // debug is on.
    p.ShowLogText(2, "Connected from 192.0.2.7", Severity::Info);
    p.ShowLogText(2, "< HELO x", Severity::Info);
    p.ShowOutcome("[2] 192.0.2.7: 550 User does not exist Helo=x", Severity::Warning);
    p.ShowLogText(-1, "Log: No space left on device", Severity::Error);
    // A reload: the server's log line, then the view is told.
    p.ShowLogText(-1, "Settings read again", Severity::Info);
    // Reloaded adds no output of its own; the "Settings read again" line in the expectations comes
    // from the log call above it.
    p.Reloaded();
    // Ending the run produces the final "<6>Stopped" line.
    p.RunEnded();
}

TEST(JournalLineTest, PrinterWritesTheTranscriptOnlyWithDebug) {
    const std::string events =
        "<6>Velmora-SMTP 1.60 - inbound SMTP server\n<6>IP: 127.0.0.1, Domain: mx\n"
        "<4>[2] 192.0.2.7: 550 User does not exist Helo=x\n<3>Log: No space left on device\n"
        "<6>Settings read again\n<6>Stopped\n";
    // Without debug only the two slot-2 info lines disappear. The slot-2 warning, the slotless
    // lines and the start and stop lines all remain.
    EXPECT_EQ(Printed(false, ARun), events);
    const std::string transcript =
        "<6>Velmora-SMTP 1.60 - inbound SMTP server\n<6>IP: 127.0.0.1, Domain: mx\n"
        "<6>[2] Connected from 192.0.2.7\n<6>[2] < HELO x\n"
        "<4>[2] 192.0.2.7: 550 User does not exist Helo=x\n<3>Log: No space left on device\n"
        "<6>Settings read again\n<6>Stopped\n";
    // With debug the transcript lines come through at info, each prefixed with "[2] ".
    EXPECT_EQ(Printed(true, ARun), transcript);
    EXPECT_EQ(Printed(false,
                      [](JournalPrinter& p) {
                          // The trailing CRLF yields no empty line. This start text is expected at
                          // error priority, and there is no "Stopped" because RunEnded is never
                          // called.
                          p.RunStarted("Error opening port 25 (potential conflict)\r\n");
                      }),
              "<3>Error opening port 25 (potential conflict)\n");
}

}  // namespace
}  // namespace velmora
