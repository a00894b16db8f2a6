// The session table: slots and their reuse, the connect-time checks and greeting, the idle timer,
// disconnects, the close with its router notice or hourly save, and the listener.
#include "session/session_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "server/server.h"
#include "state/smtp_keys.h"
#include "support/engine_harness.h"

namespace velmora {
namespace {

// The nth test client, 192.0.2.n; PeerOf(107) is therefore held as 0xC000026B, with 107 = 0x6B in
// the low byte.
std::string PeerOf(int n) {
    return "192.0.2." + std::to_string(n);
}

// Each test gets a fresh harness h. Tests that need another configuration or start switch build a
// harness of their own inside their loop.
class SessionTableTest : public ::testing::Test {
  protected:
    // Callers that need settings write TAVELKIN.INI before calling this, since the server reads it
    // at start.
    void StartServer(const std::string& switches = "") {
        ASSERT_EQ(h.Start(switches).outcome, StartupOutcome::Running);
        // Every outcome reaches SMTP.TXT, so that the protocol log shows each LogOutcome.
        h.server.smtp.OptionFlags = WithLogLevel(h.server.smtp.OptionFlags, kLogAll);
    }
    const FakeSocketPort::Connection& Socket(int slot) { return h.sockets.connections[slot]; }
    // Connect, HELO, MAIL, RCPT and DATA: the slot is receiving a message for a local recipient.
    int OpenData(const std::string& peer = "192.0.2.5") {
        // The 354 reply and the ReceivingData state are checked here, so every caller starts from
        // a message being received.
        const int slot = h.OpenTransaction("sender@example.org", peer);
        const std::string replies = h.Feed(slot, "RCPT TO:<postmaster>\r\nDATA\r\n");
        EXPECT_NE(replies.find("354 "), std::string::npos) << replies;
        EXPECT_EQ(h.session(slot).State, SessionState::ReceivingData);
        return slot;
    }

