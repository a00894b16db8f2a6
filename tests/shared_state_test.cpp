// Sessions asking a shared store that the test answers by hand: a session waits for its answer
// and nothing else does; a store without an answer (or away) leaves the verdict to the local
// tables; a late answer never reaches a later session of the slot; what the fleet knows of a
// client feeds the MAIL FROM checks; strikes and the dialog's operations reach the store.
#include "protect/shared_state.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ipv4.h"
#include "server/server.h"
#include "support/engine_harness.h"

namespace velmora {
namespace {

// Holds every question until the test answers it; records what it was told.
class HeldStore : public SharedState {
  public:
    // While set, MeetGrey and AskPeer return false, ConfirmGrey drops what it is given and Healthy
    // reports false. This is how a store that is away looks to the server.
    bool away = false;
    // One greylist question as the server posed it, kept with the callback that delivers the
    // verdict. The fourth argument of MeetGrey is not kept.
    struct GreyQuestion {
        uint32_t key;
        int stamp;
        int64_t pendingSeconds;
        GreyAnswer done;
    };
    // Questions are kept in the order asked. AnswerGrey always answers the oldest, so a question
    // left by an ended session is answered before a newer one of the same slot.
    std::deque<GreyQuestion> grey;
    // A question with an empty zone reads as the address followed by a single trailing blank.
    std::deque<std::pair<std::string, PeerAnswer>> peers;  // "address zone"
    // One line per notification that needs no answer (strikes, removals, list results, clears), so
    // a test can compare the whole sequence at once.
    std::vector<std::string> told;
    struct Confirmed {
        uint32_t key;
        int stamp;
        int64_t confirmedSeconds;
    };
    // Confirmations of combinations the local table already knew; they take no answer.
    std::vector<Confirmed> confirmed;

    bool MeetGrey(uint32_t key, int stamp, int64_t pendingSeconds, int64_t,
                  GreyAnswer done) override {
        // Returning false tells the caller that no answer will come, so the session must not wait
        // for one.
        if (away) return false;
        grey.push_back({key, stamp, pendingSeconds, std::move(done)});
        return true;
    }
    void ConfirmGrey(uint32_t key, int stamp, int64_t, int64_t confirmedSeconds) override {
        if (away) return;
        confirmed.push_back({key, stamp, confirmedSeconds});
    }
    bool AskPeer(uint32_t peer, const std::string& zone, PeerAnswer done) override {
        if (away) return false;
        peers.emplace_back(DottedQuad(peer) + " " + zone, std::move(done));
        return true;
    }
    void NoteStrike(uint32_t peer, bool blockedHere, int64_t strikeSeconds,
                    int64_t blockSeconds) override {
        // Reads "strike <address> [blocked] <strike seconds> <block seconds>", with "blocked"
        // present only when the block was made on this server.
        told.push_back("strike " + DottedQuad(peer) + (blockedHere ? " blocked " : " ") +
                       std::to_string(strikeSeconds) + " " + std::to_string(blockSeconds));
    }
    void RemoveBlock(uint32_t peer) override { told.push_back("remove " + DottedQuad(peer)); }
    void NoteListed(uint32_t peer, const std::string& zone, bool listed,
                    int64_t keepSeconds) override {
        // Reads "listed <address> <zone> yes|no <keep seconds>".
        told.push_back("listed " + DottedQuad(peer) + " " + zone + (listed ? " yes " : " no ") +
                       std::to_string(keepSeconds));
    }
    void ClearGrey() override { told.push_back("clear grey"); }
    void ClearListed() override { told.push_back("clear listed"); }
    bool Healthy() const override { return !away; }

