// Several clients of one engine, interleaved as the input says: bytes and whole transactions sent,
// message files made at once or held and then made or failed, commits landing, failing with EIO
// or meeting a name another program took, idle time-outs, clients that go away after their last
// bytes or at once, clients that stop reading their replies and read them again, idle sessions
// filling the table so a new client takes a stalled slot, and time passing. After every step and
// once all is closed and drained it checks that each message is answered exactly once:
// - nothing is sent to a closed connection;
// - "250 Accepted" goes only to a connection that sent a final dot, and only together with its
//   outcome line; an outcome "250 Accepted" without the reply only for a client already gone;
// - the file an outcome names holds the message of that outcome's client;
// - once every connection is closed and every commit ended, no temporary file is left and the
//   final files are exactly those the outcome lines named.
//
// An input is a list of steps: a byte whose low three bits pick the client and whose high bits
// pick the step, then an argument byte (a step that sends raw bytes takes that many next).
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "fuzz_input.h"
#include "started_server.h"

namespace {

using velmora::EngineHarness;
using velmora::FakeSocketPort;
using velmora::fuzz::Require;

constexpr int kClients = 8;

// One connection as its client sees it.
struct Connection {
    std::string peer;       // unique in the run: outcome lines and trace headers name it
    std::string delivered;  // what the engine has read of it
    std::string pending;    // sent, not read yet (the engine paused reading, or not yet)
    bool endAfterPending = false;
    int repliesAccepted = 0;   // "250 Accepted" received
    int outcomesAccepted = 0;  // outcome lines "250 Accepted" naming its peer

    // Final dots the client sent: lines that are a lone dot, wherever they stand.
    int Dots() const {
        int dots = 0;
        for (size_t at = delivered.find(".\r\n"); at != std::string::npos;
             at = delivered.find(".\r\n", at + 1))
            if (at == 0 || delivered[at - 1] == '\n') ++dots;
        return dots;
    }
};

class Run {
  public:
    explicit Run(EngineHarness& h) : h_(h) {
        h_.autoCommit = false;
        h_.sockets.onSend = [this](int index, const std::string& bytes) { Sent(index, bytes); };
    }
    ~Run() {
        h_.sockets.onSend = nullptr;
        h_.autoCommit = true;
    }

    void Step(uint8_t op, uint8_t arg) {
        const int client = op % kClients;
        std::map<int, bool> openBefore;
        for (const auto& [serial, c] : connections_) openBefore[serial] = IsOpen(serial);
        repliesThisStep_.clear();
        switch (op / kClients % 22) {
            case 0:
            case 1:
            case 2:
                Send(client, Bytes(arg));
                break;
            case 3:
                Send(client,
                     "EHLO client.example\r\nMAIL FROM:<a@example.org>\r\n"
                     "RCPT TO:<user@example.test>\r\nDATA\r\n");
                break;
            case 4:
                Send(client, "Subject: " + std::to_string(arg) + "\r\n\r\n" +
                                 std::string(1 + arg % 3, 'x') +
                                 " lines of text that make the message long enough\r\n"
                                 "so that it is not refused as empty\r\n");
                break;
            case 5:
                Send(client, ".\r\n");
                break;
            case 6:
                if (arg % 3 == 2) {
                    // Long replies: a client that does not read them fills its output.
                    std::string many;
                    for (int i = 0; i <= arg / 3 * 16; ++i) many += "HELP\r\n";
                    Send(client, many);
                } else {
                    Send(client, arg % 3 ? "QUIT\r\n" : "RSET\r\nMAIL FROM:<b@example.org>\r\n");
                }
                break;
            case 7:
                Connect(client);
                break;
            case 8:
                // A close or half-close: seen once everything before it was read.
                if (Current(client) != nullptr) Current(client)->endAfterPending = true;
                break;
            case 9:
                // A reset: seen at once, input not yet read is lost.
                if (IsOpen(clientSerial_[client])) h_.server.OnDisconnected(SlotOf(client));
                break;
            case 10:
                if (IsOpen(clientSerial_[client]) &&
                    h_.sockets.connections[SlotOf(client)].idleMs > 0)
                    h_.server.OnIdleTimeout(SlotOf(client));
                break;
            case 11:
            case 12:
                if (h_.committer.InFlight() > 0) h_.committer.CompleteNext();
                break;
            case 13:
                if (h_.committer.InFlight() > 0) h_.committer.FailNext(arg % 2 ? EIO : ENOSPC);
                break;
            case 14:
                if (h_.committer.InFlight() > 0) {
                    const std::string name = h_.committer.Next().finalName;
                    h_.folder.write("SPOOL.DIR/" + name, "another program's");
                    foreign_.insert(name);
                    h_.committer.CompleteNext();
                }
                break;
            case 15:
                while (h_.committer.InFlight() > 0) h_.committer.CompleteNext();
                break;
            case 16:
                h_.clock.Advance(arg);
                break;
            case 17:
                Fill(arg % velmora::kSlotCount);
                break;
            case 20:
                holdOpens_ = true;
                break;
            case 21:
                // The files held so far are made, or fail with EIO.
                h_.committer.failOpens = arg % 2 ? EIO : 0;
                h_.committer.CompleteOpens();
                h_.committer.failOpens = 0;
                holdOpens_ = false;
                break;
            case 18:
                if (IsOpen(clientSerial_[client]))
                    h_.sockets.connections[SlotOf(client)].peerReads = false;
                break;
            default:
                // The client takes everything sent to it: a held slot is read again.
                if (IsOpen(clientSerial_[client])) {
                    FakeSocketPort::Connection& c = h_.sockets.connections[SlotOf(client)];
                    c.peerReads = true;
                    c.unsent = 0;
                    if (c.held) {
                        c.held = false;
                        h_.server.OnDrained(SlotOf(client));
                    }
                }
                break;
        }
        Pump();
        CheckStep(openBefore);
    }