    EngineHarness h;
};

// ---------------------------------------------------------------------------------------------
// Connect: greeting, slots, limits, trusted and blocked networks

struct GreetingCase {
    std::string switches;
    std::string greeting;
};

// The edition follows the start switch: none gives Velmora-SMTP and "kestova" gives Kestova-SMTP,
// with the same host name and version.
TEST_F(SessionTableTest, GreetingNamesServerAndEditionAndArmsTheIdleTimer) {
    const std::vector<GreetingCase> cases = {
        {"", "220 mx.example.test Velmora-SMTP 1.60"},
        {"kestova", "220 mx.example.test Kestova-SMTP 1.60"},
    };
    for (const GreetingCase& c : cases) {
        EngineHarness fresh;
        ASSERT_EQ(fresh.Start(c.switches).outcome, StartupOutcome::Running);
        const int slot = fresh.Connect("192.0.2.5");
        // Slot 0 is the listener, so the first client of a fresh server lands in slot 1.
        ASSERT_EQ(slot, 1);
        EXPECT_EQ(fresh.sockets.connections[slot].sent, c.greeting + "\r\n");
        // The greeting arms the 30000 ms idle timer.
        EXPECT_EQ(fresh.sockets.connections[slot].idleMs, 30000);
        EXPECT_EQ(fresh.session(slot).State, SessionState::Greeted);
        EXPECT_EQ(fresh.session(slot).PeerIp, 0xC0000205u);
        EXPECT_EQ(fresh.session(slot).SessionFlags, 0u);
        EXPECT_EQ(fresh.LogOf(slot),
                  (std::vector<std::string>{"Connected from 192.0.2.5", "> " + c.greeting}));
    }
}

TEST_F(SessionTableTest, ThirtySecondConnectionIsRefusedOnAnExtraSocketThatIsKept) {
    // Without the stress rules, which would hand a slot over to the new client.
    h.folder.write("TAVELKIN.INI", "[SMTP]\r\nStressMode=0\r\n");
    StartServer();
    // Slot 0 is the listener; the slot past the sessions is the extra socket of a refusal.
    const int sessions = kSlotCount - 1;
    const int extra = kSlotCount;
    // Slots are handed out in order, so the ith client gets slot i.
    for (int i = 1; i <= sessions; ++i) ASSERT_EQ(h.Connect(PeerOf(i)), i);
    EXPECT_EQ(h.server.run.SlotsLoaded, sessions);

    // The refused client gets slot kSlotCount, one past the session slots. It hears 421, is closed
    // once, and SlotsLoaded grows to include that slot. Only its reply is logged, with no connect
    // line.
    EXPECT_EQ(h.Connect(PeerOf(100)), extra);
    EXPECT_EQ(h.server.run.SlotsLoaded, extra);
    EXPECT_EQ(Socket(extra).sent, "421 Too many connections\r\n");
    EXPECT_EQ(Socket(extra).closes, 1);
    EXPECT_FALSE(h.Open(extra));
    EXPECT_EQ(h.LogOf(extra), std::vector<std::string>{"> 421 Too many connections"});
    EXPECT_EQ(h.server.stats.Get(kStatTooManyConns), 1);
    for (int i = 1; i <= sessions; ++i) EXPECT_TRUE(h.Open(i)) << i;

    // A freed slot is the first free one again; its record starts afresh.
    h.session(7).HeloName = "old.example";
    // After slot 7 disconnects it is the lowest free slot, so the next client takes it. HeloName
    // is cleared and PeerIp is 0xC000026B for 192.0.2.107.
    h.server.OnDisconnected(7);
    EXPECT_EQ(h.Connect(PeerOf(107)), 7);
    EXPECT_EQ(h.session(7).HeloName, "");
    EXPECT_EQ(h.session(7).PeerIp, 0xC000026Bu);

    // With every session slot busy again the extra socket is used once more, not a new one.
    EXPECT_EQ(h.Connect(PeerOf(101)), extra);
    EXPECT_EQ(h.server.run.SlotsLoaded, extra);
    EXPECT_EQ(Socket(extra).sent, "421 Too many connections\r\n");
    EXPECT_EQ(h.server.stats.Get(kStatTooManyConns), 2);
}

struct AddressLimitCase {
    std::string switches;
    int served;
};

TEST_F(SessionTableTest, SessionsPerAddressAreLimited) {
    // Without a switch one address may hold 5 sessions, and with KESTOVA 20; the next one from
    // that address is refused.
    const std::vector<AddressLimitCase> cases = {{"", 5}, {"KESTOVA", 20}};
    for (const AddressLimitCase& c : cases) {
        SCOPED_TRACE(c.switches);
        EngineHarness e;
        ASSERT_EQ(e.Start(c.switches).outcome, StartupOutcome::Running);
        const std::string peer = "198.51.100.20";
        std::vector<int> slots;
        for (int i = 0; i < c.served; ++i) {
            slots.push_back(e.Connect(peer));
            EXPECT_EQ(e.session(slots.back()).State, SessionState::Greeted) << i;
        }
        const int refused = e.Connect(peer);
        EXPECT_EQ(e.sockets.connections[refused].sent, "421 Too many connections\r\n");
        EXPECT_FALSE(e.Open(refused));
        // The refused record keeps PeerIp 0, so the refusal is not counted among the address's
        // sessions.
        EXPECT_EQ(e.session(refused).PeerIp, 0u);
        EXPECT_EQ(e.LogOf(refused), std::vector<std::string>{"> 421 Too many connections"});
        EXPECT_EQ(e.server.stats.Get(kStatTooManyConns), 1);
        EXPECT_EQ(e.server.table.CountSessionsFrom(0xC6336414u), c.served);

        // Other addresses are served meanwhile, and a closed session makes room again.
        const int other = e.Connect("192.0.2.77");
        EXPECT_EQ(e.session(other).State, SessionState::Greeted);
        // Closing one session of the address leaves it under its limit, so the next connection is
        // greeted and the refusal count stays at 1.
        e.server.OnDisconnected(slots.front());
        const int again = e.Connect(peer);
        EXPECT_EQ(e.session(again).State, SessionState::Greeted);
        EXPECT_EQ(e.server.stats.Get(kStatTooManyConns), 1);
    }
}

// For each Trusted key and peer: the first reply, the session flags, and the kStatBlockedByIp
// count.
struct TrustCase {
    std::string trustedKey;  // empty: no key, the built-in networks
    std::string peer;
    std::string reply;
    uint32_t flags;
    int blockedCount;
};

TEST_F(SessionTableTest, TrustedKeyMarksOrBlocksTheClient) {
    // A range with a leading minus blocks its clients and a plain range marks them trusted. An
    // address in neither range is served without flags.
    const std::string key = "-198.51.100.0/24 203.0.113.0/24";
    const std::vector<TrustCase> cases = {
        {key, "203.0.113.9", "220 mx.example.test Velmora-SMTP 1.60", FlagTrusted, 0},
        {key, "198.51.100.7", "421 IP is blocked", 0, 1},
        {key, "192.0.2.8", "220 mx.example.test Velmora-SMTP 1.60", 0, 0},
        {"", "192.168.4.4", "220 mx.example.test Velmora-SMTP 1.60", FlagTrusted, 0},
        {"", "192.0.2.8", "220 mx.example.test Velmora-SMTP 1.60", 0, 0},
    };
    for (const TrustCase& c : cases) {
        SCOPED_TRACE(c.trustedKey + " / " + c.peer);
        EngineHarness e;
        if (!c.trustedKey.empty())
            e.folder.write("TAVELKIN.INI", "[SMTP]\r\nTrusted=" + c.trustedKey + "\r\n");
        ASSERT_EQ(e.Start().outcome, StartupOutcome::Running);
        const int slot = e.Connect(c.peer);
        EXPECT_EQ(e.sockets.connections[slot].sent, c.reply + "\r\n");
        EXPECT_EQ(e.session(slot).SessionFlags, c.flags);
        EXPECT_EQ(e.server.stats.Get(kStatBlockedByIp), c.blockedCount);
        EXPECT_EQ(e.LogOf(slot),
                  (std::vector<std::string>{"Connected from " + c.peer, "> " + c.reply}));
        // A blocked client hears 421, is closed, and its slot is Idle again. Its log still starts
        // with the connect line.
        const bool blocked = c.reply.rfind("421", 0) == 0;
        EXPECT_EQ(e.Open(slot), !blocked);
        EXPECT_EQ(e.session(slot).State, blocked ? SessionState::Idle : SessionState::Greeted);
    }
}

TEST_F(SessionTableTest, FailedAcceptIsLoggedAndLeavesTheSlotFree) {
    StartServer();
    // Slot 1 is where the accept was aimed, so the failure is logged under it and the next Connect
    // still gets slot 1.
    h.server.OnAcceptRequest();  // nothing is pending
    EXPECT_EQ(h.LogOf(1), std::vector<std::string>{"Accept: no pending connection"});
    EXPECT_FALSE(h.Open(1));
    EXPECT_EQ(h.Connect(), 1);
}

TEST_F(SessionTableTest, OnlyAConnectionInSlotOneRereadsTheSettings) {
    StartServer();
    auto setName = [&](const std::string& name) {
        h.folder.write("GATEWAY.INI", "[Start]\r\nSMSDomain=" + name + "\r\n");
    };
    setName("one.example.test");
    // Two minutes pass before each connection, so elapsed time alone does not bring the reread.
    // Slot 2 still greets with the first name until a connection lands in slot 1 again.
    h.clock.Advance(120);
    const int first = h.Connect();
    ASSERT_EQ(first, 1);
    EXPECT_EQ(Socket(1).sent, "220 one.example.test Velmora-SMTP 1.60\r\n");

    setName("two.example.test");
    h.clock.Advance(120);
    ASSERT_EQ(h.Connect(), 2);
    EXPECT_EQ(Socket(2).sent, "220 one.example.test Velmora-SMTP 1.60\r\n");

    // Slot 1 is free again; the next connection lands there and reads the change.
    h.server.OnDisconnected(1);
    ASSERT_EQ(h.Connect(), 1);
    EXPECT_EQ(Socket(1).sent, "220 two.example.test Velmora-SMTP 1.60\r\n");
}

TEST_F(SessionTableTest, CountSessionsFromCountsBusySlotsOfOneAddress) {
    h.folder.write("TAVELKIN.INI", "[SMTP]\r\nTrusted=-203.0.113.66\r\n");
    StartServer();
    const int a1 = h.Connect("192.0.2.10");
    h.Connect("192.0.2.10");
    h.Connect("192.0.2.10");
    h.Connect("192.0.2.11");
    h.Connect("203.0.113.66");  // blocked: its address stays in the record of a closed slot
    // Closing a1 after the others leaves two sessions open from 192.0.2.10.
    h.server.OnDisconnected(a1);

    struct CountCase {
        uint32_t address;
        int count;
    };
    const std::vector<CountCase> cases = {
        {0xC000020Au, 2}, {0xC000020Bu, 1}, {0xC000020Cu, 0}, {0xCB007142u, 0}, {0u, 0}};
    for (const CountCase& c : cases)
        EXPECT_EQ(h.server.table.CountSessionsFrom(c.address), c.count) << std::hex << c.address;
}

// ---------------------------------------------------------------------------------------------
// Slot and transaction reset

void FillSession(Session& s) {
    // Every field is set away from its reset value, the flags with all sixteen low bits, so each
    // reset below can be checked field by field.
    s.PeerIp = 0x01020304;
    s.State = SessionState::InTransaction;
    s.SessionFlags = 0xFFFF;
    s.ErrorCount = 3;
    s.InputBuffer = "partial";
    s.HeloName = "helo.example";
    s.AuthUser = "user";
    s.LastGreyRcpt = "grey@example.test";
    s.tx.Sender = "a@example.org";
    s.tx.ReturnPath = "a@example.org";
    s.tx.Recipients = "b@example.test";
    s.tx.CurrentRecipient = "b@example.test";
    s.tx.RecipientCount = 1;
    s.tx.RecipientKinds = 3;
    s.tx.SizeLimit = 1000;
    s.tx.DataBytes = 500;
    s.tx.HeaderLine = "Subject: x";
    s.tx.FilterNote = "(Subject)";
}

TEST_F(SessionTableTest, TransactionResetKeepsTheConnectionAndTheKeptFlags) {
    StartServer();
    Session& s = h.session(3);
    FillSession(s);
    h.server.table.ResetTransaction(s);
    // Of 0xFFFF only the bits of 0xB01F survive the transaction reset.
    EXPECT_EQ(s.SessionFlags, 0xB01Fu);
    for (const std::string* text : {&s.tx.Sender, &s.tx.ReturnPath, &s.tx.Recipients,
                                    &s.tx.CurrentRecipient, &s.tx.HeaderLine, &s.tx.FilterNote})
        EXPECT_EQ(*text, "");
    EXPECT_EQ(s.tx.RecipientCount, 0);
    EXPECT_EQ(s.tx.RecipientKinds, 0);
    EXPECT_EQ(s.tx.SizeLimit, 0);
    EXPECT_EQ(s.tx.DataBytes, 0);
    // The connection fields stay.
    EXPECT_EQ(s.PeerIp, 0x01020304u);
    EXPECT_EQ(s.State, SessionState::InTransaction);
    EXPECT_EQ(s.ErrorCount, 3);
    EXPECT_EQ(s.InputBuffer, "partial");
    EXPECT_EQ(s.HeloName, "helo.example");
    EXPECT_EQ(s.AuthUser, "user");
    EXPECT_EQ(s.LastGreyRcpt, "grey@example.test");

    FillSession(s);
    // ResetSlot also clears the connection fields and returns the slot to Idle.
    h.server.table.ResetSlot(3);
    EXPECT_EQ(s.SessionFlags, 0u);
    EXPECT_EQ(s.PeerIp, 0u);
    EXPECT_EQ(s.State, SessionState::Idle);
    EXPECT_EQ(s.ErrorCount, 0);
    for (const std::string* text : {&s.InputBuffer, &s.HeloName, &s.AuthUser, &s.LastGreyRcpt,
                                    &s.tx.Sender, &s.tx.Recipients, &s.tx.FilterNote})
        EXPECT_EQ(*text, "");
    EXPECT_EQ(s.tx.DataBytes, 0);

    // Indexes beyond the table have no record to reset.
    h.server.table.ResetSlot(kSlotCount);
}

// ---------------------------------------------------------------------------------------------
// Idle time-out, tarpit, disconnect

struct EndCase {
    SessionState state;
    bool outcomeLogged;
};

TEST_F(SessionTableTest, SilentClientIsClosedWithoutAReply) {
    StartServer();
    // In every state a time-out sends no reply, closes the socket, stops the idle timer and logs
    // 421 Timeout for the session. Only a client cut off during DATA also gets it into the
    // protocol log.
    const std::vector<EndCase> cases = {
        {SessionState::Greeted, false},       {SessionState::Ready, false},
        {SessionState::InTransaction, false}, {SessionState::ReceivingData, true},
        {SessionState::AuthWaitUser, false},  {SessionState::AuthWaitPassword, false},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        // Empties the protocol log so each case sees only its own lines.
        h.folder.write("SMTP.TXT", "");
        const int slot = h.Connect();
        h.session(slot).State = c.state;
        const std::string sent = Socket(slot).sent;
        h.server.OnIdleTimeout(slot);
        EXPECT_EQ(Socket(slot).sent, sent);
        EXPECT_EQ(h.LogOf(slot).back(), "421 Timeout");
        EXPECT_EQ(h.ProtocolLog().find("421 Timeout") != std::string::npos, c.outcomeLogged);
        EXPECT_FALSE(h.Open(slot));
        EXPECT_EQ(Socket(slot).idleMs, 0);
        EXPECT_EQ(h.session(slot).State, SessionState::Idle);
    }
    // The listener has no idle timer.
    const size_t lines = h.host.shownLines.size();
    // A time-out on slot 0 must show no line and close nothing.
    h.server.OnIdleTimeout(0);
    EXPECT_EQ(h.host.shownLines.size(), lines);
    EXPECT_EQ(Socket(0).closes, 0);
}

TEST_F(SessionTableTest, TarpitTimeoutSendsTheDeferralAndTheSessionGoesOn) {
    StartServer();
    const int slot = h.OpenTransaction();
    ASSERT_EQ(h.session(slot).State, SessionState::InTransaction);
    // TarpitWait and a 15000 ms timer are set by hand, in place of a real tarpit delay.
    h.session(slot).State = SessionState::TarpitWait;
    h.sockets.SetIdleTimer(slot, 15000);
    const std::string sent = Socket(slot).sent;

    // The time-out of a tarpit wait sends 451, returns to InTransaction, restores the 30000 ms
    // timer and keeps the connection. The deferral also reaches the protocol log.
    h.server.OnIdleTimeout(slot);
    EXPECT_EQ(Socket(slot).sent.substr(sent.size()), "451 Try again later\r\n");
    EXPECT_EQ(h.session(slot).State, SessionState::InTransaction);
    EXPECT_EQ(Socket(slot).idleMs, 30000);
    EXPECT_TRUE(h.Open(slot));
    EXPECT_EQ(h.LogOf(slot).back(), "> 451 Try again later");
    EXPECT_NE(h.ProtocolLog().find("451 Try again later"), std::string::npos);

    // The transaction survives the deferral, so a further RCPT is accepted.
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<postmaster>\r\n"), "250 OK\r\n");
    EXPECT_EQ(h.session(slot).State, SessionState::InTransaction);
}

TEST_F(SessionTableTest, DisconnectLogsAnOutcomeOnlyWhenSomethingWasPending) {
    StartServer();
    // Every disconnect logs 421 Unexpected disconnect for the session. Only ReceivingData and
    // TarpitWait, where something was pending, also put it in the protocol log.
    const std::vector<EndCase> cases = {
        {SessionState::Greeted, false},       {SessionState::Ready, false},
        {SessionState::InTransaction, false}, {SessionState::ReceivingData, true},
        {SessionState::TarpitWait, true},     {SessionState::AuthWaitPassword, false},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        h.folder.write("SMTP.TXT", "");
        const int slot = h.Connect();
        h.session(slot).State = c.state;
        h.server.OnDisconnected(slot);
        EXPECT_EQ(h.LogOf(slot).back(), "421 Unexpected disconnect");
        EXPECT_EQ(h.ProtocolLog().find("421 Unexpected disconnect") != std::string::npos,
                  c.outcomeLogged);
        EXPECT_FALSE(h.Open(slot));
        EXPECT_EQ(h.session(slot).State, SessionState::Idle);
    }
}

struct HalfMessageCase {
    std::string name;
    // Ends the session one way, given the server and the slot.
    std::function<void(Server&, int)> end;
    std::string outcome;  // empty: no session log line
};

TEST_F(SessionTableTest, HalfReceivedMessageIsNeverKept) {
    StartServer();
    const std::vector<HalfMessageCase> cases = {
        {"disconnect", [](Server& s, int slot) { s.OnDisconnected(slot); },
         "421 Unexpected disconnect"},
        {"timeout", [](Server& s, int slot) { s.OnIdleTimeout(slot); }, "421 Timeout"},
        {"close", [](Server& s, int slot) { s.table.CloseSlot(slot); }, ""},
    };
    for (const HalfMessageCase& c : cases) {
        SCOPED_TRACE(c.name);
        h.folder.write("SMTP.TXT", "");
        const int slot = OpenData();
        h.Feed(slot, "Subject: half\r\n\r\nsome text\r\n");
        // The temporary spool file is named after the slot, so slot 3 would receive into
        // SPOOL.DIR/VLSMTP3.$$$.
        const std::string temp = "SPOOL.DIR/VLSMTP" + std::to_string(slot) + ".$$$";
        ASSERT_TRUE(std::filesystem::exists(h.folder.file(temp)));
        // The transaction reset leaves the file alone.
        h.server.table.ResetTransaction(h.session(slot));
        EXPECT_TRUE(std::filesystem::exists(h.folder.file(temp)));

        // Each ending deletes the temporary file and leaves SPOOL.DIR empty, so no half message
        // becomes a spool file. CloseSlot writes no outcome, hence the empty expectation.
        c.end(h.server, slot);
        EXPECT_FALSE(std::filesystem::exists(h.folder.file(temp)));
        EXPECT_FALSE(h.Open(slot));
        if (!c.outcome.empty()) {
            EXPECT_NE(h.ProtocolLog().find(c.outcome), std::string::npos);
        }
        EXPECT_TRUE(std::filesystem::is_empty(h.folder.file("SPOOL.DIR")));
    }
}

// ---------------------------------------------------------------------------------------------
// Close: router notice and the hourly save of the second edition

TEST_F(SessionTableTest, RouterIsNotifiedOnceWhenTheLastSessionEndsAfterInboundMail) {
    StartServer();
    // The router window is looked up by its title, and the posted message must go to handle 501.
    h.host.windows["Velmora-Router"] = 501;
    const int other = h.Connect("192.0.2.40");
    const int sender = OpenData("192.0.2.41");
    const std::string text = "Subject: x\r\n\r\n" + std::string(100, 'a') + "\r\n.\r\nQUIT\r\n";
    EXPECT_EQ(h.Feed(sender, text).substr(0, 12), "250 Accepted");
    EXPECT_FALSE(h.Open(sender));
    // The sender's QUIT closes its session, but while another one is open no notice is posted.
    EXPECT_TRUE(h.host.posts.empty());  // another session is still open

    h.Feed(other, "QUIT\r\n");
    ASSERT_FALSE(h.Open(other));
    ASSERT_EQ(h.host.posts.size(), 1u);
    EXPECT_EQ(h.host.posts[0].handle, 501);
    // Exactly one post, with message 1028, wParam 1 and lParam 0, once the last session is gone;
    // InboundPending is cleared with it.
    EXPECT_EQ(h.host.posts[0].message, 1028u);
    EXPECT_EQ(h.host.posts[0].wParam, 1);
    EXPECT_EQ(h.host.posts[0].lParam, 0);
    EXPECT_FALSE(h.server.run.InboundPending);

    // A later session without mail sends nothing more.
    const int later = h.Connect();
    h.Feed(later, "QUIT\r\n");
    EXPECT_EQ(h.host.posts.size(), 1u);
}

struct HourlySaveCase {
    int hour;
    int minute;
    bool saved;
};

TEST_F(SessionTableTest, SecondEditionSavesStateOncePerDaytimeHourInsteadOfNotifying) {
    StartServer("KESTOVA");
    // Both router windows exist, yet the second edition must post to neither.
    h.host.windows["Kestova-Router"] = 7;
    h.host.windows["Velmora-Router"] = 8;
    // Saves happen from 7:00 to 19:59, at most once an hour. 7:00 saves and 7:59 is the same hour,
    // so it does not. 8:00 and 19:59 save, 20:00 and 23:00 are outside, and 7:30 of the next day
    // saves again.
    const std::vector<HourlySaveCase> cases = {
        {6, 59, false}, {7, 0, true},   {7, 59, false}, {8, 0, true},
        {19, 59, true}, {20, 0, false}, {23, 0, false}, {7, 30, true},  // next morning
    };
    int day = 6;
    int lastHour = 0;
    for (const HourlySaveCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.hour) + ":" + std::to_string(c.minute));
        // An hour smaller than the previous one means the next day, so the step from 23:00 to 7:30
        // moves day from 6 to 7.
        if (c.hour < lastHour) ++day;
        lastHour = c.hour;
        h.clock.Set(2024, 3, day, c.hour, c.minute, 0);
        // Removing the file lets its reappearance show whether this close saved.
        std::filesystem::remove(h.folder.file("TAVELKIN.INI"));
        const int slot = h.Connect();
        h.server.run.InboundPending = true;
        h.server.OnDisconnected(slot);
        EXPECT_EQ(std::filesystem::exists(h.folder.file("TAVELKIN.INI")), c.saved);
        // InboundPending is cleared whether or not a save was made.
        EXPECT_FALSE(h.server.run.InboundPending);
    }
    EXPECT_TRUE(h.host.posts.empty());

