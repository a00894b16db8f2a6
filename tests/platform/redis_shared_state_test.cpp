// The Redis store against a private redis-server: the scripts' atomic answers when two servers
// ask at the same moment, strikes adding up, the list cache and the Clear buttons, and the time
// bound when the server stops answering.
#include "platform/redis_shared_state.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Declared so that posix_spawnp hands the test's own environment, including the PATH it searches
// for redis-server, to the child.
extern char** environ;

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

// Binding to port 0 (sin_port is left zero by the value-initialisation) lets the kernel pick an
// unused loopback port; getsockname reads that number back, and the socket is closed so
// redis-server can bind it.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    // sin_port is in network byte order, so it is converted before being used as a plain number.
    return ntohs(a.sin_port);
}

// Runs the event loop until done() or the deadline; whether done() came true.
bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    // processEvents waits at most 10 ms for an event, so done() is checked at least that often
    // even when nothing arrives, and the loop ends close to the deadline.
    while (!done() && Clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    // Checked once more so that a condition that came true on the last pass still counts after the
    // deadline.
    return done();
}

// Owns a child redis-server on a free loopback port for the object's lifetime; pid_ of 0 means the
// spawn failed, which makes Up() false and the destructor do nothing.
class RedisServer {
  public:
    RedisServer() : port_(FreePort()) {
        const std::string port = std::to_string(port_);
        // No RDB snapshots (--save "") and no append-only file, so nothing is persisted and each
        // fixture starts from an empty database.
        std::vector<std::string> args{
            "redis-server", "--port", port,        "--bind",    "127.0.0.1", "--save", "",
            "--appendonly", "no",     "--logfile", "/dev/null", "--dir",     "/tmp"};
        std::vector<char*> argv;
        // argv points into the strings of args, which live in this scope until after the spawn.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = 0;
        // Polls PING every 20 ms for up to 20 seconds until the server accepts connections; if it
        // never does, Up() reports false and SetUp fails.
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (pid_ != 0 && Clock::now() < end && !Command("PING")) usleep(20000);
    }
    // The child is killed and then reaped with waitpid, so no zombie outlives the fixture.
    ~RedisServer() {
        if (pid_ == 0) return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool Up() { return pid_ != 0 && Command("PING").has_value(); }
    int port() const { return port_; }
    // Used to send SIGSTOP and SIGCONT, freezing and resuming the server.
    void Signal(int sig) { ::kill(pid_, sig); }
    // One command over a blocking connection (words split at blanks, or a script run with EVAL):
    // its integer or text answer.
    std::optional<std::string> Command(const std::string& text, bool script = false) {
        // Each call opens its own connection; a failed connect returns nullopt, which Up() and the
        // start-up poll read as not answering.
        redisContext* c = redisConnect("127.0.0.1", port_);
        if (c == nullptr || c->err != 0) {
            if (c != nullptr) redisFree(c);
            return std::nullopt;
        }
        // Without a script the text is the format string, so hiredis splits it at blanks into
        // arguments; a script is passed whole as one argument with zero keys.
        auto* r = static_cast<redisReply*>(script ? redisCommand(c, "EVAL %s 0", text.c_str())
                                                  : redisCommand(c, text.c_str()));
        std::optional<std::string> answer;
        if (r != nullptr) {
            // Integers become decimal text and nil becomes "(nil)", so tests compare every answer
            // as a string; arrays and errors leave the answer empty.
            if (r->type == REDIS_REPLY_INTEGER) answer = std::to_string(r->integer);
            if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS)
                answer = std::string(r->str, r->len);
            if (r->type == REDIS_REPLY_NIL) answer = "(nil)";
            freeReplyObject(r);
        }
        redisFree(c);
        return answer;
    }

  private:
    int port_;
    pid_t pid_ = 0;
};

