// What the window (or the headless printer) shows of the run: log lines, the status label and
// the log box. The server tells its observer; it never reaches for a window itself.
#pragma once

#include <string>

namespace velmora {

class ServerObserver {
  public:
    virtual ~ServerObserver() = default;
    // A line as the window log shows it ("hh:nn:ss " ...).
    virtual void ShowLogLine(const std::string& /*windowLine*/) {}
    // The log box text was replaced (start banner, port error) or cut.
    virtual void LogBoxChanged() {}
    // The status label text changed.
    virtual void StatusChanged() {}
    // A minimized Kestova window keeps quiet, so the log asks.
    virtual bool WindowMinimized() const { return false; }
};

}  // namespace velmora
