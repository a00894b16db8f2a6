// The server's reporting channels: the window log box (and its debug copy SMTP.LOG), the
// protocol log SMTP.TXT, the operator's ERRORS.TXT and pop-ups over the mailslot. The RRD feed
// and the router's window live in their own files; the log only passes them on.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/host_services.h"
#include "base/kept_open_file.h"
#include "base/settings.h"
#include "server/rrd_feed.h"
#include "server/server_observer.h"
#include "server/window_post.h"
#include "session/session.h"
#include "session/session_log.h"

namespace velmora {

class EventLog : public SessionLog {
  public:
    using SessionLookup = std::function<const Session*(int)>;

    EventLog(const Settings& settings, const Clock& clock, HostServices& host,
             SessionLookup sessionOf, const uint32_t& optionFlags, const bool& busyMode);

    void LogLine(int index, const std::string& text) override;
    void LogOutcome(int index, const std::string& text) override;
    void LogOutcomeOf(int index, uint32_t address, const std::string& text) override;
    // On standard error, as the window log would show it; never in the window or a log file.
    void TraceLine(int index, const std::string& text) override;
    // A log line the operator must see even in a stream without the transcript.
    void LogError(int index, const std::string& text);
    void NotifyRouter(uint32_t message, int32_t value) override { router_.Post(message, 1, value); }
    // The window or the headless printer; lines go nowhere without one.
    void SetObserver(ServerObserver* observer) { observer_ = observer; }

    const std::string& LogBoxText() const { return logBox_; }
    void SetLogBox(const std::string& text) override;

    const std::string& ProtocolLogBuffer() const { return protocolLogBuffer_; }
    // Writes out what BusyMode held back; false when SMTP.TXT could not be written.
    bool FlushProtocolLog();
    // Appends "[SMTP] " + text to ERRORS.TXT; false on failure.
    bool AppendErrorFile(const std::string& text);

    // The line LogOutcome writes for this slot and text.
    std::string OutcomeLine(int index, const std::string& text) const;
    // The same outcome as the journal writes it: slot, unpadded address, and the spool file a
    // "250 Accepted" created.
    std::string JournalOutcomeLine(int index, const std::string& text) const;

  private:
    // An outcome as SMTP.TXT (line) and the journal (journalLine) have it: the log level, error
    // lines, pop-up and RRD decide on text.
    void WriteOutcome(const std::string& text, const std::string& line,
                      const std::string& journalLine);
    RrdFeed rrd_;
    bool KeepsQuiet() const;
    void ShowLine(int index, const std::string& text, bool writeDebugFile,
                  Severity severity = Severity::Info);
    void AppendToBox(const std::string& windowLine);
    void SendPopup(const std::string& outcomeLine, int64_t now);
    void ReportLogFailure(const std::string& description);

    const Settings& settings_;
    const Clock& clock_;
    HostServices& host_;
    SessionLookup sessionOf_;
    const uint32_t& optionFlags_;
    const bool& busyMode_;
    ServerObserver* observer_ = nullptr;
    WindowPost router_;

    std::string logBox_;
    std::string protocolLogBuffer_;
    KeptOpenFile protocolLog_;
    int64_t lastPopupCandidate_ = 0;
};

}  // namespace velmora
