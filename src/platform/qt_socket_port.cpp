// Each slot's socket reports to the engine through SocketEvents; a socket replaced in its slot
// while a handler ran is recognised by its address and left alone.
#include "platform/qt_socket_port.h"

#include <cerrno>
#include <cstring>

#include "base/ipv4.h"
#include "session/command_interpreter.h"

namespace velmora {

namespace {
// A closed connection whose peer never takes the last reply is dropped after this long.
constexpr int kLingerMs = 30000;
}  // namespace

QtSocketPort::QtSocketPort(const QHostAddress& address, quint16 port)
    : address_(address), port_(port) {
    listener_.setMaxPendingConnections(64);
    connect(&listener_, &QTcpServer::newConnection, this, &QtSocketPort::OnNewConnection);
}

QtSocketPort::~QtSocketPort() {
    for (Slot& slot : slots_) {
        if (slot.socket != nullptr) {
            slot.socket->disconnect(this);
            slot.socket->abort();
            delete slot.socket;
        }
    }
}

QtSocketPort::Slot& QtSocketPort::SlotAt(int index) {
    if (static_cast<size_t>(index) >= slots_.size()) slots_.resize(static_cast<size_t>(index) + 1);
    Slot& slot = slots_[static_cast<size_t>(index)];
    if (!slot.timer) {
        slot.timer = std::make_unique<QTimer>();
        slot.timer->setSingleShot(true);
        connect(slot.timer.get(), &QTimer::timeout, this, [this, index] {
            if (server_ != nullptr) server_->OnIdleTimeout(index);
        });
    }
    return slot;
}

bool QtSocketPort::Listen() {
    if (listener_.isListening()) return true;
    return listener_.listen(address_, port_);
}

std::string QtSocketPort::ListenErrorText() const {
    // Qt words these its own way; the operator searches for the system's text.
    switch (listener_.serverError()) {
        case QAbstractSocket::AddressInUseError:
            return std::strerror(EADDRINUSE);
        case QAbstractSocket::SocketAccessError:
            return std::strerror(EACCES);
        case QAbstractSocket::SocketAddressNotAvailableError:
            return std::strerror(EADDRNOTAVAIL);
        default:
            return listener_.errorString().toStdString();
    }
}

bool QtSocketPort::IsListening() const {
    return listener_.isListening();
}

std::string QtSocketPort::ListenerAddress() const {
    return listener_.serverAddress().toString().toStdString();
}

void QtSocketPort::OnNewConnection() {
    while (listener_.hasPendingConnections() && server_ != nullptr) {
        lastAccepted_ = 0;
        server_->OnAcceptRequest();
        const int index = lastAccepted_;
        if (index == 0) {
            // The engine could not take it; drop it rather than spin.
            if (QTcpSocket* stray = listener_.nextPendingConnection())
                stray->abort(), stray->deleteLater();
            continue;
        }
        QTcpSocket* socket = slots_[static_cast<size_t>(index)].socket;
        server_->OnConnected(index);
        if (slots_[static_cast<size_t>(index)].socket == socket && socket->bytesAvailable() > 0)
            Drain(index, socket);
    }
}

bool QtSocketPort::AcceptPending(int index, std::string* error) {
    QTcpSocket* socket = listener_.nextPendingConnection();
    if (socket == nullptr) {
        *error = "no pending connection";
        return false;
    }
    Slot& slot = SlotAt(index);
    slot.socket = socket;
    socket->setReadBufferSize(0);
    connect(socket, &QTcpSocket::readyRead, this, [this, index, socket] { Drain(index, socket); });
    connect(socket, &QTcpSocket::disconnected, this,
            [this, index, socket] { OnRemoteClosed(index, socket); });
    lastAccepted_ = index;
    return true;
}

void QtSocketPort::Drain(int index, QTcpSocket* socket) {
    while (server_ != nullptr && InUse(index) &&
           slots_[static_cast<size_t>(index)].socket == socket && socket->bytesAvailable() > 0) {
        const QByteArray chunk = socket->read(static_cast<qint64>(kReadChunk));
        if (chunk.isEmpty()) break;
        server_->OnReadable(index,
                            std::string(chunk.constData(), static_cast<size_t>(chunk.size())));
    }
}

void QtSocketPort::OnRemoteClosed(int index, QTcpSocket* socket) {
    Drain(index, socket);
    if (static_cast<size_t>(index) < slots_.size() &&
        slots_[static_cast<size_t>(index)].socket == socket && server_ != nullptr)
        server_->OnDisconnected(index);
}

bool QtSocketPort::InUse(int index) const {
    return index >= 0 && static_cast<size_t>(index) < slots_.size() &&
           slots_[static_cast<size_t>(index)].socket != nullptr;
}

std::string QtSocketPort::PeerAddress(int index) const {
    if (!InUse(index)) return {};
    const QHostAddress peer = slots_[static_cast<size_t>(index)].socket->peerAddress();
    bool ok = false;
    const quint32 v4 = peer.toIPv4Address(&ok);
    return ok ? DottedQuad(v4) : peer.toString().toStdString();
}

void QtSocketPort::Send(int index, const std::string& bytes) {
    if (!InUse(index)) return;
    slots_[static_cast<size_t>(index)].socket->write(bytes.data(),
                                                     static_cast<qint64>(bytes.size()));
}

void QtSocketPort::Close(int index) {
    if (index == 0 || !InUse(index)) return;
    Slot& slot = slots_[static_cast<size_t>(index)];
    QTcpSocket* socket = slot.socket;
    slot.socket = nullptr;
    if (slot.timer) slot.timer->stop();
    socket->disconnect(this);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->disconnectFromHost();
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        socket->deleteLater();
    } else {
        QTimer::singleShot(kLingerMs, socket, [socket] { socket->abort(); });
    }
}

void QtSocketPort::SetIdleTimer(int index, int milliseconds) {
    if (index <= 0) return;
    Slot& slot = SlotAt(index);
    if (milliseconds <= 0) {
        slot.timer->stop();
    } else {
        slot.timer->start(milliseconds);
    }
}

}  // namespace velmora