    // Every client gone, every commit ended: the spool holds exactly the accepted messages.
    void Finish() {
        repliesThisStep_.clear();
        for (int round = 0; round < 2; ++round) {
            for (auto& [slot, serial] : slotSerial_)
                if (IsOpen(serial)) h_.server.OnDisconnected(slot);
            h_.committer.Drain();
        }
        CheckStep({});
        for (int slot = 1; slot < velmora::kSlotCount; ++slot) {
            Require(!h_.Open(slot));
            Require(h_.session(slot).State == velmora::SessionState::Idle);
            Require(h_.session(slot).Waiting == velmora::WaitKind::None);
        }
        std::set<std::string> finals;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(h_.folder.file("SPOOL.DIR"), ec)) {
            const std::string name = e.path().filename().string();
            Require(e.path().extension() != ".$$$");
            if (foreign_.count(name) == 0) finals.insert(name);
        }
        Require(finals == accepted_);
    }

    const uint8_t* next_ = nullptr;
    const uint8_t* end_ = nullptr;

  private:
    // The next n bytes of the input (fewer at its end), as a client's own bytes.
    std::string Bytes(size_t n) {
        n = std::min(n, static_cast<size_t>(end_ - next_));
        const std::string bytes(reinterpret_cast<const char*>(next_), n);
        next_ += n;
        return bytes;
    }

    Connection* Current(int client) {
        auto it = connections_.find(clientSerial_[client]);
        return it == connections_.end() ? nullptr : &it->second;
    }
    int SlotOf(int client) const { return clientSlot_[client]; }
    bool IsOpen(int serial) const {
        for (const auto& [slot, s] : slotSerial_)
            if (s == serial) return h_.Open(slot);
        return false;
    }

    // A new connection from an address of its own; its slot, or 0.
    int Open() {
        const int serial = ++serials_;
        connections_[serial].peer = "10." + std::to_string(serial >> 16 & 255) + "." +
                                    std::to_string(serial >> 8 & 255) + "." +
                                    std::to_string(serial & 255);
        connecting_ = serial;
        const int slot = h_.Connect(connections_[serial].peer);
        connecting_ = 0;
        if (slot > 0) {
            slotSerial_[slot] = serial;
            // A new peer, reading what it is sent.
            FakeSocketPort::Connection& c = h_.sockets.connections[slot];
            c.peerReads = true;
            c.unsent = 0;
            c.held = false;
        }
        return slot;
    }

    void Connect(int client) {
        if (IsOpen(clientSerial_[client])) return;
        const int slot = Open();
        clientSerial_[client] = slot > 0 ? slotSerial_[slot] : 0;
        clientSlot_[client] = slot;
    }