    // While another session is open nothing is saved and the pending mark stays.
    h.clock.Set(2024, 3, day, 9, 0, 0);
    std::filesystem::remove(h.folder.file("TAVELKIN.INI"));
    const int a = h.Connect();
    const int b = h.Connect();
    h.server.run.InboundPending = true;
    h.server.OnDisconnected(a);
    EXPECT_FALSE(std::filesystem::exists(h.folder.file("TAVELKIN.INI")));
    EXPECT_TRUE(h.server.run.InboundPending);
    h.server.OnDisconnected(b);
    EXPECT_TRUE(std::filesystem::exists(h.folder.file("TAVELKIN.INI")));
}

// ---------------------------------------------------------------------------------------------
// Listener

TEST_F(SessionTableTest, ListenerShowsTheBannerOrThePortError) {
    struct ListenCase {
        bool succeeds;
        int port;
        std::string box;  // the whole box on failure; the last line on success
        int beeps;
    };
    // On success the box starts with edition and version, and its text after the first CRLF is the
    // IP and domain line. On failure the box holds only the error with the configured port, and
    // one beep sounds.
    const std::vector<ListenCase> cases = {
        {true, 25, "IP: 127.0.0.1, Domain: mx.example.test", 0},
        {false, 25, "Error opening port 25 (potential conflict)\r\n", 1},
        {false, 2525, "Error opening port 2525 (potential conflict)\r\n", 1},
    };
    for (const ListenCase& c : cases) {
        SCOPED_TRACE(c.box);
        EngineHarness e;
        e.sockets.listenSucceeds = c.succeeds;
        e.sockets.port = c.port;
        ASSERT_EQ(e.Start().outcome, StartupOutcome::Running);
        const std::string& box = e.server.log.LogBoxText();
        if (c.succeeds) {
            EXPECT_EQ(box.rfind("Velmora-SMTP 1.60", 0), 0u) << box;
            const size_t lineBreak = box.find("\r\n");
            ASSERT_NE(lineBreak, std::string::npos) << box;
            EXPECT_EQ(box.substr(lineBreak + 2), c.box);
        } else {
            EXPECT_EQ(box, c.box);
        }
        EXPECT_EQ(e.host.beeps, c.beeps);
        // Starting the server tries the listener exactly once.
        EXPECT_EQ(e.sockets.listenCalls, 1);
    }
}

TEST_F(SessionTableTest, ListenerIsAskedAgainWhenASessionClosesOrItDisconnects) {
    h.sockets.listenSucceeds = false;
    StartServer();
    ASSERT_EQ(h.sockets.listenCalls, 1);

    // Connections still accepted earlier are served; their close retries the listener.
    const int slot = h.Connect();
    // While the server is not listening, each session close and each disconnect of slot 0 calls
    // listen again.
    h.server.OnDisconnected(slot);
    EXPECT_EQ(h.sockets.listenCalls, 2);
    h.server.OnDisconnected(0);
    EXPECT_EQ(h.sockets.listenCalls, 3);

    // Once it listens, neither event touches it.
    h.sockets.listenSucceeds = true;
    // This fourth call succeeds. After it, neither a session close nor a disconnect of slot 0
    // calls listen.
    h.server.OnDisconnected(0);
    EXPECT_EQ(h.sockets.listenCalls, 4);
    const int next = h.Connect();
    h.server.OnDisconnected(next);
    h.server.OnDisconnected(0);
    EXPECT_EQ(h.sockets.listenCalls, 4);
    EXPECT_TRUE(h.sockets.listening);
}

}  // namespace
}  // namespace velmora
