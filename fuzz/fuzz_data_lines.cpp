// The message lines of DATA with header inspection: any bytes as a message, cut into reads by
// the first byte, end in exactly one final reply and leave no temporary file behind.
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
    const size_t chunk = 1 + static_cast<size_t>(data[0]) * 33;
    const std::string message(reinterpret_cast<const char*>(data) + 1, size - 1);
    const int slot = h.Connect("10.0.0.7");
    if (slot <= 0) return 0;
    h.Feed(slot, "EHLO client.example\r\nMAIL FROM:<s@example.org>\r\n");
    h.Feed(slot, "RCPT TO:<user@example.test>\r\n");
    if (h.Feed(slot, "DATA\r\n").rfind("354 ", 0) == 0) {
        for (size_t pos = 0; pos < message.size() && h.Open(slot); pos += chunk)
            h.server.OnReadable(slot, message.substr(pos, chunk));
        if (h.Open(slot) && h.session(slot).State == SessionState::ReceivingData) {
            const std::string end = h.Feed(slot, "\r\n.\r\n");
            fuzz::Require(h.session(slot).State != SessionState::ReceivingData || !h.Open(slot));
            fuzz::Require(!h.Open(slot) || end.size() >= 5);
        }
    }
    if (h.Open(slot)) h.server.OnDisconnected(slot);
    h.sockets.connections[slot].sent.clear();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(h.folder.file("SPOOL.DIR"), ec)) {
        // A temporary file outliving its session would be a half message kept.
        fuzz::Require(entry.path().extension() != ".$$$");
        std::filesystem::remove(entry.path(), ec);
    }
    return 0;
}