// Two stores, a and b, share one fresh redis-server per test and stand for two mail servers; every
// log line of both goes into lines.
class RedisSharedStateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(redis.Up()) << "redis-server could not be started";
        // Both stores are named "test", the name that appears in their log lines; the bool passed
        // with each line is ignored.
        for (auto* store : {&a, &b}) {
            *store = std::make_unique<RedisSharedState>(
                SharedStateTarget{"127.0.0.1", redis.port(), "", 0}, "test",
                [this](const std::string& line, bool) { lines.push_back(line); });
            (*store)->Start();
        }
        // Start connects in the background, so the test waits on the event loop until both stores
        // report Healthy.
        ASSERT_TRUE(
            RunUntil([this] { return a->Healthy() && b->Healthy(); }, std::chrono::seconds(10)));
    }
    // TTL answers the seconds left on the key, -1 without an expiry and -2 for a missing key.
    int64_t Ttl(const std::string& key) { return std::stoll(*redis.Command("TTL " + key)); }

    // Declared before a and b, so the server is destroyed after both stores.
    RedisServer redis;
    std::unique_ptr<RedisSharedState> a;
    std::unique_ptr<RedisSharedState> b;
    std::vector<std::string> lines;
};

TEST_F(RedisSharedStateTest, TwoServersMeetingANewCombinationAtOnceCountItNewOnce) {
    std::vector<std::optional<bool>> answers;
    const auto record = [&answers](std::optional<bool> known) { answers.push_back(known); };
    // Both asked before either answer is read: the two scripts run one after the other.
    ASSERT_TRUE(a->MeetGrey(0x1234abcd, 15, 3600, 86400, record));
    ASSERT_TRUE(b->MeetGrey(0x1234abcd, 15, 3600, 86400, record));
    ASSERT_TRUE(RunUntil([&] { return answers.size() == 2; }, std::chrono::seconds(5)));
    // Exactly one false (new) and one true (already known): whichever script ran first created the
    // entry.
    EXPECT_EQ(std::count(answers.begin(), answers.end(), std::optional<bool>(false)), 1);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), std::optional<bool>(true)), 1);
    // The second meeting confirmed it: kept for the confirmed lifetime, never pending again.
    EXPECT_EQ(redis.Command("GET velmora:grey:1234abcd"), "0");
    EXPECT_GT(Ttl("velmora:grey:1234abcd"), 3600);

    // A first meeting stores the second argument (15) with a lifetime of at most the third (3600
    // s); a confirmed entry holds 0 and outlives 3600 s, in line with the 86400 passed fourth.
    ASSERT_TRUE(a->MeetGrey(0x00000001, 15, 3600, 86400, record));
    ASSERT_TRUE(RunUntil([&] { return answers.size() == 3; }, std::chrono::seconds(5)));
    EXPECT_EQ(answers.back(), std::optional<bool>(false));
    EXPECT_EQ(redis.Command("GET velmora:grey:00000001"), "15");
    EXPECT_LE(Ttl("velmora:grey:00000001"), 3600);
}

TEST_F(RedisSharedStateTest, AClearAtOneServerIsHeardAtTheOthersNextAnswer) {
    int cleared = 0;
    // The store that clears is not told of its own Clear, so only a's handler may fire.
    a->greyCleared = [&cleared] { ++cleared; };
    b->greyCleared = [] { ADD_FAILURE() << "its own Clear"; };
    int answers = 0;
    const auto count = [&answers](std::optional<bool>) { ++answers; };
    ASSERT_TRUE(a->MeetGrey(1, 1, 3600, 86400, count));
    ASSERT_TRUE(b->MeetGrey(2, 1, 3600, 86400, count));
    ASSERT_TRUE(RunUntil([&] { return answers == 2; }, std::chrono::seconds(5)));
    b->ClearGrey();
    // Key 1 was written by a, so its removal shows the Clear reached Redis; a has not heard of it
    // yet.
    ASSERT_TRUE(RunUntil([&] { return redis.Command("EXISTS velmora:grey:00000001") == "0"; },
                         std::chrono::seconds(5)));
    EXPECT_EQ(cleared, 0);
    // a learns of the Clear from this answer, so cleared becomes 1 and b's handler stays silent.
    for (auto* store : {&a, &b}) ASSERT_TRUE((*store)->MeetGrey(3, 1, 3600, 86400, count));
    ASSERT_TRUE(RunUntil([&] { return answers == 4; }, std::chrono::seconds(5)));
    EXPECT_EQ(cleared, 1);
}

