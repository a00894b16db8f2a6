// The socket layer with real connections on 127.0.0.1: a peer's end of file comes after all its
// input and the replies still reach it, a paused connection is not read (so its end waits), reads
// are bounded, a closed connection writes all its output, a held one resumes once its client took
// the output, and the end of the run writes what is queued within its bound. With TLS: the switch
// at STARTTLS, the implicit port's encrypted greeting, a failed and a timed-out handshake.
#include "platform/tcp_socket_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/test_certificates.h"
#include "platform/tls_context.h"
#include "session/command_interpreter.h"
#include "support/temp_folder.h"

namespace velmora {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// An engine stand-in: takes every connection into slot 1 up, records what it hears and answers
// as the test tells it.
class Recorder : public SocketEvents {
  public:
    explicit Recorder(TcpSocketPort& port) : port_(port) {}
    void OnAcceptRequest() override {
        if (!take) return;
        std::string error;
        port_.AcceptPending(next++, &error);
    }
    void OnConnected(int slot) override {
        last = slot;
        if (onConnect) onConnect(slot);
    }
    void OnReadable(int slot, const std::string& data) override {
        events.push_back("read " + data);
        received += data;
        reads.push_back(data.size());
        if (onRead) onRead(slot, data);
    }
    void OnIdleTimeout(int) override {}
    void OnDisconnected(int slot) override {
        ended = true;
        receivedAtEnd = received.size();
        if (onEnd) onEnd(slot);
    }
    void OnDrained(int) override { ++drained; }
    void OnTlsReady(int, const std::string& version, const std::string&) override {
        events.push_back("ready " + version);
    }
    void OnTlsFailed(int slot, const std::string& reason) override {
        events.push_back("failed " + reason);
        if (onTlsFailed) onTlsFailed(slot);
    }

    bool take = true;
    int next = 1;
    int last = 0;
    std::string received;
    std::vector<size_t> reads;
    bool ended = false;
    size_t receivedAtEnd = 0;
    int drained = 0;
    std::function<void(int, const std::string&)> onRead;
    std::function<void(int)> onEnd;
    std::function<void(int)> onTlsFailed;
    std::function<void(int)> onConnect;
    std::vector<std::string> events;  // reads and TLS outcomes in order

