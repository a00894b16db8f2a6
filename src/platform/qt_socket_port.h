// The socket component on Qt: a QTcpServer for slot 0, a QTcpSocket and an idle QTimer per
// session slot. Qt's read buffer is bounded, so a slot that is not read pushes back on its client.
#pragma once

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <memory>
#include <vector>

#include "session/socket_events.h"
#include "session/socket_port.h"

namespace velmora {

class QtSocketPort : public QObject, public SocketPort {
    Q_OBJECT
  public:
    QtSocketPort(const QHostAddress& address, quint16 port);
    ~QtSocketPort() override;
    // Where the five socket events go; none are reported before.
    void Attach(SocketEvents* events) { server_ = events; }

    bool Listen() override;
    bool IsListening() const override;
    std::string ListenerAddress() const override;
    int ListenPort() const override { return port_; }
    // Why the last Listen failed, in the system's words ("Address already in use").
    std::string ListenErrorText() const;
    bool AcceptPending(int index, std::string* error) override;
    bool InUse(int index) const override;
    std::string PeerAddress(int index) const override;
    void Send(int index, const std::string& bytes) override;
    void Close(int index) override;
    void SetIdleTimer(int index, int milliseconds) override;
    size_t Unsent(int index) const override;
    void HoldReading(int index, size_t resumeAt) override;

  private:
    struct Slot {
        QTcpSocket* socket = nullptr;
        std::unique_ptr<QTimer> timer;
        bool held = false;
        size_t resumeAt = 0;
        bool passQueued = false;  // a read pass for input Qt holds is already on its way
    };
    Slot& SlotAt(int index);
    void OnNewConnection();
    // One read of at most kReadChunk bytes for the engine; more input already buffered gets a
    // later pass, so every socket has its turn.
    void ReadOnce(int index, QTcpSocket* socket);
    void QueuePass(int index, QTcpSocket* socket);
    bool Current(int index, QTcpSocket* socket) const;
    // Everything Qt holds, for a peer that has gone.
    void Drain(int index, QTcpSocket* socket);
    void OnBytesWritten(int index, QTcpSocket* socket);
    void OnRemoteClosed(int index, QTcpSocket* socket);

    QHostAddress address_;
    quint16 port_;
    QTcpServer listener_;
    std::vector<Slot> slots_;
    SocketEvents* server_ = nullptr;
    int lastAccepted_ = 0;
};

}  // namespace velmora
