// Pure text functions, so the journal's format is tested without a journal.
#include "server/journal_line.h"

#include <cinttypes>
#include <cstdio>

namespace velmora {

Severity OutcomeSeverity(const std::string& reply) {
    // The protocol log's classes go by the first character as well.
    switch (reply.empty() ? '\0' : reply[0]) {
        case '2':
        case '3':
            return Severity::Info;
        case '4':
        case '5':
            return Severity::Warning;
        // An empty reply reads as '\0' and lands here, as do a 1xx reply and any failure text, all
        // as errors.
        default:
            return Severity::Error;
    }
}

std::string JournalOutcome(int slot, const std::string& address, const std::string& reply,
                           const std::string& spoolFile, const std::string& fields) {
    std::string line = "[" + std::to_string(slot) + "] " + address + ": " + reply;
    if (!spoolFile.empty()) line += " Spool=" + spoolFile;
    return line + fields;
}

std::string JournalText(int slot, const std::string& text) {
    if (slot < 0) return text;
    return "[" + std::to_string(slot) + "] " + text;
}

std::string WithSeverity(Severity severity, const std::string& line) {
    return "<" + std::to_string(static_cast<int>(severity)) + ">" + line;
}

bool JournalStreamNames(const char* journalStream, uint64_t device, uint64_t inode) {
    if (journalStream == nullptr) return false;
    uintmax_t dev = 0;
    uintmax_t ino = 0;
    char rest = 0;
    // The trailing %c turns any text after the inode into a third field, so "5:7" matches with a
    // count of 2, while "5:7x" and "5" fail.
    if (std::sscanf(journalStream, "%ju:%ju%c", &dev, &ino, &rest) != 2) return false;
    return dev == device && ino == inode;
}

}  // namespace velmora
