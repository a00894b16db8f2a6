// The socket component on descriptors it owns: a listening socket for slot 0, a TcpConnection and
// an idle QTimer per session slot, and the connections the engine closed whose output still goes
// out. A reply queued is a reply written: a peer's end of file is reported only after the input
// before it, a closed connection writes all its output before the descriptor goes, and the end of
// the run writes what every connection still holds, within a bound.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/tcp_connection.h"
#include "session/socket_events.h"
#include "session/socket_port.h"

namespace velmora {

class TcpSocketPort : public QObject, public SocketPort {
    Q_OBJECT
  public:
    // address in host byte order.
    TcpSocketPort(uint32_t address, uint16_t port);
    ~TcpSocketPort() override;
    // Where the socket events go; none are reported before.
    void Attach(SocketEvents* events) { events_ = events; }

    bool Listen() override;
    bool IsListening() const override { return listenFd_ >= 0; }
    std::string ListenerAddress() const override;
    // The port asked for; once listening, the one bound (which port 0 leaves to the system).
    int ListenPort() const override;
    // Why the last Listen failed, in the system's words ("Address already in use").
    std::string ListenErrorText() const;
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

    // The end of the run: no more connections, and every connection's output written, waiting at
    // most milliseconds for peers that do not read. Blocks; call it after the unload.
    void FinishAll(int milliseconds);

  private:
    TcpConnection* At(int index) const;
    bool Attached(const TcpConnection* c, int index) const;
    void OnListenerReadable();
    // Before the engine hears of a connection: plain connections go on at once; a header that
    // names the client (the PROXY protocol) would be read here first.
    void Admit(std::unique_ptr<TcpConnection> connection);
    // The engine is asked to take the connection into a slot; a connection it does not take goes.
    void Offer(std::unique_ptr<TcpConnection> connection);
    void OnReadable(TcpConnection* c);
    void OnWritable(TcpConnection* c);
    // Reading and writing enabled as the connection's state allows.
    void Refresh(TcpConnection* c);
    // A connection whose output is out: the write side shut, then the peer's end awaited a while,
    // so that input it still sends cannot turn the close into a reset that loses the replies.
    void EndOutput(TcpConnection* c);
    void Destroy(TcpConnection* c);
    // A slot's connection is gone (end of file, reset): the engine hears it once.
    void ReportGone(TcpConnection* c);

    uint32_t address_;
    uint16_t port_;
    int listenFd_ = -1;
    int listenError_ = 0;
    std::unique_ptr<QSocketNotifier> listenNotifier_;
    QTimer acceptPause_;  // out of descriptors: accepting waits a moment instead of spinning

    std::vector<std::unique_ptr<TcpConnection>> slots_;
    std::vector<std::unique_ptr<QTimer>> idleTimers_;
    std::unique_ptr<TcpConnection> offered_;  // the connection AcceptPending hands to a slot
    std::list<std::unique_ptr<TcpConnection>> closing_;
    SocketEvents* events_ = nullptr;
    int lastAccepted_ = 0;
};

}  // namespace velmora
