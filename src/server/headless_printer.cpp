// Lines are flushed once per pass of the event loop, not one by one: tools that start the server
// still read its output as it comes, at a fraction of the writes.
#include "server/headless_printer.h"

#include <cstdio>

namespace velmora {

namespace {
// A pass that logs more than this writes as it goes, so memory stays small.
constexpr size_t kHeldLimit = 64 * 1024;
}  // namespace

void PrintError(const std::string& text) {
    std::fprintf(stderr, "velmora-smtp: %s\n", text.c_str());
    std::fflush(stderr);
}

void HeadlessPrinter::ShowLogLine(const std::string& windowLine) {
    held_ += windowLine;
    held_ += '\n';
    if (!later_ || held_.size() >= kHeldLimit) {
        Flush();
        return;
    }
    if (flushDue_) return;
    flushDue_ = true;
    later_([this] {
        flushDue_ = false;
        Flush();
    });
}

void HeadlessPrinter::Flush() {
    if (held_.empty()) return;
    std::fwrite(held_.data(), 1, held_.size(), stdout);
    std::fflush(stdout);
    held_.clear();
}

void HeadlessPrinter::ShowLogText(int slot, const std::string& text, Severity severity) {
    if (severity == Severity::Error) PrintError(JournalText(slot, text));
}

void HeadlessPrinter::ShowOutcome(const std::string& journalLine, Severity severity) {
    if (severity == Severity::Error) PrintError(journalLine);
}

void HeadlessPrinter::RunStarted(const std::string& logBox) {
    for (size_t start = 0; start < logBox.size();) {
        size_t end = logBox.find("\r\n", start);
        if (end == std::string::npos) end = logBox.size();
        if (end > start) ShowLogLine(logBox.substr(start, end - start));
        start = end + 2;
    }
}

}  // namespace velmora
