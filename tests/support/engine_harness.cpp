// The harness starts the server through the run's own start-up, on its fakes, in a program
// folder with just the settings a start needs; each test adds what its case is about.
#include "support/engine_harness.h"

#include <algorithm>
#include <filesystem>

namespace velmora {

// The host also serves as the server's observer, so the window lines that LogOf filters collect in
// host.shownLines. The clock starts at a fixed local time so that time stamps repeat from run to
// run.
EngineHarness::EngineHarness() : server(clock, host, sockets, committer) {
    server.SetObserver(&host);
    clock.Set(2024, 3, 5, 14, 3, 7);
    std::filesystem::create_directories(folder.file("SPOOL.DIR"));
    folder.write("GATEWAY.INI", "[Start]\r\nDomain=example.test\r\nSMSDomain=mx.example.test\r\n");
}

StartupResult EngineHarness::Start(const std::string& switches) {
    StartupInput input{folder.path(), folder.file("windows"), "", switches};
    return RunStartup(server, input, hooks);
}

int EngineHarness::Connect(const std::string& peer) {
    sockets.pending.push_back(peer);
    // Reset to 0 so that a refused accept, which never reaches AcceptPending, reads as slot 0.
    // OnConnected is then skipped and 0 is returned.
    sockets.lastAccepted = 0;
    server.OnAcceptRequest();
    const int slot = sockets.lastAccepted;
    if (slot > 0) server.OnConnected(slot);
    return slot;
}

std::string EngineHarness::Feed(int slot, const std::string& bytes) {
    // Only the bytes sent during this call are returned. For example, with 40 bytes already sent,
    // the result is sent.substr(40).
    const size_t before = sockets.connections[slot].sent.size();
    // A close between chunks stops the feed. For example, 20000 bytes arrive as reads of 8192,
    // 8192 and 3616.
    for (size_t pos = 0; pos < bytes.size() && sockets.InUse(slot); pos += kReadChunk) {
        server.OnReadable(slot, bytes.substr(pos, kReadChunk));
        // Completing after each chunk lets the next chunk meet the finished opens and commits.
        if (autoCommit) {
            committer.CompleteAll();
        } else if (autoOpen) {
            committer.CompleteOpens();
        }
    }
    return sockets.connections[slot].sent.substr(before);
}

int EngineHarness::OpenTransaction(const std::string& sender, const std::string& peer) {
    const int slot = Connect(peer);
    Feed(slot, "EHLO client.example\r\nMAIL FROM:<" + sender + ">\r\n");
    return slot;
}

std::vector<std::string> EngineHarness::SpoolNames() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a missing spool folder gives an empty list instead of a throw.
    for (const auto& entry : std::filesystem::directory_iterator(folder.file("SPOOL.DIR"), ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> EngineHarness::LogOf(int slot) const {
    constexpr size_t kStampLength = 9;  // "hh:nn:ss "
    const std::string prefix = std::to_string(slot) + " ";
    std::vector<std::string> texts;
    for (const std::string& line : host.shownLines) {
        const std::string rest = line.substr(std::min(line.size(), kStampLength));
        // The trailing blank keeps slot 1 from matching a line for slot 12.
        if (rest.rfind(prefix, 0) == 0) texts.push_back(rest.substr(prefix.size()));
    }
    return texts;
}

}  // namespace velmora