  private:
    TcpSocketPort& port_;
};

// Runs the event loop until done() or a generous limit; the limit only keeps a fault from hanging.
bool SpinUntil(const std::function<bool()>& done, int passes = 3000) {
    for (int i = 0; i < passes && !done(); ++i)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    return done();
}

// Runs the event loop until done() or the deadline, also while nothing but a timer is due.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done() && std::chrono::steady_clock::now() < end) {
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

// Runs the event loop a while with nothing expected to happen.
void SpinIdle() {
    for (int i = 0; i < 30; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// A client socket, non-blocking so that the test's reads never stall the event loop.
class Client {
  public:
    explicit Client(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(kLoopback);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~Client() { ::close(fd_); }
    bool Connected() const { return connected_; }
    void Send(const std::string& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n > 0) at += static_cast<size_t>(n);
            if (n < 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
    }
    void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    // Takes what has arrived; true once the server's end (or a reset) was seen.
    bool Take() {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                got.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) return ended = true;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            reset = true;
            return ended = true;
        }
    }
    // The event loop runs until the server ended the connection.
    bool ReadToEnd() {
        return SpinUntil([this] { return Take(); });
    }

    std::string got;
    bool ended = false;
    bool reset = false;

  private:
    int fd_ = -1;
    bool connected_ = false;
};

class TcpSocketPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port.Attach(&engine);
        ASSERT_TRUE(port.Listen());
    }
    void TearDown() override {
        port.FinishAll(0);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    int Port() const { return port.ListenPort(); }
    // A client accepted into a slot; the slot's number.
    int Accepted(Client& client) {
        EXPECT_TRUE(client.Connected());
        const int before = engine.last;
        EXPECT_TRUE(SpinUntil([&] { return engine.last != before; }));
        return engine.last;
    }

    TcpSocketPort port{kLoopback, 0};
    Recorder engine{port};
};

TEST_F(TcpSocketPortTest, AHalfCloseEndsTheInputButTheRepliesStillReachThePeer) {
    engine.onRead = [this](int slot, const std::string&) { port.Send(slot, "250 Accepted\r\n"); };
    engine.onEnd = [this](int slot) {
        port.Send(slot, "421 Unexpected disconnect\r\n");
        port.Close(slot);
    };
    Client client(Port());
    const int slot = Accepted(client);
    EXPECT_EQ(port.PeerAddress(slot), "127.0.0.1");
    client.Send("message\r\n.\r\n");
    client.ShutdownWrite();
    ASSERT_TRUE(client.ReadToEnd());
    EXPECT_FALSE(client.reset);
    EXPECT_EQ(client.got, "250 Accepted\r\n421 Unexpected disconnect\r\n");
    EXPECT_EQ(engine.received, "message\r\n.\r\n");
    EXPECT_EQ(engine.receivedAtEnd, engine.received.size());
    EXPECT_FALSE(port.InUse(slot));
}

TEST_F(TcpSocketPortTest, APausedConnectionIsNotReadSoItsEndComesAfterTheResume) {
    engine.onRead = [this](int slot, const std::string&) { port.PauseReading(slot); };
    engine.onEnd = [this](int slot) { port.Close(slot); };
    Client client(Port());
    const int slot = Accepted(client);
    client.Send("DATA line\r\n.\r\n");
    ASSERT_TRUE(SpinUntil([&] { return !engine.received.empty(); }));
    client.Send("QUIT\r\n");
    client.ShutdownWrite();
    SpinIdle();
    EXPECT_EQ(engine.received, "DATA line\r\n.\r\n");
    EXPECT_FALSE(engine.ended);

    engine.onRead = nullptr;
    port.Send(slot, "250 Accepted\r\n");
    port.ResumeReading(slot);
    ASSERT_TRUE(SpinUntil([&] { return engine.ended; }));
    EXPECT_EQ(engine.received, "DATA line\r\n.\r\nQUIT\r\n");
    ASSERT_TRUE(client.ReadToEnd());
    EXPECT_EQ(client.got, "250 Accepted\r\n");
}

TEST_F(TcpSocketPortTest, EachReadEventCarriesAtMostOneChunk) {
    Client client(Port());
    Accepted(client);
    const std::string input(50000, 'x');
    client.Send(input);
    ASSERT_TRUE(SpinUntil([&] { return engine.received.size() == input.size(); }));
    for (size_t n : engine.reads) EXPECT_LE(n, kReadChunk);
    EXPECT_GE(engine.reads.size(), input.size() / kReadChunk + 1);
}

TEST_F(TcpSocketPortTest, AClosedConnectionWritesAllItsOutputToAClientThatReadsLate) {
    const std::string big(2 * 1024 * 1024, 'r');
    engine.onRead = [&](int slot, const std::string&) {
        port.Send(slot, big);
        port.Close(slot);
    };
    Client client(Port());
    const int slot = Accepted(client);
    client.Send("QUIT\r\n");
    ASSERT_TRUE(SpinUntil([&] { return !port.InUse(slot); }));
    SpinIdle();
    ASSERT_TRUE(client.ReadToEnd());
    EXPECT_FALSE(client.reset);
    EXPECT_EQ(client.got.size(), big.size());
}

TEST_F(TcpSocketPortTest, AHeldConnectionGoesOnOnceItsClientTookTheOutput) {
    // More than the kernel's buffers take, so that some stays queued here.
    const std::string big(32 * 1024 * 1024, 'h');
    engine.onRead = [&](int slot, const std::string&) {
        engine.onRead = nullptr;
        port.Send(slot, big);
        port.HoldReading(slot, 0);
    };
    Client client(Port());
    const int slot = Accepted(client);
    client.Send("HELP\r\n");
    ASSERT_TRUE(SpinUntil([&] { return !engine.received.empty(); }));
    EXPECT_GT(port.Unsent(slot), 0u);
    client.Send("NOOP\r\n");
    SpinIdle();
    EXPECT_EQ(engine.received, "HELP\r\n");
    EXPECT_EQ(engine.drained, 0);
    ASSERT_TRUE(SpinUntil([&] {
        client.Take();
        return engine.drained == 1 && engine.received == "HELP\r\nNOOP\r\n";
    }));
    EXPECT_EQ(client.got.size(), big.size());
}

TEST_F(TcpSocketPortTest, TheEndOfTheRunWritesWhatIsQueuedAndWaitsOnlyBrieflyForANonReader) {
    Client reader(Port());
    const int first = Accepted(reader);
    Client stuck(Port());
    const int second = Accepted(stuck);
    port.Send(first, "250 Accepted\r\n");
    port.Close(first);
    port.Send(second, std::string(16 * 1024 * 1024, 's'));
    const auto start = std::chrono::steady_clock::now();
    port.FinishAll(300);
    // A hang guard, not a measurement: the bound is 0.3 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(port.IsListening());
    ASSERT_TRUE(reader.ReadToEnd());
    EXPECT_EQ(reader.got, "250 Accepted\r\n");
    EXPECT_TRUE(stuck.ReadToEnd());
    EXPECT_LT(stuck.got.size(), 16u * 1024 * 1024);
}

TEST_F(TcpSocketPortTest, AConnectionTheEngineDoesNotTakeIsDropped) {
    engine.take = false;
    Client client(Port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.ReadToEnd());
    EXPECT_EQ(client.got, "");
    EXPECT_EQ(engine.last, 0);
}

TEST(TcpSocketPortListen, AFailedListenGivesTheSystemsReason) {
    TcpSocketPort first(kLoopback, 0);
    ASSERT_TRUE(first.Listen());
    TcpSocketPort second(kLoopback, static_cast<uint16_t>(first.ListenPort()));
    EXPECT_FALSE(second.Listen());
    EXPECT_FALSE(second.IsListening());
    EXPECT_EQ(second.ListenErrorText(), "Address already in use");
    EXPECT_EQ(first.ListenerAddress(), "127.0.0.1");
}

class TcpSocketPortTlsTest : public TcpSocketPortTest {
  protected:
    void SetUp() override {
        const testing::TestCertificate made =
            testing::MakeCertificate("mx.example.test", 1, -86400, 86400 * 30);
        folder.write("server.crt", made.certificatePem);
        folder.write("server.key", made.keyPem);
        std::string error;
        ASSERT_TRUE(context.Load(&error)) << error;
        port.UseTls(&context, 0, 300);
        TcpSocketPortTest::SetUp();
    }
    // Moves bytes between the socket and the client's TLS until done() or the spin's limit.
    static bool Pump(Client& socket, testing::TestClient& tls, const std::function<bool()>& done) {
        return SpinUntil([&] {
            tls.Handshake();
            const std::string out = tls.Take();
            if (!out.empty()) socket.Send(out);
            socket.Take();
            tls.Put(socket.got);
            socket.got.clear();
            return done();
        });
    }