    // Idle sessions in the middle of a command line, so that they stall as time passes.
    void Fill(int count) {
        for (int i = 0; i < count; ++i) {
            const int slot = Open();
            if (slot <= 0 || !h_.Open(slot)) return;
            h_.server.OnReadable(slot, "NOOP");
            connections_[slotSerial_[slot]].delivered += "NOOP";
        }
    }

    void Send(int client, const std::string& bytes) {
        if (Current(client) != nullptr) Current(client)->pending += bytes;
    }

    // The socket layer's reads: whatever a connection has pending, in reads of at most one
    // chunk, while the engine reads it; its end once all before it was read.
    void Pump() {
        for (bool moved = true; moved;) {
            moved = false;
            // A message's file is made as soon as its DATA asks for it, unless the input holds
            // the opens.
            if (!holdOpens_ && h_.committer.OpensInFlight() > 0) {
                h_.committer.CompleteOpens();
                moved = true;
            }
            for (auto& [slot, serial] : slotSerial_) {
                Connection& c = connections_[serial];
                const FakeSocketPort::Connection& socket = h_.sockets.connections[slot];
                if (!h_.Open(slot) || socket.paused || socket.held) continue;
                if (!c.pending.empty()) {
                    const std::string read = c.pending.substr(0, velmora::kReadChunk);
                    c.pending.erase(0, read.size());
                    c.delivered += read;
                    h_.server.OnReadable(slot, read);
                    moved = true;
                } else if (c.endAfterPending) {
                    c.endAfterPending = false;
                    h_.server.OnDisconnected(slot);
                    moved = true;
                }
            }
        }
    }

    void Sent(int index, const std::string& bytes) {
        // The slot being accepted sends its greeting or refusal before Connect returns.
        if (connecting_ != 0) slotSerial_[index] = connecting_;
        const int serial = slotSerial_[index];
        Require(h_.sockets.connections[index].inUse);
        // One reply per send; other replies may quote a client's words.
        if (bytes != "250 Accepted\r\n") return;
        Connection& c = connections_[serial];
        c.repliesAccepted += 1;
        repliesThisStep_[serial] += 1;
        Require(c.repliesAccepted <= c.Dots());
    }

    void CheckStep(const std::map<int, bool>& openBefore) {
        std::map<int, int> outcomes;
        for (; eventsSeen_ < h_.host.events.size(); ++eventsSeen_) {
            std::string peer;
            std::string name;
            if (!velmora::fuzz::AcceptedOutcome(h_.host.events[eventsSeen_], &peer, &name))
                continue;
            Require(accepted_.insert(name).second);
            Require(foreign_.count(name) == 0);
            const std::string text = h_.Spool(name);
            Require(text.find("Received: from [" + peer + "]") != std::string::npos);
            int serial = 0;
            for (const auto& [s, c] : connections_)
                if (c.peer == peer) serial = s;
            Require(serial != 0);
            Connection& c = connections_[serial];
            c.outcomesAccepted += 1;
            Require(c.outcomesAccepted <= c.Dots());
            outcomes[serial] += 1;
        }
        for (auto& [serial, c] : connections_) {
            const int replies = repliesThisStep_[serial];
            const int logged = outcomes[serial];
            // Each reply has its outcome line; an outcome without a reply only for a client that
            // was gone before the step.
            Require(replies <= logged);
            const auto was = openBefore.find(serial);
            if (was != openBefore.end() && was->second) Require(replies == logged);
        }
    }

    EngineHarness& h_;
    std::map<int, Connection> connections_;  // by serial
    std::map<int, int> slotSerial_;          // the serial of the connection last on a slot
    int clientSerial_[kClients] = {};
    int clientSlot_[kClients] = {};
    int connecting_ = 0;  // the connection being accepted
    bool holdOpens_ = false;
    std::map<int, int> repliesThisStep_;
    size_t eventsSeen_ = 0;
    std::set<std::string> accepted_;
    std::set<std::string> foreign_;
    static inline int serials_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    EngineHarness& h = velmora::fuzz::StartedServer();
    {
        Run run(h);
        run.next_ = data;
        run.end_ = data + size;
        while (run.next_ < run.end_) {
            const uint8_t op = *run.next_++;
            const uint8_t arg = run.next_ < run.end_ ? *run.next_++ : 0;
            run.Step(op, arg);
        }
        run.Finish();
    }
    velmora::fuzz::ForgetInput(h);
    return 0;
}