    // Delivers a verdict to the oldest held question: true means known, false means new, and
    // nullopt means no answer came in time.
    void AnswerGrey(std::optional<bool> known) {
        ASSERT_FALSE(grey.empty());
        // The callback is moved out and its entry popped before it runs. Any question it leads its
        // session to ask then lands behind the ones still held, and the entry being answered is
        // already gone.
        GreyAnswer done = std::move(grey.front().done);
        grey.pop_front();
        done(known);
    }
    // Works like AnswerGrey for client facts. An empty SharedPeerFacts means the fleet knows
    // nothing of the client.
    void AnswerPeer(std::optional<SharedPeerFacts> facts) {
        ASSERT_FALSE(peers.empty());
        PeerAnswer done = std::move(peers.front().second);
        peers.pop_front();
        done(facts);
    }
};

// The value 96 sets both log-level bits (five and six, the kLogAll value checked in
// smtp_keys_test). kGreyDosOpts is kGreyOpts plus 16 and is used where strikes and blocks are
// expected.
constexpr int kGreyOpts = 96 + 8;
constexpr int kGreyDosOpts = 96 + 8 + 16;
constexpr const char* kPeer = "192.0.2.5";

class SharedStateTest : public ::testing::Test {
  protected:
    void Start(int opts, const std::string& more = "") {
        h.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=" + std::to_string(opts) +
                                           ",5,-,\r\nTrusted=10.0.0.0/8\r\n" + more);
        ASSERT_EQ(h.Start().outcome, StartupOutcome::Running);
        h.server.shared = &store;
    }
    // A session past EHLO and a MAIL FROM the fleet had nothing to say about.
    int Transaction(const std::string& peer = kPeer) {
        const int slot = h.Connect(peer);
        h.Feed(slot, "EHLO client.example.org\r\n");
        const std::string reply = h.Feed(slot, "MAIL FROM:<a@example.org>\r\n");
        // With the store away, MAIL FROM is answered at once. Otherwise its reply is held until
        // the peer question is answered, here with empty facts, which releases the 250.
        if (store.away) {
            EXPECT_EQ(reply, "250 OK\r\n");
        } else {
            EXPECT_EQ(reply, "");
            store.AnswerPeer(SharedPeerFacts{});
        }
        return slot;
    }
    // Everything written to the slot's socket so far, all replies included.
    std::string Sent(int slot) { return h.sockets.connections[slot].sent; }
    // Answers the oldest greylist question by name ("known", "new" or "none") and returns only the
    // bytes that answer caused to be sent.
    std::string SentAfter(int slot, const std::string& action) {
        const size_t before = Sent(slot).size();
        if (action == "known") store.AnswerGrey(true);
        if (action == "new") store.AnswerGrey(false);
        if (action == "none") store.AnswerGrey(std::nullopt);
        return Sent(slot).substr(before);
    }

