// The face of a run without a window: every window log line, as the window shows it, also on
// standard output; errors also on standard error.
#pragma once

#include <string>

#include "server/lifecycle.h"

namespace velmora {

class HeadlessPrinter : public RunView {
  public:
    void ShowLogLine(const std::string& windowLine) override;
    void ShowLogText(int slot, const std::string& text, Severity severity) override;
    void ShowOutcome(const std::string& journalLine, Severity severity) override;
    // The start banner or the port error, a line at a time.
    void RunStarted(const std::string& logBox) override;
};

// Writes "velmora-smtp: " + text on standard error.
void PrintError(const std::string& text);

}  // namespace velmora
