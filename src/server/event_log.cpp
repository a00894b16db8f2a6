// The log box, SMTP.LOG, SMTP.TXT, ERRORS.TXT and the pop-up: each line written with one open,
// write and close, so that an operator may move or cut a file while the server runs; SMTP.TXT,
// written for every outcome, stays open and is opened again when its path names another file.
#include "server/event_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/durable_file.h"
#include "base/ipv4.h"
#include "base/private_file.h"
#include "base/text_util.h"
#include "server/journal_line.h"
#include "state/smtp_keys.h"

namespace velmora {

namespace {

// The box is trimmed only once it was longer than 3000 characters before a line is added.
constexpr size_t kBoxCutMark = 3000;
constexpr size_t kBoxKeepFrom = 1999;  // the 2000th character
constexpr size_t kBusyBlockSize = 1024;
// The limit passed with each protocol-log append: 8388608 is 8 × 1024 × 1024 bytes.
constexpr long kProtocolLogLimit = 8388608;
// A protocol log that keeps failing must not hold the whole run in memory.
constexpr size_t kHeldLogLimit = 8388608;
constexpr int kErrorLinesBeforeReport = 3;
// The error-line count stops here, so it never grows without bound.
constexpr int kErrorLineCountMax = 99;
constexpr int64_t kPopupSilenceSeconds = 10;
constexpr size_t kAddressField = 16;

std::string ErrnoText() {
    return std::strerror(errno);
}

// One open, write and close; on failure error holds the description.
bool AppendToFile(const std::string& path, const std::string& data, std::string& error) {
    const int fd = OpenPrivateAppend(path);
    if (fd < 0) {
        error = ErrnoText();
        return false;
    }
    bool ok = WriteAll(fd, data);
    if (!ok) error = ErrnoText();
    // A close error is reported only when the write succeeded, so a write failure's errno text is
    // kept.
    if (::close(fd) != 0 && ok) {
        error = ErrnoText();
        ok = false;
    }
    return ok;
}

}  // namespace

EventLog::EventLog(const Settings& settings, const Clock& clock, HostServices& host,
                   SessionLookup sessionOf, const uint32_t& optionFlags, const bool& busyMode)
    : SessionLog(rrd_.Counters),
      rrd_(settings, host),
      settings_(settings),
      clock_(clock),
      host_(host),
      sessionOf_(std::move(sessionOf)),
      optionFlags_(optionFlags),
      busyMode_(busyMode),
      router_(host, settings.RouterTitle) {}

void EventLog::SetLogBox(const std::string& text) {
    logBox_ = text;
    if (observer_ != nullptr) observer_->LogBoxChanged();
}

// Quiet applies only to the Kestova edition with a minimized window; debug mode always speaks.
bool EventLog::KeepsQuiet() const {
    // A minimized Kestova window keeps quiet unless debugging.
    const bool minimized = observer_ != nullptr && observer_->WindowMinimized();
    return settings_.KestovaMode && minimized && !settings_.DebugMode;
}

// A quiet window also skips the debug file, since ShowLine is not reached.
void EventLog::LogLine(int index, const std::string& text) {
    if (KeepsQuiet()) return;
    ShowLine(index, text, true);
}

// Goes straight to standard error with a time stamp. It ignores the quiet rule and touches neither
// the box, the files nor the observer.
void EventLog::TraceLine(int index, const std::string& text) {
    std::string line = TimeStamp(clock_.Now());
    if (index >= 0) line += std::to_string(index) + " ";
    line += BlankControls(text) + "\n";
    std::fputs(line.c_str(), stderr);
}

// When quiet, the error still reaches the observer's text view but not the box or the debug file.
void EventLog::LogError(int index, const std::string& text) {
    if (!KeepsQuiet()) {
        ShowLine(index, text, true, Severity::Error);
    } else if (observer_ != nullptr) {
        observer_->ShowLogText(index, BlankControls(text), Severity::Error);
    }
}

// The debug file is written before the box. On a failure the recursive call passes writeDebugFile
// false, so it ends after one level, and only the failure line, not the original, reaches the box.
void EventLog::ShowLine(int index, const std::string& text, bool writeDebugFile,
                        Severity severity) {
    const int64_t now = clock_.Now();
    std::string windowLine = TimeStamp(now);
    if (index >= 0) windowLine += std::to_string(index) + " ";
    windowLine += BlankControls(text);

    if (settings_.DebugMode && writeDebugFile) {
        std::string error;
        if (!AppendToFile(settings_.DebugLogFile, LogStamp(now) + windowLine + "\r\n", error)) {
            // The file just failed; the replacement line goes to the box only.
            ShowLine(index, "Show: " + error, false, Severity::Error);
            return;
        }
    }
    AppendToBox(windowLine);
    if (observer_ != nullptr) {
        observer_->ShowLogLine(windowLine);
        observer_->ShowLogText(index, BlankControls(text), severity);
    }
}

// The cut is judged on the size before appending, and the text is cut at the first newline at or
// after index 1999, so only whole lines are dropped. Appending to a 3100-character box removes
// everything up to that newline. The observer hears LogBoxChanged only when a cut happened.
void EventLog::AppendToBox(const std::string& windowLine) {
    const size_t before = logBox_.size();
    if (before > 0) logBox_ += "\r\n";
    logBox_ += windowLine;
    if (before <= kBoxCutMark) return;
    const size_t lf = logBox_.find('\n', kBoxKeepFrom);
    if (lf == std::string::npos) return;
    logBox_.erase(0, lf + 1);
    if (observer_ != nullptr) observer_->LogBoxChanged();
}

namespace {

// The protocol log line's fields after the reply, each with its leading blank.
std::string OutcomeFields(const Session& s) {
    std::string fields;
    // The current recipient wins. Otherwise only the first of a comma list is shown: "a@x,b@y"
    // gives " To=a@x...".
    if (!s.tx.CurrentRecipient.empty()) {
        fields += " To=" + s.tx.CurrentRecipient;
    } else if (!s.tx.Recipients.empty()) {
        const size_t comma = s.tx.Recipients.find(',');
        fields += " To=" + (comma == std::string::npos ? s.tx.Recipients
                                                       : s.tx.Recipients.substr(0, comma) + "...");
    }
    if (!s.tx.Sender.empty()) fields += " From=" + s.tx.Sender;
    if (s.Has(FlagBatv)) fields += " BATV";
    if (!s.HeloName.empty()) fields += " Helo=" + s.HeloName;
    if (!s.tx.FilterNote.empty()) fields += " " + s.tx.FilterNote;
    if (s.Secure()) fields += " TLS=" + s.TlsVersion;
    return fields;
}

}  // namespace

std::string EventLog::OutcomeLine(int index, const std::string& text) const {
    // With no index or no session, the line is the text alone, with no address or fields.
    if (index < 0) return BlankControls(text);
    const Session* s = sessionOf_ ? sessionOf_(index) : nullptr;
    if (s == nullptr) return BlankControls(text);

    std::string line = DottedQuad(s->PeerIp);
    // Pads the address to 16 characters so the replies line up in the log.
    if (line.size() < kAddressField) line.resize(kAddressField, ' ');
    // Sender, recipients and notes may come from a message's header.
    return BlankControls(line + text + OutcomeFields(*s));
}

std::string EventLog::JournalOutcomeLine(int index, const std::string& text) const {
    const Session* s = index >= 0 && sessionOf_ ? sessionOf_(index) : nullptr;
    if (s == nullptr) return BlankControls(text);
    std::string spool;
    // The spool file name is given only for "250 Accepted" replies and loses its folder part. With
    // no '/', rfind's npos + 1 wraps to 0 and the whole name is kept.
    if (text.rfind("250 Accepted", 0) == 0)
        spool = s->SpoolName.substr(s->SpoolName.rfind('/') + 1);
    return JournalOutcome(index, DottedQuad(s->PeerIp), BlankControls(text), spool,
                          BlankControls(OutcomeFields(*s)));
}

void EventLog::LogOutcome(int index, const std::string& text) {
    WriteOutcome(text, OutcomeLine(index, text), JournalOutcomeLine(index, text));
}

void EventLog::LogOutcomeOf(int index, uint32_t address, const std::string& text) {
    std::string line = DottedQuad(address);
    if (line.size() < kAddressField) line.resize(kAddressField, ' ');
    WriteOutcome(text, BlankControls(line + text),
                 JournalOutcome(index, DottedQuad(address), BlankControls(text), "", ""));
}

void EventLog::WriteOutcome(const std::string& text, const std::string& line,
                            const std::string& journalLine) {
    const int64_t now = clock_.Now();

    // Class 1 error, 2 warning, 3 success; the log level writes classes up to itself.
    int outcomeClass = 1;
    bool errorLine = false;
    bool popup = false;
    // The class comes from the reply's first digit. '2' is success and '4' is a warning; '5' stays
    // class 1 but is no error line. Anything else, including empty text, is an error line. 45x
    // replies never pop up.
    switch (text.empty() ? '\0' : text[0]) {
        case '2':
            outcomeClass = 3;
            break;
        case '4':
            outcomeClass = 2;
            popup = settings_.PopupOnReject && text.compare(0, 2, "45") != 0;
            break;
        case '5':
            popup = settings_.PopupOnReject;
            break;
        default:
            errorLine = true;
            popup = settings_.PopupOnError;
            break;
    }

    if (errorLine) {
        // The count stops rising at 99, and only reaching exactly 3 writes ERRORS.TXT, so one
        // error file entry is made per run of errors.
        if (ErrorLineCount < kErrorLineCountMax) {
            ++ErrorLineCount;
            // Only the third error line since the last accepted message reaches the operator.
            if (ErrorLineCount == kErrorLinesBeforeReport) AppendErrorFile(text);
        }
    }

    // A log level of 2 writes error and warning lines; 3 also writes successes.
    if (LogLevel(optionFlags_) >= outcomeClass) {
        protocolLogBuffer_ += LogStamp(now) + line + "\r\n";
        // In busy mode lines gather until the buffer passes 1024 bytes; otherwise each line is
        // flushed at once.
        if (!busyMode_ || protocolLogBuffer_.size() > kBusyBlockSize) FlushProtocolLog();
    }

    if (popup) SendPopup(line, now);
    if (observer_ != nullptr) observer_->ShowOutcome(journalLine, OutcomeSeverity(text));
    rrd_.Update(now);
}

bool EventLog::AppendErrorFile(const std::string& text) {
    std::string error;
    if (AppendToFile(settings_.ErrorFile, LogStamp(clock_.Now()) + "[SMTP] " + text + "\r\n",
                     error))
        return true;
    ReportLogFailure(error);
    return false;
}

// On failure the buffer is kept for the next flush. Beyond 8388608 bytes the oldest whole lines
// are dropped so that at most the last 8388608 bytes remain; with no newline in that tail,
// everything is dropped.
bool EventLog::FlushProtocolLog() {
    if (protocolLogBuffer_.empty()) return true;
    std::string error;
    const bool ok = protocolLog_.Append(settings_.ProtocolLogFile, protocolLogBuffer_,
                                        kProtocolLogLimit, &error);
    if (ok) {
        protocolLogBuffer_.clear();
        return true;
    }
    if (protocolLogBuffer_.size() > kHeldLogLimit) {
        const size_t lf = protocolLogBuffer_.find('\n', protocolLogBuffer_.size() - kHeldLogLimit);
        protocolLogBuffer_.erase(0, lf == std::string::npos ? protocolLogBuffer_.size() : lf + 1);
    }
    ReportLogFailure(error);
    return false;
}

// Reported as an error line with no session index, plus a beep.
void EventLog::ReportLogFailure(const std::string& description) {
    LogError(-1, "Log: " + description);
    host_.Beep();
}

// Candidates at 0, 5, 12 and 30 seconds: 5 and 12 are held back (5 and 7 seconds of silence), 30
// is sent (18). The mailslot message is "_SMTP", the target and the line, separated by NUL bytes.
void EventLog::SendPopup(const std::string& outcomeLine, int64_t now) {
    // Bursts share one pop-up: silence is measured from the previous candidate, sent or not.
    const int64_t silence = now - lastPopupCandidate_;
    lastPopupCandidate_ = now;
    if (silence <= kPopupSilenceSeconds) return;
    std::string message = "_SMTP";
    message += '\0';
    message += settings_.PopupTarget;
    message += '\0';
    message += outcomeLine;
    host_.WriteMailslot(message);
}

}  // namespace velmora