// A combination confirmed here at every message is told once a while, and again as soon as the
// store may have lost it (a Clear anywhere). Each step waits for a later command of the same
// connection, so what was not sent is seen as missing, not as late.
TEST_F(RedisSharedStateTest, AConfirmationIsToldOnceAWhileAndAgainAfterAClear) {
    int answers = 0;
    const auto count = [&answers](std::optional<bool>) { ++answers; };
    // A meeting sent on a's connection is answered only after everything a sent before it, so
    // checks made after the fence see all of a's earlier writes.
    const auto fence = [&](uint32_t key) {
        const int before = answers;
        ASSERT_TRUE(a->MeetGrey(key, 1, 3600, 86400, count));
        ASSERT_TRUE(RunUntil([&] { return answers == before + 1; }, std::chrono::seconds(5)));
    };
    a->ConfirmGrey(0xc0ffee, 1, 3600, 86400);
    fence(0x100);
    EXPECT_EQ(redis.Command("EXISTS velmora:grey:00c0ffee"), "1");

    // The key is deleted behind a's back; a, having told the confirmation just now, holds back the
    // next one, so the key stays missing.
    redis.Command("DEL velmora:grey:00c0ffee");
    a->ConfirmGrey(0xc0ffee, 1, 3600, 86400);
    fence(0x101);
    EXPECT_EQ(redis.Command("EXISTS velmora:grey:00c0ffee"), "0") << "told again at once";

    b->ClearGrey();
    ASSERT_TRUE(RunUntil([&] { return redis.Command("EXISTS velmora:grey:00000100") == "0"; },
                         std::chrono::seconds(5)));
    fence(0x102);  // a hears of the Clear in this answer
    // After hearing of the Clear, a tells the confirmation again at once, and the key is written
    // anew.
    a->ConfirmGrey(0xc0ffee, 1, 3600, 86400);
    fence(0x103);
    EXPECT_EQ(redis.Command("EXISTS velmora:grey:00c0ffee"), "1");
}

TEST_F(RedisSharedStateTest, StrikesAddUpAndTheNoticeGoesToTheFirstAsker) {
    const uint32_t peer = 0xC0000205;  // 192.0.2.5
    // Nine strikes from two stores against one peer add up in a single block key, whose value
    // reaches 9.
    for (int i = 0; i < 5; ++i) a->NoteStrike(peer, false, 3660, 21660);
    for (int i = 0; i < 4; ++i) b->NoteStrike(peer, false, 3660, 21660);
    ASSERT_TRUE(RunUntil([&] { return redis.Command("GET velmora:dos:block:192.0.2.5") == "9"; },
                         std::chrono::seconds(5)));
    // The block's lifetime goes past 3660 s, in line with the 21660 passed as the last argument.
    EXPECT_GT(Ttl("velmora:dos:block:192.0.2.5"), 3660);

    std::vector<int> blocks;
    const auto record = [&blocks](std::optional<SharedPeerFacts> facts) {
        blocks.push_back(facts ? facts->block : -1);
        EXPECT_FALSE(facts && facts->listed);
    };
    // One after the other: the questions of two connections may reach Redis in either order.
    ASSERT_TRUE(b->AskPeer(peer, "", record));
    ASSERT_TRUE(RunUntil([&] { return blocks.size() == 1; }, std::chrono::seconds(5)));
    ASSERT_TRUE(a->AskPeer(peer, "", record));
    ASSERT_TRUE(a->AskPeer(0xC0000206, "", record));
    ASSERT_TRUE(RunUntil([&] { return blocks.size() == 3; }, std::chrono::seconds(5)));
    // b asked first and gets the notice; a, asking later about the same peer, gets SharedBlocked,
    // and the unseen peer .6 gets SharedNotBlocked.
    EXPECT_EQ(blocks, (std::vector<int>{SharedBlockedNoticeDue, SharedBlocked, SharedNotBlocked}));

    // A block made by a server's own table is that server's notice; Remove lifts it.
    a->NoteStrike(0xC0000207, true, 3660, 3660);
    // The strike for .7 was sent on a's connection before this, so once .5's block is gone the .7
    // entry is already written, stored as 10.
    a->RemoveBlock(peer);
    ASSERT_TRUE(RunUntil([&] { return redis.Command("EXISTS velmora:dos:block:192.0.2.5") == "0"; },
                         std::chrono::seconds(5)));
    EXPECT_EQ(redis.Command("GET velmora:dos:block:192.0.2.7"), "10");
    EXPECT_EQ(redis.Command("EXISTS velmora:dos:strikes:192.0.2.5"), "0");
}