    TempFolder folder;
    TlsContext context{folder.file("server.crt"), folder.file("server.key")};
};

TEST_F(TcpSocketPortTlsTest, AfterTheSwitchOutputIsEncryptedAndTheEngineHearsOfTlsBeforeItsData) {
    engine.onRead = [this](int slot, const std::string& data) {
        if (data == "STARTTLS\r\n") {
            port.Send(slot, "220 Ready to start TLS\r\n");
            port.StartTls(slot);
        } else {
            port.Send(slot, "250 OK\r\n");
        }
    };
    Client client(Port());
    Accepted(client);
    EXPECT_TRUE(port.TlsAvailable());
    client.Send("STARTTLS\r\n");
    ASSERT_TRUE(SpinUntil([&] {
        client.Take();
        return client.got == "220 Ready to start TLS\r\n";
    }));
    client.got.clear();
    testing::TestClient tls;
    ASSERT_TRUE(Pump(client, tls, [&] { return tls.Handshake(); }));
    // Sent with the client's Finished, so that it arrives in the read that ends the handshake.
    tls.Write("NOOP\r\n");
    std::string reply;
    ASSERT_TRUE(Pump(client, tls, [&] {
        reply += tls.Read();
        return !reply.empty();
    }));
    EXPECT_EQ(reply, "250 OK\r\n");
    EXPECT_EQ(engine.events,
              (std::vector<std::string>{"read STARTTLS\r\n", "ready TLSv1.3", "read NOOP\r\n"}));
}

TEST_F(TcpSocketPortTlsTest, ABrokenOrSilentHandshakeFailsWithItsReason) {
    testing::TestClient old(0, TLS1_1_VERSION);
    old.Handshake();
    struct Case {
        std::string sent;   // what the client sends after the switch
        std::string heard;  // what the engine hears
        bool alert;         // whether the client hears why (a TLS alert record)
    };
    const Case cases[] = {
        {old.Take(), "failed unsupported protocol", true},
        {"RSET\r\n", "failed wrong version number", false},
        {"", "failed handshake timed out", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.heard);
        engine.events.clear();
        engine.onTlsFailed = [this](int slot) { port.Close(slot); };
        Client client(Port());
        const int slot = Accepted(client);
        port.StartTls(slot);
        if (!c.sent.empty()) client.Send(c.sent);
        ASSERT_TRUE(WaitUntil([&] { return !engine.events.empty(); }, std::chrono::seconds(20)));
        EXPECT_EQ(engine.events, std::vector<std::string>{c.heard});
        ASSERT_TRUE(client.ReadToEnd());
        EXPECT_FALSE(client.reset);
        EXPECT_EQ(!client.got.empty() && client.got[0] == '\x15', c.alert);
    }
}

TEST_F(TcpSocketPortTlsTest, TheImplicitPortEncryptsEvenTheGreeting) {
    // A port the system hands out, freed for the listener.
    uint16_t free = 0;
    {
        TcpSocketPort probe(kLoopback, 0);
        ASSERT_TRUE(probe.Listen());
        free = static_cast<uint16_t>(probe.ListenPort());
    }
    TcpSocketPort implicit(kLoopback, 0);
    Recorder server(implicit);
    server.onConnect = [&](int slot) { implicit.Send(slot, "220 mx.example.test\r\n"); };
    implicit.Attach(&server);
    implicit.UseTls(&context, free);
    ASSERT_TRUE(implicit.Listen());
    ASSERT_TRUE(implicit.TlsListening());
    EXPECT_EQ(implicit.TlsListenPort(), free);
    Client client(free);
    ASSERT_TRUE(SpinUntil([&] { return server.last != 0; }));
    testing::TestClient tls;
    std::string greeting;
    ASSERT_TRUE(Pump(client, tls, [&] {
        greeting += tls.Read();
        return !greeting.empty();
    }));
    EXPECT_EQ(greeting, "220 mx.example.test\r\n");
    EXPECT_EQ(server.events, std::vector<std::string>{"ready TLSv1.3"});
    implicit.FinishAll(0);

    // A port taken by another listener: the server goes on without its implicit one.
    TcpSocketPort taken(kLoopback, 0);
    taken.UseTls(&context, static_cast<uint16_t>(Port()));
    ASSERT_TRUE(taken.Listen());
    EXPECT_TRUE(taken.ImplicitTlsWanted());
    EXPECT_FALSE(taken.TlsListening());
    EXPECT_EQ(taken.TlsListenErrorText(), "Address already in use");
}

}  // namespace
}  // namespace velmora
