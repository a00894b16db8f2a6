// Each line is flushed at once: tools that start the server read its output as it comes.
#include "server/headless_printer.h"

#include <cstdio>

namespace velmora {

void PrintError(const std::string& text) {
    std::fprintf(stderr, "velmora-smtp: %s\n", text.c_str());
    std::fflush(stderr);
}

// Writes size bytes rather than a C string, so the whole line goes out even if it holds a NUL, and
// the newline is added here.
void HeadlessPrinter::ShowLogLine(const std::string& windowLine) {
    std::fwrite(windowLine.data(), 1, windowLine.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void HeadlessPrinter::ShowLogText(int slot, const std::string& text, Severity severity) {
    if (severity == Severity::Error) PrintError(JournalText(slot, text));
}

void HeadlessPrinter::ShowOutcome(const std::string& journalLine, Severity severity) {
    if (severity == Severity::Error) PrintError(journalLine);
}

void HeadlessPrinter::RunStarted(const std::string& logBox) {
    // Splits on CRLF and steps over the pair: "Banner\r\nPort\r\n" shows "Banner" then "Port", and
    // start then reaches 14, the size; empty pieces are skipped, and a last piece without CRLF is
    // still shown.
    for (size_t start = 0; start < logBox.size();) {
        size_t end = logBox.find("\r\n", start);
        if (end == std::string::npos) end = logBox.size();
        if (end > start) ShowLogLine(logBox.substr(start, end - start));
        start = end + 2;
    }
}

}  // namespace velmora
