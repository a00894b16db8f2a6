// The message lines of DATA with header inspection: any bytes as a message, cut into reads by
// the first byte, end in exactly one final reply and leave no temporary file behind. The second
// byte picks how the commit of an accepted message ends: it lands, it fails with EIO, its name is
// taken by another program first, or the client goes away before it lands.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_input.h"
#include "started_server.h"

namespace {

enum class CommitEnd { Lands, Fails, NameTaken, ClientGone };

// Makes the files asked for (a message in the bytes may start another transaction) and ends
// every commit in flight as asked.
void EndCommits(velmora::EngineHarness& h, int slot, CommitEnd end) {
    h.committer.CompleteOpens();
    while (h.committer.InFlight() > 0) {
        if (end == CommitEnd::Fails) {
            h.committer.FailNext(EIO);
            continue;
        }
        if (end == CommitEnd::NameTaken) {
            // Left in the spool: ForgetInput removes it with the rest.
            h.folder.write("SPOOL.DIR/" + h.committer.Next().finalName, "another program's");
            end = CommitEnd::Lands;
        } else if (end == CommitEnd::ClientGone && h.Open(slot)) {
            h.server.OnDisconnected(slot);
        }
        h.committer.CompleteNext();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velmora;
    if (size < 2) return 0;
    EngineHarness& h = fuzz::StartedServer();
    const size_t chunk = 1 + static_cast<size_t>(data[0]) * 33;
    const auto end = static_cast<CommitEnd>(data[1] % 4);
    const std::string message(reinterpret_cast<const char*>(data) + 2, size - 2);
    const int slot = h.Connect("10.0.0.7");
    fuzz::Require(slot > 0 && slot < kSlotCount);
    h.Feed(slot, "EHLO client.example\r\nMAIL FROM:<s@example.org>\r\n");
    h.Feed(slot, "RCPT TO:<user@example.test>\r\n");
    int accepted = 0;
    h.autoCommit = false;
    if (h.Feed(slot, "DATA\r\n").rfind("354 ", 0) == 0) {
        for (size_t pos = 0; pos < message.size() && h.Open(slot); pos += chunk) {
            h.server.OnReadable(slot, message.substr(pos, chunk));
            EndCommits(h, slot, end);
        }
        if (h.Open(slot) && h.session(slot).State == SessionState::ReceivingData) {
            const size_t before = h.sockets.connections[slot].sent.size();
            h.server.OnReadable(slot, "\r\n.\r\n");
            EndCommits(h, slot, end);
            const std::string reply = h.sockets.connections[slot].sent.substr(before);
            fuzz::Require(h.session(slot).State != SessionState::ReceivingData || !h.Open(slot));
            // A failed commit closes the session without a reply; anything else is answered.
            fuzz::Require(!h.Open(slot) || reply.size() >= 5);
        }
    }
    h.autoCommit = true;
    if (h.Open(slot)) h.server.OnDisconnected(slot);
    h.committer.CompleteOpens();
    fuzz::Require(h.committer.InFlight() == 0);
    fuzz::Require(h.session(slot).Waiting == WaitKind::None);
    std::string peer;
    std::string name;
    for (const std::string& event : h.host.events)
        if (fuzz::AcceptedOutcome(event, &peer, &name)) ++accepted;
    int landed = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(h.folder.file("SPOOL.DIR"), ec)) {
        // A temporary file outliving its session would be a half message kept.
        fuzz::Require(entry.path().extension() != ".$$$");
        if (h.folder.read("SPOOL.DIR/" + entry.path().filename().string()) != "another program's")
            ++landed;
    }
    // Every message in the spool was logged accepted with its file, and only those.
    fuzz::Require(landed == accepted);
    fuzz::ForgetInput(h);
    return 0;
}
