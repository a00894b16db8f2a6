// The operator event stream's line format for the journal: a syslog severity prefix that
// journald turns into the entry's priority, no time stamp (the journal keeps its own).
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// The syslog levels the stream uses.
enum class Severity { Error = 3, Warning = 4, Info = 6 };

// Refusals (4xx, 5xx) are warnings, other replies information, any other text (a failure
// description) an error; by the first character, as the protocol log's classes.
Severity OutcomeSeverity(const std::string& reply);

// "[SLOT] ADDRESS: REPLY[ Spool=FILE]FIELDS": fields are those of the protocol log line after
// the reply, with their leading blank; spoolFile is the name without its folder.
std::string JournalOutcome(int slot, const std::string& address, const std::string& reply,
                           const std::string& spoolFile, const std::string& fields);

// "[SLOT] TEXT", or the bare text for lines without a session (slot below 0).
std::string JournalText(int slot, const std::string& text);

// "<N>" + line.
std::string WithSeverity(Severity severity, const std::string& line);

// True when JOURNAL_STREAM's "DEVICE:INODE" names the stream with this device and inode.
bool JournalStreamNames(const char* journalStream, uint64_t device, uint64_t inode);

}  // namespace velmora
