// What the window (or the headless printer) shows of the run: log lines, the status label and
// the log box. The server tells its observer; it never reaches for a window itself.
#pragma once

#include <string>

#include "server/journal_line.h"

namespace velmora {

class ServerObserver {
  public:
    virtual ~ServerObserver() = default;
    // A line as the window log shows it ("hh:nn:ss " ...).
    virtual void ShowLogLine(const std::string& /*windowLine*/) {}
    // The same line for an event stream: slot (-1 for none) and text without the time stamp;
    // errors (failed writes, a missing spool, a failed bind) are marked as such.
    virtual void ShowLogText(int /*slot*/, const std::string& /*text*/, Severity /*severity*/) {}
    // A session's outcome as the journal writes it (JournalOutcome), with its severity.
    virtual void ShowOutcome(const std::string& /*journalLine*/, Severity /*severity*/) {}
    // The log box text was replaced (start banner, port error) or cut.
    virtual void LogBoxChanged() {}
    // The status label text changed.
    virtual void StatusChanged() {}
    // A minimized Kestova window keeps quiet, so the log asks.
    virtual bool WindowMinimized() const { return false; }
};

}  // namespace velmora
