// The face of a headless run whose standard output is the journal: operator events only (outcomes,
// errors, start, reload and stop), each with its severity prefix; the transcript only with DEBUG,
// which would otherwise exceed journald's rate limit under load.
#pragma once

#include <cstdio>
#include <string>

#include "server/lifecycle.h"

namespace velmora {

class JournalPrinter : public RunView {
  public:
    // errorsToStderr: standard error is not the journal as well, so errors are repeated there.
    JournalPrinter(bool debug, bool errorsToStderr, std::FILE* out = stdout)
        : debug_(debug), errorsToStderr_(errorsToStderr), out_(out) {}

    void ShowLogText(int slot, const std::string& text, Severity severity) override;
    void ShowOutcome(const std::string& journalLine, Severity severity) override;
    // The start banner (or the port error, as an error) a line at a time.
    void RunStarted(const std::string& logBox) override;
    void RunEnded() override;
    void Reloaded() override;

  private:
    void Write(Severity severity, const std::string& line);

    bool debug_;
    bool errorsToStderr_;
    std::FILE* out_;
};

// True when the file descriptor is the stream JOURNAL_STREAM names.
bool DescriptorIsJournal(int fd);

}  // namespace velmora
