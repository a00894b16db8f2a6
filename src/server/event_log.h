// The server's reporting channels: the window log box (and its debug copy SMTP.LOG), the
// protocol log SMTP.TXT, the operator's ERRORS.TXT, pop-ups over the mailslot, the RRD feed and
// the new-mail message to the router.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/host_services.h"
#include "base/log_sink.h"
#include "base/settings.h"
#include "session/session.h"

namespace velmora {

class EventLog : public LogSink {
  public:
    using SessionLookup = std::function<const Session*(int)>;

    EventLog(const Settings& settings, const Clock& clock, HostServices& host,
             SessionLookup sessionOf, const uint32_t& optionFlags, const bool& busyMode);

    void LogLine(int index, const std::string& text) override;
    void LogOutcome(int index, const std::string& text) override;
    // Posts message with the parameters 1 and value to the router window.
    void NotifyRouter(uint32_t message, int32_t value);

    const std::string& LogBoxText() const { return logBox_; }
    // Replaces the whole box (start banner, port error).
    void SetLogBox(const std::string& text);

    const std::string& ProtocolLogBuffer() const { return protocolLogBuffer_; }
    // Writes out what BusyMode held back; false when SMTP.TXT could not be written.
    bool FlushProtocolLog();
    // Appends "[SMTP] " + text to ERRORS.TXT; false on failure.
    bool AppendErrorFile(const std::string& text);

    // The line LogOutcome writes for this slot and text.
    std::string OutcomeLine(int index, const std::string& text) const;

    // Error lines since the last accepted message (0 to 99); the receiver resets it.
    int ErrorLineCount = 0;
    // Accepted recipients, greylist deferrals, replies of 500 and above since the last RRD update.
    std::array<int32_t, 3> RrdCounters{};

  private:
    void ShowLine(int index, const std::string& text, bool writeDebugFile);
    void AppendToBox(const std::string& windowLine);
    void SendPopup(const std::string& outcomeLine, int64_t now);
    void UpdateRrd(int64_t now);
    void ReportLogFailure(const std::string& description);

    const Settings& settings_;
    const Clock& clock_;
    HostServices& host_;
    SessionLookup sessionOf_;
    const uint32_t& optionFlags_;
    const bool& busyMode_;

    std::string logBox_;
    std::string protocolLogBuffer_;
    int64_t lastPopupCandidate_ = 0;
    std::optional<int64_t> lastRrdUpdate_;  // the start time until the first update
    int64_t routerHandle_ = 0;
};

}  // namespace velmora