    EngineHarness h;
    HeldStore store;
};

// A combination new here waits for the store, whose answer decides; without one the local table
// does. One known here passes at once and the store only hears of it. The table learns either way.
TEST_F(SharedStateTest, TheStoreAnswersForCombinationsNewHereAndTheLocalTableStandsInForIt) {
    Start(kGreyOpts);
    struct Case {
        const char* answer;
        const char* reply;
    };
    // Each case uses a fresh recipient, so the combination is new here and the RCPT must wait for
    // the store.
    const Case cases[] = {
        {"known", "250 OK\r\n"},  // met at another server
        {"new", "451 Try again later\r\n"},
        {"none", "451 Try again later\r\n"},  // no answer in time
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        const std::string recipient = "user" + std::to_string(n++) + "@example.test";
        const int slot = Transaction();
        EXPECT_EQ(h.Feed(slot, "RCPT TO:<" + recipient + ">\r\n"), "");
        // The RCPT reply is held: the session is marked as waiting on the shared state, and its
        // socket is paused so that no further input is read meanwhile.
        EXPECT_EQ(h.session(slot).Waiting, WaitKind::SharedState);
        EXPECT_TRUE(h.sockets.connections[slot].paused);
        ASSERT_EQ(store.grey.size(), 1u);
        // The key asked is the local greylist key of sender, recipient and client, so the fleet
        // and the local table speak of the same combination.
        EXPECT_EQ(store.grey.front().key,
                  Greylist::Key("a@example.org", recipient, InetAddr(kPeer)));
        EXPECT_EQ(SentAfter(slot, c.answer), c.reply);
        EXPECT_EQ(h.session(slot).Waiting, WaitKind::None);
        // QUIT frees the slot for the next case.
        h.Feed(slot, "QUIT\r\n");
    }
    // Every one is known here now: it passes without a question, and the store is told it is
    // confirmed.
    for (int i = 0; i < n; ++i) {
        const std::string recipient = "user" + std::to_string(i) + "@example.test";
        const int slot = Transaction();
        // The local table now knows the combination, so it passes at once with no grey question.
        // The store is only sent a confirmation carrying kGreyConfirmedSeconds.
        EXPECT_EQ(h.Feed(slot, "RCPT TO:<" + recipient + ">\r\n"), "250 OK\r\n");
        EXPECT_TRUE(store.grey.empty());
        ASSERT_EQ(store.confirmed.size(), static_cast<size_t>(i + 1));
        EXPECT_EQ(store.confirmed.back().key,
                  Greylist::Key("a@example.org", recipient, InetAddr(kPeer)));
        EXPECT_EQ(store.confirmed.back().confirmedSeconds, kGreyConfirmedSeconds);
        h.Feed(slot, "QUIT\r\n");
    }
    // All three combinations entered the local table, including the one the store knew. Only the
    // two answered with 451 count as greylisted.
    EXPECT_EQ(h.server.greylist.Count(), n);
    EXPECT_EQ(h.server.stats.Get(kStatGreylisted), 2);
}

TEST_F(SharedStateTest, PipelinedCommandsWaitBehindTheAnswerAndFollowInOrder) {
    Start(kGreyOpts);
    const int slot = h.Connect(kPeer);
    h.Feed(slot, "EHLO client.example.org\r\n");
    const size_t before = Sent(slot).size();
    // All four commands arrive together. Nothing is sent until the peer question raised by MAIL
    // FROM is answered.
    h.Feed(slot,
           "MAIL FROM:<a@example.org>\r\nRCPT TO:<one@example.test>\r\n"
           "RCPT TO:<two@example.test>\r\nNOOP\r\n");
    EXPECT_EQ(Sent(slot).size(), before);
    store.AnswerPeer(SharedPeerFacts{});
    // Only the MAIL reply goes out; the first RCPT then waits on its own grey question.
    EXPECT_EQ(Sent(slot).substr(before), "250 OK\r\n");
    store.AnswerGrey(true);
    // The second RCPT is asked about only once the first has been answered.
    EXPECT_EQ(Sent(slot).substr(before), "250 OK\r\n250 OK\r\n");
    store.AnswerGrey(false);
    // The 451 for the second RCPT releases the NOOP behind it, keeping input order.
    EXPECT_EQ(Sent(slot).substr(before), "250 OK\r\n250 OK\r\n451 Try again later\r\n250 OK\r\n");
    // The recipient deferred last, asked again, is the session's own memory: no question.
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<two@example.test>\r\n"), "421 Try again later\r\n");
    EXPECT_TRUE(store.grey.empty());
}

TEST_F(SharedStateTest, AnAnswerForASessionThatEndedNeverReachesTheNextOneOfItsSlot) {
    Start(kGreyOpts);
    // Gone before the fleet's word on it came.
    const int first = h.Connect(kPeer);
    // The session ends while its question is still held, so the store keeps that callback.
    h.server.OnDisconnected(first);
    const int slot = h.Connect(kPeer);
    // The new connection reuses the slot, so a stale answer could reach it unless the server tells
    // the two sessions apart.
    ASSERT_EQ(slot, first);
    h.Feed(slot, "EHLO client.example.org\r\n");
    EXPECT_EQ(h.Feed(slot, "MAIL FROM:<a@example.org>\r\n"), "");
    store.AnswerPeer(SharedPeerFacts{SharedBlocked, std::nullopt});  // the first session's
    // The blocked verdict meant for the ended session is dropped: this session still waits and no
    // local block was made.
    EXPECT_EQ(h.session(slot).Waiting, WaitKind::SharedState);
    EXPECT_TRUE(h.server.dos.BlockedList().empty());
    const size_t before = Sent(slot).size();
    // The next queued answer is this session's own.
    store.AnswerPeer(SharedPeerFacts{});
    EXPECT_EQ(Sent(slot).substr(before), "250 OK\r\n");

    // Gone while waiting at RCPT TO.
    h.Feed(slot, "RCPT TO:<one@example.test>\r\n");
    h.server.OnDisconnected(slot);
    // Transaction reconnects on the same slot and answers its own peer question. The ended
    // session's grey question stays first in the grey queue.
    const int again = Transaction();
    ASSERT_EQ(again, slot);
    h.Feed(again, "RCPT TO:<two@example.test>\r\n");
    const size_t waited = Sent(again).size();
    store.AnswerGrey(true);  // the first session's
    // The stale "known" sends nothing and leaves the session waiting; only its own "new" reaches
    // it.
    EXPECT_EQ(Sent(again).substr(waited), "");
    EXPECT_EQ(h.session(again).Waiting, WaitKind::SharedState);
    store.AnswerGrey(false);
    EXPECT_EQ(Sent(again).substr(waited), "451 Try again later\r\n");
}

TEST_F(SharedStateTest, AStoreThatIsAwayIsNotWaitedFor) {
    Start(kGreyOpts);
    store.away = true;
    const int slot = h.Connect(kPeer);
    h.Feed(slot, "EHLO client.example.org\r\n");
    // With the store away, MAIL FROM is not held.
    EXPECT_EQ(h.Feed(slot, "MAIL FROM:<a@example.org>\r\n"), "250 OK\r\n");
    // The local table alone decides, and it defers a combination it has not seen.
    EXPECT_EQ(h.Feed(slot, "RCPT TO:<one@example.test>\r\n"), "451 Try again later\r\n");
    // Trusted clients are never asked about.
    store.away = false;
    const int trusted = h.Connect("10.1.2.3");
    h.Feed(trusted, "EHLO client.example.org\r\n");
    EXPECT_EQ(h.Feed(trusted, "MAIL FROM:<a@example.org>\r\n"), "250 OK\r\n");
    EXPECT_EQ(h.Feed(trusted, "RCPT TO:<one@example.test>\r\n"), "250 OK\r\n");
    // The store is back, yet the trusted session queued neither a peer question nor a grey
    // question.
    EXPECT_TRUE(store.peers.empty());
    EXPECT_TRUE(store.grey.empty());
}

TEST_F(SharedStateTest, TheFleetsBlockRefusesAtMailFromAndItsNoticeGoesOutOnce) {
    // Names a domain and a notice recipient, so a block notice has somewhere to go. Notices are
    // counted as files in the spool.
    h.folder.write("GATEWAY.INI",
                   "[Start]\r\nDomain=example.test\r\nDoSPolicyInform=admin@example.test\r\n");
    Start(kGreyDosOpts);
    struct Case {
        const char* peer;
        int block;
        const char* reply;
        size_t notices;
    };
    // The notice count is cumulative across cases. Only the "notice due" verdict spools a notice,
    // and the passing client after it leaves the count at one.
    const Case cases[] = {
        {"192.0.2.10", SharedBlocked, "550 IP temporarily blocked\r\n", 0},
        {"192.0.2.11", SharedBlockedNoticeDue, "550 IP temporarily blocked\r\n", 1},
        {"192.0.2.12", SharedNotBlocked, "250 OK\r\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer);
        const int slot = h.Connect(c.peer);
        h.Feed(slot, "EHLO client.example.org\r\n");
        EXPECT_EQ(h.Feed(slot, "MAIL FROM:<a@example.org>\r\n"), "");
        ASSERT_EQ(store.peers.size(), 1u);
        // This configuration has no list zone, so the question ends in a bare blank.
        EXPECT_EQ(store.peers.front().first, std::string(c.peer) + " ");
        const size_t before = Sent(slot).size();
        store.AnswerPeer(SharedPeerFacts{c.block, std::nullopt});
        EXPECT_EQ(Sent(slot).substr(before), c.reply);
        EXPECT_EQ(h.SpoolNames().size(), c.notices);
        h.Feed(slot, "QUIT\r\n");
    }
    // A block learned from the fleet goes with the fleet's.
    EXPECT_EQ(h.server.dos.BlockedList(), (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
    // Each blocked client reconnects and the fleet now reports nothing about it. The local block
    // learned from the fleet is lifted and MAIL FROM passes.
    for (const char* peer : {"192.0.2.10", "192.0.2.11"}) {
        const int slot = h.Connect(peer);
        h.Feed(slot, "EHLO client.example.org\r\n");
        h.Feed(slot, "MAIL FROM:<a@example.org>\r\n");
        const size_t before = Sent(slot).size();
        store.AnswerPeer(SharedPeerFacts{});
        EXPECT_EQ(Sent(slot).substr(before), "250 OK\r\n") << peer;
        h.Feed(slot, "QUIT\r\n");
    }
    EXPECT_TRUE(h.server.dos.BlockedList().empty());
}

TEST_F(SharedStateTest, StrikesAreToldToTheStoreWithTheBlockMadeHere) {
    Start(kGreyDosOpts);
    const int slot = Transaction();
    // Each of the nine RCPTs to a foreign domain counts as a strike, and each strike is told to
    // the store.
    for (int i = 0; i < 9; ++i) {
        h.Feed(slot, "RCPT TO:<x" + std::to_string(i) + "@foreign.example>\r\n");
    }
    ASSERT_EQ(store.told.size(), 9u);
    EXPECT_EQ(store.told.front(), "strike 192.0.2.5 3660 3660");
    // Only the ninth strike also blocked the client here, so only the last line carries "blocked".
    EXPECT_EQ(store.told.back(), "strike 192.0.2.5 blocked 3660 3660");
}

// Records the names asked and holds the lookup until the test answers it.
class HeldResolver : public Resolver {
  public:
    std::vector<std::string> asked;
    // Only the latest callback is kept; the test calls it to answer the lookup.
    Done pending;
    void Lookup(const std::string& hostName, Done done) override {
        asked.push_back(hostName);
        pending = std::move(done);
    }
    // Dropping the callback means a cancelled lookup can no longer be answered.
    void Cancel() override { pending = nullptr; }
};

TEST_F(SharedStateTest, TheFleetsListAnswerSavesTheLookupAndAnswersHereGoToTheStore) {
    // With 96 only the log-level bits are on. The zone contains a dot, so the list check is
    // active.
    Start(96, "RBL=bl.example.org\r\n");
    HeldResolver dns;
    h.server.resolver = &dns;
    h.server.WinsockReady = true;
    const int slot = h.Connect(kPeer);
    h.Feed(slot, "EHLO client.example.org\r\n");
    h.Feed(slot, "MAIL FROM:<a@example.org>\r\n");
    // The peer question for this client carries the configured zone.
    EXPECT_EQ(store.peers.front().first, "192.0.2.5 bl.example.org");
    const size_t before = Sent(slot).size();
    // The fleet reports the client as not blocked but listed in the zone.
    store.AnswerPeer(SharedPeerFacts{SharedNotBlocked, true});
    EXPECT_EQ(Sent(slot).substr(before), "550 IP blacklisted in bl.example.org\r\n");
    // The fleet's answer stands in for the DNS lookup. It enters the local list cache, and since
    // it came from the store it is not reported back to it.
    EXPECT_TRUE(dns.asked.empty());
    EXPECT_EQ(h.server.dnsbl.Count(), 1);
    EXPECT_TRUE(store.told.empty());

    // Unknown to the fleet: asked here, and the answer kept there until the cache would drop it
    // (the end of tomorrow: 14:03:07 now).
    const int other = h.Connect("192.0.2.6");
    h.Feed(other, "EHLO client.example.org\r\n");
    h.Feed(other, "MAIL FROM:<a@example.org>\r\n");
    store.AnswerPeer(SharedPeerFacts{});
    ASSERT_EQ(dns.asked, std::vector<std::string>{"6.2.0.192.bl.example.org"});
    const size_t otherBefore = Sent(other).size();
    // Answers the held lookup with "no such name", meaning the client is not listed.
    dns.pending(DnsAnswer{DnsAnswer::Kind::NoSuchName, {}});
    EXPECT_EQ(Sent(other).substr(otherBefore), "250 OK\r\n");
    // At 14:03:07 the clock stands 14·3600 + 3·60 + 7 = 50587 seconds past midnight. The end of
    // tomorrow is therefore 2·86400 − 50587 = 122213 seconds ahead.
    EXPECT_EQ(store.told, std::vector<std::string>{"listed 192.0.2.6 bl.example.org no " +
                                                   std::to_string(2 * 86400 - 50587)});
}

TEST_F(SharedStateTest, TheDialogsClearAndRemoveReachTheStore) {
    Start(kGreyOpts);
    h.server.ClearGreylist();
    h.server.ClearRblCache();
    h.server.RemoveDosBlock("192.0.2.77");
    h.server.RemoveDosBlock("1.2.3");  // too short a selection does nothing, here as there
    // Each dialog operation is told once and in order; the selection that is too short adds
    // nothing.
    EXPECT_EQ(store.told,
              (std::vector<std::string>{"clear grey", "clear listed", "remove 192.0.2.77"}));
}

TEST(SharedStateKeyTest, ReadsTheStoreOrSaysWhyNot) {
    struct Case {
        const char* text;
        const char* host;
        int port;
        const char* socket;
        int db;
    };
    // Without a port, 6379 is used, and without a path, database 0. The unix: form leaves the host
    // empty and takes its database from ?db=.
    const Case good[] = {
        {"redis://127.0.0.1:6380/2", "127.0.0.1", 6380, "", 2},
        {"redis://cache.example.org", "cache.example.org", 6379, "", 0},
        {"redis://cache-1:7000/", "cache-1", 7000, "", 0},
        {"unix:/run/redis/redis.sock", "", 6379, "/run/redis/redis.sock", 0},
        {"unix:/run/redis/redis.sock?db=3", "", 6379, "/run/redis/redis.sock", 3},
    };
    for (const Case& c : good) {
        std::string why;
        const std::optional<SharedStateTarget> t = ParseSharedStateKey(c.text, &why);
        ASSERT_TRUE(t) << c.text << ": " << why;
        EXPECT_EQ(t->host, c.host) << c.text;
        EXPECT_EQ(t->port, c.port) << c.text;
        EXPECT_EQ(t->socketPath, c.socket) << c.text;
        EXPECT_EQ(t->database, c.db) << c.text;
    }
    // Each of these fails and must give a reason: no scheme, no host, a port outside 1..65535, a
    // non-numeric port or database, credentials in the URL, a relative socket path, or a blank in
    // the host.
    for (const char* bad :
         {"", "127.0.0.1:6379", "redis://", "redis://host:0", "redis://host:65536",
          "redis://host:x/1", "redis://host/db", "redis://user:pw@host", "unix:relative.sock",
          "unix:/run/r.sock?db=x", "redis://ho st"}) {
        std::string why;
        EXPECT_FALSE(ParseSharedStateKey(bad, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

}  // namespace
}  // namespace velmora
