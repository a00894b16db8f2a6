// The socket component on Qt: a QTcpServer for slot 0, a QTcpSocket and an idle QTimer per
// session slot.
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

  private:
    struct Slot {
        QTcpSocket* socket = nullptr;
        std::unique_ptr<QTimer> timer;
    };
    Slot& SlotAt(int index);
    void OnNewConnection();
    void Drain(int index, QTcpSocket* socket);
    void OnRemoteClosed(int index, QTcpSocket* socket);

    QHostAddress address_;
    quint16 port_;
    QTcpServer listener_;
    std::vector<Slot> slots_;
    SocketEvents* server_ = nullptr;
    int lastAccepted_ = 0;
};

}  // namespace velmora
