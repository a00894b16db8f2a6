// The command interpreter fed raw bytes through the whole engine (fake clock and sockets): the
// first byte picks the client's address and how the rest is cut into reads, so pipelining,
// split lines, waiting sessions and the slow-client deadlines are all reached. The second byte
// says, read by read (bit n for read n, then again), whether the commits the read asked for
// complete or fail with EIO, so that sessions go on after their messages as they would; the
// files a read asked for are made after it.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "started_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velmora;
    if (size < 2) return 0;
    EngineHarness& h = fuzz::StartedServer();
    const unsigned mode = data[0];
    const unsigned failures = data[1];
    const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    const int slot = h.Connect("192.0.2." + std::to_string(1 + mode % 8));
    // A slot that is never freed again would turn every later input into a refusal.
    fuzz::Require(slot > 0 && slot < kSlotCount);
    const size_t chunk = 1 + (mode >> 3) * 37;
    unsigned read = 0;
    for (size_t pos = 0; pos < bytes.size() && h.Open(slot); pos += chunk, ++read) {
        h.server.OnReadable(slot, bytes.substr(pos, chunk));
        h.committer.CompleteOpens();
        const bool fail = (failures >> (read % 8)) & 1;
        while (h.committer.InFlight() > 0) {
            if (fail)
                h.committer.FailNext(EIO);
            else
                h.committer.CompleteNext();
        }
        if (mode & 0x80) h.clock.Advance(20);
        // Never more buffered than the limit and one read.
        fuzz::Require(h.session(slot).InputBuffer.size() <= kInputLimit + kReadChunk);
    }
    if (h.Open(slot)) h.server.OnDisconnected(slot);
    h.committer.CompleteOpens();
    fuzz::Require(!h.Open(slot));
    fuzz::Require(h.session(slot).State == SessionState::Idle);
    fuzz::Require(h.session(slot).Waiting == WaitKind::None);
    fuzz::Require(h.committer.InFlight() == 0);
    fuzz::ForgetInput(h);
    return 0;
}
