// One whole server on the test harness (fake clock, host and sockets, a temporary program
// folder), started once per fuzzing process: targets that need the running server's state share
// it instead of paying a start-up for every input.
#pragma once

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/engine_harness.h"

namespace velmora::fuzz {

inline EngineHarness& StartedServer() {
    // Destroyed at exit, which also removes its temporary folder.
    static EngineHarness harness;
    static const bool started = harness.Start().outcome == StartupOutcome::Running;
    if (!started) std::abort();
    return harness;
}

// Whether a line of the event stream is the outcome "250 Accepted" of a message; then *peer gets
// the client's address and *spoolName the file it became. Other lines may quote a client's words.
inline bool AcceptedOutcome(const std::string& event, std::string* peer, std::string* spoolName) {
    constexpr std::string_view kAccepted = ": 250 Accepted Spool=";
    const size_t slotEnd = event.find("] ");
    if (event.rfind("<6>[", 0) != 0 || slotEnd == std::string::npos) return false;
    size_t end = slotEnd + 2;
    while (end < event.size() &&
           (std::isdigit(static_cast<unsigned char>(event[end])) || event[end] == '.'))
        ++end;
    if (end == slotEnd + 2 || event.compare(end, kAccepted.size(), kAccepted) != 0) return false;
    *peer = event.substr(slotEnd + 2, end - slotEnd - 2);
    const size_t nameAt = end + kAccepted.size();
    *spoolName = event.substr(nameAt, event.find(' ', nameAt) - nameAt);
    return true;
}

// Drops what one input left in the fakes and in the folder: a run of millions of inputs would
// otherwise keep every line and every sent byte in memory and every message and log line on disk.
inline void ForgetInput(EngineHarness& h) {
    h.host.shownLines.clear();
    h.host.events.clear();
    h.host.posts.clear();
    h.host.mailslotMessages.clear();
    h.host.started.clear();
    for (auto& [index, connection] : h.sockets.connections) {
        connection.sent.clear();
        connection.sent.shrink_to_fit();
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(h.folder.file("SPOOL.DIR"), ec))
        std::filesystem::remove(entry.path(), ec);
    // Cut, not removed: the protocol log is kept open and appended to.
    for (const std::string* log : {&h.server.settings.ProtocolLogFile,
                                   &h.server.settings.DebugLogFile, &h.server.settings.ErrorFile})
        if (std::filesystem::exists(*log, ec)) std::filesystem::resize_file(*log, 0, ec);
}

}  // namespace velmora::fuzz
