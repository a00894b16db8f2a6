// The c-ares lookup against a small DNS server on 127.0.0.1: answers, misses, late answers,
// silence, and answers built to hurt the parser; the event loop runs on while a query is out.
#include "platform/cares_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using Bytes = std::string;
using std::chrono::milliseconds;

// A UDP socket bound to a free port of 127.0.0.1.
int BindLoopback(int* port) {
    // A zeroed sockaddr_in has port 0, so bind picks a free port, and getsockname reads back which
    // one.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    *port = ntohs(a.sin_port);
    return fd;
}

// The question of a query: its dotted name, and where the question section ends.
bool ParseQuestion(const Bytes& query, std::string* name, size_t* end) {
    // The question starts after the 12-byte header as length-prefixed labels. For "a.b" the labels
    // sit at 12 and 14, the zero byte at 16, and end is 21. Lengths above 63 are compression
    // pointers, which are rejected here.
    size_t pos = 12;
    name->clear();
    while (pos < query.size()) {
        const size_t length = static_cast<unsigned char>(query[pos]);
        if (length == 0) {
            *end = pos + 5;  // the zero byte, type and class
            return *end <= query.size();
        }
        if (length > 63 || pos + 1 + length > query.size()) return false;
        if (!name->empty()) *name += '.';
        *name += query.substr(pos + 1, length);
        pos += 1 + length;
    }
    return false;
}

Bytes U16(int value) {
    // Big-endian, as DNS writes 16-bit fields.
    return Bytes{static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

// A reply to the query: rcode, answer count as claimed, and the answer records as given.
Bytes Reply(const Bytes& query, size_t questionEnd, int rcode, int answerCount,
            const Bytes& answers, int extraFlags = 0) {
    // Copies the query ID, then sets the response, recursion-desired and recursion-available flags
    // together with the rcode. The claimed answer count may differ from the records appended,
    // which the hostile cases use.
    Bytes r = query.substr(0, 2);
    r += U16(0x8180 | extraFlags | rcode);
    r += U16(1) + U16(answerCount) + U16(0) + U16(0);
    r += query.substr(12, questionEnd - 12);
    return r + answers;
}

// An A record for the name of the question (a pointer to offset 12).
Bytes ARecord(const Bytes& rdata, int rdlength = -1) {
    // Type 1, class 1, TTL 60. rdlength may be given separately so that it can disagree with the
    // data.
    return Bytes("\xC0\x0C", 2) + U16(1) + U16(1) + Bytes("\0\0\0\x3C", 4) +
           U16(rdlength < 0 ? static_cast<int>(rdata.size()) : rdlength) + rdata;
}

const Bytes kLoopback2("\x7F\0\0\x02", 4);

// Answers each query with what `respond` makes of it (nothing when empty), on its own thread.
class TinyDns {
  public:
    using Responder = std::function<Bytes(const Bytes& query, const std::string& name, size_t end)>;

    // The socket is bound before the thread starts, so Serve never sees fd_ unset.
    explicit TinyDns(Responder respond) : respond_(std::move(respond)) {
        fd_ = BindLoopback(&port_);
        thread_ = std::thread([this] { Serve(); });
    }
    // Serve checks stop_ at least every 20 ms through its poll timeout, so join returns quickly;
    // the socket is closed only after the thread has ended.
    ~TinyDns() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Returns a copy under the lock, because the server thread appends to names_ while the test
    // reads.
    std::vector<std::string> Names() {
        std::lock_guard<std::mutex> lock(mutex_);
        return names_;
    }

  private:
    void Serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buffer[1500];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) continue;
            const Bytes query(buffer, static_cast<size_t>(n));
            std::string name;
            size_t end = 0;
            // Queries that cannot be parsed are neither recorded nor answered.
            if (!ParseQuestion(query, &name, &end)) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                names_.push_back(name);
            }
            // Runs on the server thread, so a responder that sleeps delays only the reply, not the
            // test's event loop.
            const Bytes reply = respond_(query, name, end);
            if (!reply.empty())
                ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         length);
        }
    }

    Responder respond_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> names_;
    std::thread thread_;
};

// 127.0.0.2 for the listed name, NXDOMAIN for every other.
Bytes BlockList(const Bytes& query, const std::string& name, size_t end) {
    if (name == "2.0.0.127.bl.example.test") return Reply(query, end, 0, 1, ARecord(kLoopback2));
    // rcode 3 is NXDOMAIN, which the resolver reports as NoSuchName.
    return Reply(query, end, 3, 0, "");
}

template <typename F>
milliseconds Timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

// One lookup with the event loop running until its answer; *ticks counts a 20 ms timer's shots
// meanwhile, which fire only while the loop is free.
DnsAnswer Ask(CaresResolver& resolver, const std::string& name, int* ticks = nullptr) {
    QEventLoop loop;
    bool answered = false;
    DnsAnswer answer;
    QTimer ticker;
    int count = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&count] { ++count; });
    ticker.start(20);
    // The 20-second timer ends the loop if no answer ever comes, and the EXPECT below then fails.
    QTimer::singleShot(20000, &loop, [&loop] { loop.quit(); });  // a hang fails, not blocks
    resolver.Lookup(name, [&](const DnsAnswer& a) {
        answered = true;
        answer = a;
        loop.quit();
    });
    // Lookup may call back before returning, as with the Failed cases, so the loop is entered only
    // if no answer has arrived.
    if (!answered) loop.exec();
    EXPECT_TRUE(answered) << name;
    if (ticks != nullptr) *ticks = count;
    return answer;
}

