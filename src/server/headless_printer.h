// The face of a run without a window: every window log line, as the window shows it, also on
// standard output.
#pragma once

#include <string>

#include "server/lifecycle.h"

namespace velmora {

class HeadlessPrinter : public RunView {
  public:
    void ShowLogLine(const std::string& windowLine) override;
    // The start banner or the port error, a line at a time.
    void RunStarted(const std::string& logBox) override;
};

}  // namespace velmora
