// The face of a run without a window: every window log line, as the window shows it, also on
// standard output; errors also on standard error.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "server/lifecycle.h"

namespace velmora {

class HeadlessPrinter : public RunView {
  public:
    // Runs a task once the current event has been handled (a zero timer of the event loop).
    using Later = std::function<void(std::function<void()> task)>;

    // Without later every line is written at once; with it the lines of one pass of the event
    // loop leave together.
    explicit HeadlessPrinter(Later later = {}) : later_(std::move(later)) {}
    ~HeadlessPrinter() override { Flush(); }
    HeadlessPrinter(const HeadlessPrinter&) = delete;
    HeadlessPrinter& operator=(const HeadlessPrinter&) = delete;

    void ShowLogLine(const std::string& windowLine) override;
    void ShowLogText(int slot, const std::string& text, Severity severity) override;
    void ShowOutcome(const std::string& journalLine, Severity severity) override;
    // The start banner or the port error, a line at a time.
    void RunStarted(const std::string& logBox) override;
    void RunEnded() override { Flush(); }
    // Writes out the lines held so far.
    void Flush();

  private:
    Later later_;
    std::string held_;
    bool flushDue_ = false;
};

// Writes "velmora-smtp: " + text on standard error.
void PrintError(const std::string& text);

}  // namespace velmora
