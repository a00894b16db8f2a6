// The command interpreter fed raw bytes through the whole engine (fake clock and sockets): the
// first byte picks the client's address and how the rest is cut into reads, so pipelining,
// split lines, waiting sessions and the slow-client deadlines are all reached.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_input.h"
#include "started_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velmora;
    if (size == 0) return 0;
    EngineHarness& h = fuzz::StartedServer();
    const unsigned mode = data[0];
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const int slot = h.Connect("192.0.2." + std::to_string(1 + mode % 8));
    if (slot <= 0 || !h.Open(slot)) return 0;
    const size_t chunk = 1 + (mode >> 3) * 37;
    for (size_t pos = 0; pos < bytes.size() && h.Open(slot); pos += chunk) {
        h.server.OnReadable(slot, bytes.substr(pos, chunk));
        if (mode & 0x80) h.clock.Advance(20);
        // Never more buffered than the limit and one read.
        fuzz::Require(h.session(slot).InputBuffer.size() <= kInputLimit + kReadChunk);
    }
    if (h.Open(slot)) h.server.OnDisconnected(slot);
    fuzz::Require(!h.Open(slot));
    fuzz::Require(h.session(slot).State == SessionState::Idle);
    h.sockets.connections[slot].sent.clear();
    // Accepted messages would fill the disk over millions of runs.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(h.folder.file("SPOOL.DIR"), ec))
        std::filesystem::remove(entry.path(), ec);
    return 0;
}