bool Listed(const DnsAnswer& answer) {
    return answer.kind == DnsAnswer::Kind::Addresses;
}

TEST(CaresResolver, AnswersTheAddressRecordAndNoSuchNameForAMissingName) {
    TinyDns dns(BlockList);
    CaresResolver resolver(dns.Address());
    ASSERT_TRUE(resolver.Ready());
    const DnsAnswer listed = Ask(resolver, "2.0.0.127.bl.example.test");
    EXPECT_EQ(listed.kind, DnsAnswer::Kind::Addresses);
    EXPECT_EQ(listed.addresses, std::vector<uint32_t>{0x7F000002});
    EXPECT_EQ(Ask(resolver, "3.0.0.127.bl.example.test").kind, DnsAnswer::Kind::NoSuchName);
    // The name is asked a third time on the wire, as Names shows, so the earlier answer was not
    // kept and reused.
    EXPECT_TRUE(Listed(Ask(resolver, "2.0.0.127.bl.example.test")));
    // Each name is asked exactly as given: no search domains are tried after a miss.
    EXPECT_EQ(dns.Names(),
              (std::vector<std::string>{"2.0.0.127.bl.example.test", "3.0.0.127.bl.example.test",
                                        "2.0.0.127.bl.example.test"}));
}

TEST(CaresResolver, ASilentServerIsATimeOutWithinTheTimeBoundAndTheLoopRunsMeanwhile) {
    int port = 0;
    const int fd = BindLoopback(&port);  // bound, never read
    ASSERT_GE(fd, 0);
    // The 800 ms time bound is what the 1500 ms limit below allows for.
    CaresResolver resolver("127.0.0.1:" + std::to_string(port), milliseconds(800));
    ASSERT_TRUE(resolver.Ready());
    DnsAnswer answer;
    int ticks = 0;
    const milliseconds took =
        Timed([&] { answer = Ask(resolver, "2.0.0.127.bl.example.test", &ticks); });
    EXPECT_EQ(answer.kind, DnsAnswer::Kind::TimedOut);
    EXPECT_LT(took.count(), 1500);
    // Ticks counted during the wait show that the lookup did not block the event loop.
    EXPECT_GT(ticks, 0);
    // The resolver is free again for the next question.
    EXPECT_EQ(Ask(resolver, "3.0.0.127.bl.example.test").kind, DnsAnswer::Kind::TimedOut);
    ::close(fd);
}

TEST(CaresResolver, ALateAnswerArrivesWhileTheLoopRunsOn) {
    TinyDns dns([](const Bytes& q, const std::string& name, size_t e) {
        // The reply is delayed 400 ms on the server thread, so the answer arrives while Ask's loop
        // is running.
        std::this_thread::sleep_for(milliseconds(400));
        return BlockList(q, name, e);
    });
    CaresResolver resolver(dns.Address());
    ASSERT_TRUE(resolver.Ready());
    int ticks = 0;
    EXPECT_TRUE(Listed(Ask(resolver, "2.0.0.127.bl.example.test", &ticks)));
    EXPECT_GT(ticks, 0);
    EXPECT_EQ(Ask(resolver, "3.0.0.127.bl.example.test").kind, DnsAnswer::Kind::NoSuchName);
}

TEST(CaresResolver, ACancelledOrAbandonedLookupIsNeverAnswered) {
    int port = 0;
    const int fd = BindLoopback(&port);  // bound, never read
    ASSERT_GE(fd, 0);
    const std::string server = "127.0.0.1:" + std::to_string(port);
    int calls = 0;
    {
        CaresResolver resolver(server, milliseconds(300));
        ASSERT_TRUE(resolver.Ready());
        resolver.Lookup("2.0.0.127.bl.example.test", [&calls](const DnsAnswer&) { ++calls; });
        // A second question while one is out fails at once.
        DnsAnswer second;
        resolver.Lookup("3.0.0.127.bl.example.test", [&second](const DnsAnswer& a) { second = a; });
        // Checked right after the call, so the failure is reported synchronously.
        EXPECT_EQ(second.kind, DnsAnswer::Kind::Failed);
        resolver.Cancel();
        // Past the time bound: still no call, and the next lookup is a normal one.
        QEventLoop loop;
        // 600 ms is twice the 300 ms time bound, so a timeout of the cancelled lookup would have
        // been delivered by now.
        QTimer::singleShot(600, &loop, [&loop] { loop.quit(); });
        loop.exec();
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(Ask(resolver, "4.0.0.127.bl.example.test").kind, DnsAnswer::Kind::TimedOut);
        // Left outstanding on purpose, so destroying the resolver at the end of the block has a
        // pending lookup to drop.
        resolver.Lookup("5.0.0.127.bl.example.test", [&calls](const DnsAnswer&) { ++calls; });
    }
    // Destroyed with the lookup out: never called back.
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 0);
    ::close(fd);
}

