// One fwrite and flush a line, so that journald never sees half a line with a prefix.
#include "server/journal_printer.h"

#include <sys/stat.h>

#include <cstdlib>

#include "server/headless_printer.h"

namespace velmora {

bool DescriptorIsJournal(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return JournalStreamNames(std::getenv("JOURNAL_STREAM"), static_cast<uint64_t>(st.st_dev),
                              static_cast<uint64_t>(st.st_ino));
}

void JournalPrinter::Write(Severity severity, const std::string& line) {
    const std::string text = WithSeverity(severity, line) + "\n";
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
    if (severity == Severity::Error && errorsToStderr_) PrintError(line);
}

void JournalPrinter::ShowLogText(int slot, const std::string& text, Severity severity) {
    if (severity == Severity::Error || debug_) Write(severity, JournalText(slot, text));
}

void JournalPrinter::ShowOutcome(const std::string& journalLine, Severity severity) {
    Write(severity, journalLine);
}

void JournalPrinter::RunStarted(const std::string& logBox) {
    for (size_t start = 0; start < logBox.size();) {
        size_t end = logBox.find("\r\n", start);
        if (end == std::string::npos) end = logBox.size();
        const std::string line = logBox.substr(start, end - start);
        // The box holds either the banner or "Error opening port ...".
        if (!line.empty())
            Write(line.rfind("Error", 0) == 0 ? Severity::Error : Severity::Info, line);
        start = end + 2;
    }
}

void JournalPrinter::Reloaded() {
    // With DEBUG the log line itself went out already.
    if (!debug_) Write(Severity::Info, "Settings read again");
}

void JournalPrinter::RunEnded() {
    Write(Severity::Info, "Stopped");
}

}  // namespace velmora