TEST_F(RedisSharedStateTest, ListAnswersAreSharedAndClearTakesTheListingsOnly) {
    // A listed answer goes under an rbl:listed key and a clean one under rbl:clean, each with the
    // list name and the dotted address.
    a->NoteListed(0xC0000205, "bl.example.org", true, 7200);
    a->NoteListed(0xC0000206, "bl.example.org", false, 7200);
    // Both notes went over a's connection in order, so seeing the later clean entry means the
    // listed one is written too.
    ASSERT_TRUE(RunUntil(
        [&] { return redis.Command("EXISTS velmora:rbl:clean:bl.example.org:192.0.2.6") == "1"; },
        std::chrono::seconds(5)));
    std::vector<std::optional<bool>> listed;
    const auto record = [&listed](std::optional<SharedPeerFacts> facts) {
        listed.push_back(facts ? facts->listed : std::nullopt);
    };
    for (uint32_t peer : {0xC0000205u, 0xC0000206u, 0xC0000207u})
        ASSERT_TRUE(b->AskPeer(peer, "bl.example.org", record));
    ASSERT_TRUE(RunUntil([&] { return listed.size() == 3; }, std::chrono::seconds(5)));
    // Listed gives true, clean gives false, and an address with no cached answer gives nullopt.
    EXPECT_EQ(listed, (std::vector<std::optional<bool>>{true, false, std::nullopt}));
    // The entry's lifetime is bounded by the 7200 s passed to NoteListed.
    EXPECT_LE(Ttl("velmora:rbl:listed:bl.example.org:192.0.2.5"), 7200);

    b->ClearListed();
    ASSERT_TRUE(RunUntil(
        [&] { return redis.Command("EXISTS velmora:rbl:listed:bl.example.org:192.0.2.5") == "0"; },
        std::chrono::seconds(5)));
    // ClearListed removes the listed entries only; the clean answers stay.
    EXPECT_EQ(redis.Command("EXISTS velmora:rbl:clean:bl.example.org:192.0.2.6"), "1");
}

TEST_F(RedisSharedStateTest, ClearTakesEveryGreylistEntryInBatches) {
    // More than one SCAN batch.
    redis.Command("for i = 1, 1200 do redis.call('SET', 'velmora:grey:' .. i, '0') end", true);
    redis.Command("SET velmora:dos:block:192.0.2.9 10");
    ASSERT_EQ(redis.Command("DBSIZE"), "1201");
    a->ClearGrey();
    // Left: the block, and the greylist's generation the Clear raised.
    ASSERT_TRUE(RunUntil([&] { return redis.Command("DBSIZE") == "2"; }, std::chrono::seconds(20)));
    EXPECT_EQ(redis.Command("EXISTS velmora:dos:block:192.0.2.9"), "1");
    EXPECT_EQ(redis.Command("GET velmora:greygen"), "1");
}

TEST_F(RedisSharedStateTest, AStalledServerIsAnsweredForWithinTheBoundAndLeftUntilItAnswers) {
    // A stopped server keeps its sockets open but never answers, so only the store's time bound
    // ends the wait.
    redis.Signal(SIGSTOP);
    std::optional<std::optional<bool>> answer;
    const auto start = Clock::now();
    ASSERT_TRUE(
        a->MeetGrey(7, 1, 3600, 86400, [&answer](std::optional<bool> known) { answer = known; }));
    ASSERT_TRUE(RunUntil([&] { return answer.has_value(); }, std::chrono::seconds(5)));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_EQ(*answer, std::nullopt);
    // The answer (nullopt) comes after about the 150 ms named in the log line, and well under a
    // second.
    EXPECT_GE(waited.count(), 140);
    EXPECT_LT(waited.count(), 1000);
    // Away now: the next question is not even asked.
    EXPECT_FALSE(a->Healthy());
    // While away, MeetGrey returns false and never sends the question.
    EXPECT_FALSE(a->MeetGrey(8, 1, 3600, 86400, [](std::optional<bool>) {}));
    // Two in-use lines from SetUp, one per store, then a's away line.
    const std::vector<std::string> logged{
        "Shared state test in use", "Shared state test in use",
        "Shared state test away (no answer within 150 ms): the local tables answer"};
    EXPECT_EQ(lines, logged);

    redis.Signal(SIGCONT);
    // After SIGCONT the store finds the server answering again and logs a fourth line.
    ASSERT_TRUE(RunUntil([&] { return a->Healthy(); }, std::chrono::seconds(10)));
    EXPECT_EQ(lines.back(), "Shared state test answers again");
    EXPECT_EQ(lines.size(), 4u);
}

}  // namespace
}  // namespace velmora
