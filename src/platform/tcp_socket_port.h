// The socket component on descriptors it owns: a listening socket for slot 0, a TcpConnection and
// an idle QTimer per session slot, and the connections the engine closed whose output still goes
// out. A reply queued is a reply written: a peer's end of file is reported only after the input
// before it, a closed connection writes all its output before the descriptor goes, and the end of
// the run writes what every connection still holds, within a bound. With TLS on, a connection
// switches to TLS at STARTTLS, and a second listener's connections speak it from the first byte.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/tcp_connection.h"
#include "session/socket_events.h"
#include "session/socket_port.h"

namespace velmora {

class HandshakePool;
class TlsContext;

// A TLS handshake that has not ended after this long fails.
constexpr int kHandshakeMs = 30000;

// What a client's address is to the PROXY header rule.
enum class ProxyRole {
    None,   // no proxies listed: connections go on as they come
    Proxy,  // a listed proxy: its connections begin with a header naming the client
    Other,  // anyone else while proxies are listed: a header is refused
};

class TcpSocketPort : public QObject, public SocketPort {
    Q_OBJECT
  public:
    // address in host byte order.
    TcpSocketPort(uint32_t address, uint16_t port);
    ~TcpSocketPort() override;
    // Where the socket events go; none are reported before.
    void Attach(SocketEvents* events) { events_ = events; }
    // TLS on, before Listen: context (which outlives the port, and whose reloads new handshakes
    // use) and, unless implicitPort is 0, the port of the listener that speaks TLS at once.
    void UseTls(TlsContext* context, uint16_t implicitPort, int handshakeMs = kHandshakeMs);

    bool Listen() override;
    bool IsListening() const override { return listener_.fd >= 0; }
    std::string ListenerAddress() const override;
    // The port asked for; once listening, the one bound (which port 0 leaves to the system).
    int ListenPort() const override;
    // Why the last Listen failed, in the system's words ("Address already in use").
    std::string ListenErrorText() const;
    // The implicit-TLS listener: whether one was asked for, whether it is open, the port bound
    // (else the one asked for) and why it could not be opened.
    bool ImplicitTlsWanted() const { return tlsListener_.port != 0; }
    bool TlsListening() const { return tlsListener_.fd >= 0; }
    int TlsListenPort() const;
    std::string TlsListenErrorText() const;
    std::string PendingPeerAddress() const override;
    bool AcceptPending(int index, std::string* error) override;
    bool InUse(int index) const override;
    std::string PeerAddress(int index) const override;
    void Send(int index, const std::string& bytes) override;
    void Close(int index) override;
    void SetIdleTimer(int index, int milliseconds) override;
    size_t Unsent(int index) const override;
    void HoldReading(int index, size_t resumeAt) override;
    void PauseReading(int index) override;
    void ResumeReading(int index) override;
    bool TlsAvailable() const override;
    void StartTls(int index) override;

    // The role of a connecting address (host byte order); unset means ProxyRole::None.
    std::function<ProxyRole(uint32_t address)> proxyRole;
    // A connection closed for its PROXY header (or the lack of one), in words for the log.
    std::function<void(const std::string& text)> onProxyRefusal;

    // The end of the run: no more connections, and every connection's output written, waiting at
    // most milliseconds for peers that do not read. Blocks; call it after the unload.
    void FinishAll(int milliseconds);

  private:
    struct Listener {
        uint16_t port = 0;
        bool implicitTls = false;
        int fd = -1;
        int error = 0;
        std::unique_ptr<QSocketNotifier> notifier;
    };
    bool Open(Listener& listener);
    void CloseListener(Listener& listener);
    TcpConnection* At(int index) const;
    bool Attached(const TcpConnection* c, int index) const;
    void OnListenerReadable(Listener& listener);
    // Before the engine hears of a connection: plain connections go on at once; one from a listed
    // proxy once its header has named the client; one from the implicit-TLS listener starts its
    // handshake, so that even the greeting is encrypted.
    void Admit(std::unique_ptr<TcpConnection> connection, bool implicitTls);
    void ReadHeader(TcpConnection* c);
    void RefuseHeader(TcpConnection* c, const std::string& reason);
    void Admitted(std::unique_ptr<TcpConnection> connection, bool implicitTls);
    // False once the first bytes of a connection from anyone but a proxy turned out to be a
    // proxy's header (the connection is then gone); *plain holds what may reach the engine.
    bool SniffedClean(TcpConnection* c, std::string* plain);
    // The connection speaks TLS from now on, within the handshake's time.
    void BeginHandshake(TcpConnection* c);
    void OnHandshakeTimeout(TcpConnection* c);
    // The engine is asked to take the connection into a slot; a connection it does not take goes.
    void Offer(std::unique_ptr<TcpConnection> connection);
    void OnReadable(TcpConnection* c);
    // The handshake's costly step runs on the pool, the connection not read until it is back;
    // the hop to another thread and back costs more than the later steps.
    void HandshakeElsewhere(TcpConnection* c);
    // What a read brought: the TLS outcome, the engine's bytes, the end of the input.
    void AfterRead(TcpConnection* c, TcpConnection::ReadResult result, std::string plain);
    void OnWritable(TcpConnection* c);
    // Reading and writing enabled as the connection's state allows.
    void Refresh(TcpConnection* c);
    void QueueInputEnd(TcpConnection* c);
    // A connection whose output is out: the write side shut, then the peer's end awaited a while,
    // so that input it still sends cannot turn the close into a reset that loses the replies.
    void EndOutput(TcpConnection* c);
    void Destroy(TcpConnection* c);
    // A slot's connection is gone (end of file, reset): the engine hears it once.
    void ReportGone(TcpConnection* c);

    uint32_t address_;
    Listener listener_;
    Listener tlsListener_;
    TlsContext* tls_ = nullptr;
    int handshakeMs_ = kHandshakeMs;
    QTimer acceptPause_;  // out of descriptors: accepting waits a moment instead of spinning

    std::vector<std::unique_ptr<TcpConnection>> slots_;
    std::vector<std::unique_ptr<QTimer>> idleTimers_;
    std::unique_ptr<TcpConnection> offered_;  // the connection AcceptPending hands to a slot
    std::list<std::unique_ptr<TcpConnection>> closing_;
    std::list<std::unique_ptr<TcpConnection>> awaitingHeader_;
    SocketEvents* events_ = nullptr;
    int lastAccepted_ = 0;
    // Declared last: it goes first, finishing the steps that run, while what their results
    // touch is still there.
    std::unique_ptr<HandshakePool> pool_;
};

}  // namespace velmora
