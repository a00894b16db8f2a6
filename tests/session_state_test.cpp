// The engine's small pieces on their own: EnterState and its trace, the line reader's
// three answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/line_reader.h"
#include "session/session.h"

namespace velmora {
namespace {

// Keeps what the session code writes: log lines in lines and trace lines in traced, each prefixed
// with the slot index and a space. Outcomes are dropped.
class RecordingLog : public LogSink {
  public:
    std::vector<std::string> lines;
    std::vector<std::string> traced;
    void LogLine(int index, const std::string& text) override {
        lines.push_back(std::to_string(index) + " " + text);
    }
    void LogOutcome(int, const std::string&) override {}
    void TraceLine(int index, const std::string& text) override {
        traced.push_back(std::to_string(index) + " " + text);
    }
};

TEST(EnterStateTest, TracesOnlyRealChangesOnlyWhenAskedAndNeverInTheLog) {
    struct Case {
        SessionState from;
        SessionState to;
        bool trace;
        std::vector<std::string> expected;
    };
    // A trace appears only when trace is true and the state really changes, in the form "<slot>
    // State <from> -> <to>". Ready to Ready traces nothing even when asked.
    const Case cases[] = {
        {SessionState::Greeted, SessionState::Ready, true, {"4 State Greeted -> Ready"}},
        {SessionState::InTransaction,
         SessionState::TarpitWait,
         true,
         {"4 State InTransaction -> TarpitWait"}},
        {SessionState::Greeted, SessionState::Ready, false, {}},
        {SessionState::Ready, SessionState::Ready, true, {}},
    };
    for (const Case& c : cases) {
        RecordingLog log;
        Session s;
        s.slot = 4;
        s.State = c.from;
        EnterState(s, c.to, c.trace, log);
        EXPECT_EQ(s.State, c.to);
        EXPECT_EQ(log.traced, c.expected) << StateName(c.from) << " " << StateName(c.to);
        // EnterState must never write to the session log itself, only to the trace.
        EXPECT_TRUE(log.lines.empty());
    }
}

TEST(TransactionTest, DropKeepsTheConnectionFlagsOnly) {
    Session s;
    // DropTransaction must clear FlagDiscard and FlagBatv with the transaction's fields while
    // FlagTrusted, FlagEsmtp and FlagIpBlocked stay.
    s.SessionFlags = FlagTrusted | FlagEsmtp | FlagDiscard | FlagBatv | FlagIpBlocked;
    s.tx.Sender = "a@b";
    s.tx.RecipientCount = 3;
    s.DropTransaction();
    EXPECT_EQ(s.SessionFlags, FlagTrusted | FlagEsmtp | FlagIpBlocked);
    EXPECT_TRUE(s.tx.Sender.empty());
    EXPECT_EQ(s.tx.RecipientCount, 0);
}

TEST(LineReaderTest, LineNeedMoreAndOverflow) {
    size_t end = 0;
    // end is set past the CRLF. "HELO x\r\n" is 8 bytes, so end is 8, and the next call starts
    // there at "MAIL", which has no CRLF yet.
    EXPECT_EQ(NextLine("HELO x\r\nMAIL", 0, &end), LineRead::Line);
    EXPECT_EQ(end, 8u);
    EXPECT_EQ(NextLine("HELO x\r\nMAIL", 8, &end), LineRead::NeedMore);
    // A line feed without a CR does not end a line.
    EXPECT_EQ(NextLine("bare\n", 0, &end), LineRead::NeedMore);

    // A buffer already at kInputLimit still takes one more byte. A second append reports Overflow
    // and leaves the buffer as it was.
    std::string buffer(kInputLimit, 'x');
    EXPECT_EQ(AppendInput(buffer, "y"), LineRead::NeedMore);
    EXPECT_EQ(buffer.size(), kInputLimit + 1);
    EXPECT_EQ(AppendInput(buffer, "z"), LineRead::Overflow);
    EXPECT_EQ(buffer.size(), kInputLimit + 1);
}

}  // namespace
}  // namespace velmora
