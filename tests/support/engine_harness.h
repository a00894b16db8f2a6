// A whole server on a fake socket layer, fake clock and fake host, in a temporary program
// folder: feed bytes to a slot, read what it sent back.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/server.h"
#include "server/startup.h"
#include "session/socket_port.h"
#include "support/fake_clock.h"
#include "support/fake_host.h"
#include "support/fake_spool_committer.h"
#include "support/temp_folder.h"

namespace velmora {

class FakeSocketPort : public SocketPort {
  public:
    struct Connection {
        bool inUse = false;
        std::string peer;
        std::string sent;
        int idleMs = 0;
        int closes = 0;
        // A peer that does not read: what is sent stays unsent until the test drains it.
        bool peerReads = true;
        size_t unsent = 0;
        bool held = false;
        size_t resumeAt = 0;
        // The engine stopped reading it while a session waits; Feed delivers all the same, as a
        // read already under way would.
        bool paused = false;
        std::optional<std::string> tlsStartedAfter;
    };

    bool listening = false;
    bool listenSucceeds = true;
    int listenCalls = 0;
    int port = 25;
    std::deque<std::string> pending;  // peers of connections waiting for accept
    std::map<int, Connection> connections;
    int lastAccepted = 0;

    bool Listen() override {
        ++listenCalls;
        listening = listenSucceeds;
        return listening;
    }
    bool IsListening() const override { return listening; }
    std::string ListenerAddress() const override { return "127.0.0.1"; }
    int ListenPort() const override { return port; }
    std::string PendingPeerAddress() const override {
        return pending.empty() ? std::string() : pending.front();
    }
    bool AcceptPending(int index, std::string* error) override {
        if (pending.empty()) {
            *error = "no pending connection";
            return false;
        }
        Connection& c = connections[index];
        c.inUse = true;
        c.peer = pending.front();
        c.sent.clear();
        c.paused = false;
        pending.pop_front();
        lastAccepted = index;
        return true;
    }
    bool InUse(int index) const override {
        auto it = connections.find(index);
        return it != connections.end() && it->second.inUse;
    }
    std::string PeerAddress(int index) const override {
        auto it = connections.find(index);
        return it == connections.end() ? "" : it->second.peer;
    }
    // Called with each text as it is sent, while the engine is still inside its handler.
    std::function<void(int index, const std::string& bytes)> onSend;

    void Send(int index, const std::string& bytes) override {
        connections[index].sent += bytes;
        if (!connections[index].peerReads) connections[index].unsent += bytes.size();
        if (onSend) onSend(index, bytes);
    }
    void Close(int index) override {
        connections[index].inUse = false;
        connections[index].closes += 1;
    }
    void SetIdleTimer(int index, int milliseconds) override {
        connections[index].idleMs = milliseconds;
    }
    size_t Unsent(int index) const override {
        auto it = connections.find(index);
        return it == connections.end() ? 0 : it->second.unsent;
    }
    void HoldReading(int index, size_t resumeAt) override {
        connections[index].held = true;
        connections[index].resumeAt = resumeAt;
    }
    void PauseReading(int index) override { connections[index].paused = true; }
    void ResumeReading(int index) override { connections[index].paused = false; }
    // A certificate loaded: the engine offers TLS.
    bool tls = false;
    bool TlsAvailable() const override { return tls; }
    // Where the engine asked to switch to TLS: what the slot had been sent by then.
    void StartTls(int index) override {
        connections[index].tlsStartedAfter = connections[index].sent;
    }
};

class StubStartupHooks : public StartupHooks {
  public:
    bool otherCopyRunning = false;
    std::string title;
    bool HandOverToRunningCopy(const std::string&) override { return otherCopyRunning; }
    void SetTitle(const std::string& t) override { title = t; }
    // The TLS keys start-up handed over; a certificate always loads here.
    std::optional<TlsKeys> tlsKeys;
    bool StartTls(const TlsKeys& keys, std::string*) override {
        tlsKeys = keys;
        return true;
    }
    // What a SIGHUP's reload of the TLS files answers.
    bool tlsReloads = true;
    std::string tlsReport;
    bool ReloadTls(std::string* report) override {
        *report = tlsReport;
        return tlsReloads;
    }
};

class EngineHarness {
  public:
    EngineHarness();

    // Runs start-up on the program folder; returns its result.
    StartupResult Start(const std::string& switches = "");
    // A new connection from peer through accept and connect; returns its slot.
    int Connect(const std::string& peer = "192.0.2.5");
    // Feeds bytes as read events of at most 8192 bytes; returns what the slot sent meanwhile.
    // With autoCommit every open and commit the events asked for completes after each event;
    // without it, with autoOpen, the opens still do.
    std::string Feed(int slot, const std::string& bytes);
    // Connect, EHLO and MAIL FROM, ready for RCPT TO.
    int OpenTransaction(const std::string& sender = "sender@example.org",
                        const std::string& peer = "192.0.2.5");
    Session& session(int slot) { return *server.table.At(slot); }
    bool Open(int slot) const { return sockets.InUse(slot); }
    std::string Spool(const std::string& name) const { return folder.read("SPOOL.DIR/" + name); }
    // The names in the spool folder, sorted.
    std::vector<std::string> SpoolNames() const;
    // The window log texts of one slot, without time stamp and slot number.
    std::vector<std::string> LogOf(int slot) const;
    // The protocol log SMTP.TXT.
    std::string ProtocolLog() const { return folder.read("SMTP.TXT"); }

    TempFolder folder;
    FakeClock clock;
    FakeHost host;
    FakeSocketPort sockets;
    StubStartupHooks hooks;
    FakeSpoolCommitter committer;
    bool autoCommit = true;
    bool autoOpen = true;
    Server server;
};

}  // namespace velmora