TEST(CaresResolver, HostileOrUselessAnswersMeanNo) {
    struct Case {
        const char* what;
        TinyDns::Responder respond;
    };
    // Each responder breaks one part of the reply. The self pointer points to offset e, where the
    // answer's own name starts. The XOR changes the ID. 0x0200 sets the truncation flag, and the
    // resolver has no TCP server to retry on.
    const std::vector<Case> cases = {
        {"cut after five bytes",
         [](const Bytes& q, const std::string&, size_t e) {
             return Reply(q, e, 0, 1, ARecord(kLoopback2)).substr(0, 5);
         }},
        {"answer count larger than the answers",
         [](const Bytes& q, const std::string&, size_t e) {
             return Reply(q, e, 0, 3, ARecord(kLoopback2));
         }},
        {"record length beyond the end",
         [](const Bytes& q, const std::string&, size_t e) {
             return Reply(q, e, 0, 1, ARecord(kLoopback2, 200));
         }},
        {"address of three bytes",
         [](const Bytes& q, const std::string&, size_t e) {
             return Reply(q, e, 0, 1, ARecord(Bytes("\x7F\0\0", 3)));
         }},
        {"name pointer to itself",
         [](const Bytes& q, const std::string&, size_t e) {
             Bytes self = U16(0xC000 | static_cast<int>(e));
             return Reply(q, e, 0, 1,
                          self + U16(1) + U16(1) + Bytes("\0\0\0\x3C", 4) + U16(4) + kLoopback2);
         }},
        {"other query id",
         [](const Bytes& q, const std::string&, size_t e) {
             Bytes r = Reply(q, e, 0, 1, ARecord(kLoopback2));
             r[0] = static_cast<char>(r[0] ^ 0x5A);
             return r;
         }},
        {"text record only",
         [](const Bytes& q, const std::string&, size_t e) {
             return Reply(q, e, 0, 1,
                          Bytes("\xC0\x0C", 2) + U16(16) + U16(1) + Bytes("\0\0\0\x3C", 4) +
                              U16(4) +
                              Bytes("\x03"
                                    "abc",
                                    4));
         }},
        {"server failure",
         [](const Bytes& q, const std::string&, size_t e) { return Reply(q, e, 2, 0, ""); }},
        {"truncated, no TCP server", [](const Bytes& q, const std::string&,
                                        size_t e) { return Reply(q, e, 0, 0, "", 0x0200); }},
        {"noise", [](const Bytes&, const std::string&, size_t) { return Bytes(512, '\xC0'); }},
    };
    for (const Case& c : cases) {
        TinyDns dns(c.respond);
        CaresResolver resolver(dns.Address(), milliseconds(800));
        ASSERT_TRUE(resolver.Ready());
        DnsAnswer answer;
        const milliseconds took =
            Timed([&] { answer = Ask(resolver, "2.0.0.127.bl.example.test"); });
        EXPECT_NE(answer.kind, DnsAnswer::Kind::Addresses) << c.what;
        EXPECT_TRUE(answer.addresses.empty()) << c.what;
        EXPECT_LT(took.count(), 1500) << c.what;
        // A non-empty list shows that the query reached the server, so the outcome comes from
        // parsing the reply and not from a send failure.
        EXPECT_FALSE(dns.Names().empty()) << c.what;
    }
}

TEST(CaresResolver, OnlyAnAddressWithAValidPortIsAServer) {
    struct Case {
        std::string server;
        bool ready;
    };
    // An empty string uses the system's resolvers. A port must lie within 1 to 65535 and contain
    // only digits. An IPv6 address needs brackets to carry a port. Host names, malformed brackets
    // and lists are not accepted.
    const std::vector<Case> cases = {
        {"", true},  // the system's resolvers
        {"127.0.0.1", true},
        {"127.0.0.1:5353", true},
        {"[::1]:53", true},
        {"::1", true},
        {"127.0.0.1:0", false},
        {"127.0.0.1:65536", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:53x", false},
        {"1.2.3:53", false},
        {"dns.example.test:53", false},
        {"[::1", false},
        {"[::1]x", false},
        {"127.0.0.1:53,127.0.0.2:53", false},
    };
    for (const Case& c : cases) {
        CaresResolver resolver(c.server);
        EXPECT_EQ(resolver.Ready(), c.ready) << c.server;
        if (!c.ready) {
            // Preset to Addresses so that only a synchronous Failed callback can make the check
            // pass.
            DnsAnswer answer{DnsAnswer::Kind::Addresses, {}};
            resolver.Lookup("2.0.0.127.bl.example.test",
                            [&answer](const DnsAnswer& a) { answer = a; });
            EXPECT_EQ(answer.kind, DnsAnswer::Kind::Failed) << c.server;
        }
    }
}

}  // namespace
}  // namespace velmora
