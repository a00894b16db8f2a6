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
// What Qt reads ahead of the engine per socket; beyond it the kernel's window holds the client.
constexpr qint64 kReadAhead = 65536;
}  // namespace

// Only stores where to listen; nothing is bound until Listen is called.
QtSocketPort::QtSocketPort(const QHostAddress& address, quint16 port)
    : address_(address), port_(port) {
    // Up to 64 accepted connections wait in Qt for the engine. Past that, Qt stops accepting and
    // later clients wait in the kernel's backlog.
    listener_.setMaxPendingConnections(64);
    connect(&listener_, &QTcpServer::newConnection, this, &QtSocketPort::OnNewConnection);
}

// Each socket is disconnected from this object first, so the disconnected signal from abort does
// not reach OnRemoteClosed and the engine during teardown.
QtSocketPort::~QtSocketPort() {
    for (Slot& slot : slots_) {
        if (slot.socket != nullptr) {
            slot.socket->disconnect(this);
            slot.socket->abort();
            delete slot.socket;
        }
    }
}

// Grows the vector so the index is valid: index 5 with 3 slots resizes to 6. The timer is made
// once per slot and kept for every later session there. Its timeout carries only the index, so it
// reports to whichever session holds the slot.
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

// A second call while already listening returns true without rebinding.
bool QtSocketPort::Listen() {
    if (listener_.isListening()) return true;
    return listener_.listen(address_, port_);
}

std::string QtSocketPort::ListenErrorText() const {
    // Qt words these its own way; the operator searches for the system's text.
    switch (listener_.serverError()) {
        // These three are mapped to the strerror texts, so they read the same as the reasons
        // ProbeListen gives.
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

// The engine's OnAcceptRequest is expected to call AcceptPending, which records the chosen slot in
// lastAccepted_. An index still 0 afterwards means the engine did not take the connection. The
// loop also stops once no engine is attached.
void QtSocketPort::OnNewConnection() {
    while (listener_.hasPendingConnections() && server_ != nullptr) {
        // Reset before each request, so an index from the previous accept cannot pass for a new
        // one.
        lastAccepted_ = 0;
        server_->OnAcceptRequest();
        const int index = lastAccepted_;
        if (index == 0) {
            // The engine could not take it; drop it rather than spin.
            if (QTcpSocket* stray = listener_.nextPendingConnection())
                stray->abort(), stray->deleteLater();
            continue;
        }
        // The pointer is read before OnConnected, because the engine may close the slot inside it.
        // Current then tells whether this socket still holds it.
        QTcpSocket* socket = slots_[static_cast<size_t>(index)].socket;
        server_->OnConnected(index);
        // Bytes that arrived before the readyRead connection existed would not be signalled again,
        // so they are read here.
        if (Current(index, socket) && socket->bytesAvailable() > 0) ReadOnce(index, socket);
    }
}

// The flags are reset because the slot may keep a held or queued state from an earlier session.
bool QtSocketPort::AcceptPending(int index, std::string* error) {
    QTcpSocket* socket = listener_.nextPendingConnection();
    if (socket == nullptr) {
        *error = "no pending connection";
        return false;
    }
    Slot& slot = SlotAt(index);
    slot.socket = socket;
    slot.held = false;
    slot.passQueued = false;
    // Bounding Qt's buffer leaves unread input in the kernel, whose window then slows the client.
    socket->setReadBufferSize(kReadAhead);
    // The handlers capture the socket pointer, so a signal from a socket no longer in its slot
    // fails the Current check.
    connect(socket, &QTcpSocket::readyRead, this,
            [this, index, socket] { ReadOnce(index, socket); });
    connect(socket, &QTcpSocket::bytesWritten, this,
            [this, index, socket] { OnBytesWritten(index, socket); });
    connect(socket, &QTcpSocket::disconnected, this,
            [this, index, socket] { OnRemoteClosed(index, socket); });
    lastAccepted_ = index;
    return true;
}

// True only while an engine is attached and this very socket occupies the slot.
bool QtSocketPort::Current(int index, QTcpSocket* socket) const {
    return server_ != nullptr && InUse(index) &&
           slots_[static_cast<size_t>(index)].socket == socket;
}

// A held slot is skipped; its input waits until OnBytesWritten releases it.
void QtSocketPort::ReadOnce(int index, QTcpSocket* socket) {
    if (!Current(index, socket) || slots_[static_cast<size_t>(index)].held) return;
    const QByteArray chunk = socket->read(static_cast<qint64>(kReadChunk));
    if (!chunk.isEmpty())
        server_->OnReadable(index,
                            std::string(chunk.constData(), static_cast<size_t>(chunk.size())));
    // Qt signals readyRead again only for new input, not for what it already holds.
    if (Current(index, socket) && socket->bytesAvailable() > 0) QueuePass(index, socket);
}

// passQueued keeps at most one pass per slot in the event queue. The queued call runs after events
// already waiting, so other sockets are read in between.
void QtSocketPort::QueuePass(int index, QTcpSocket* socket) {
    Slot& slot = slots_[static_cast<size_t>(index)];
    if (slot.passQueued || slot.held) return;
    slot.passQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this, index, socket] {
            if (!Current(index, socket)) return;
            // When the socket is no longer current, the flag stays set; AcceptPending clears it
            // for the next socket.
            slots_[static_cast<size_t>(index)].passQueued = false;
            ReadOnce(index, socket);
        },
        Qt::QueuedConnection);
}

// Reading resumes once unsent bytes fall to resumeAt. With resumeAt 16384, 20000 unsent keeps the
// hold; 16000 releases it and tells the engine through OnDrained.
void QtSocketPort::OnBytesWritten(int index, QTcpSocket* socket) {
    if (!Current(index, socket)) return;
    Slot& slot = slots_[static_cast<size_t>(index)];
    if (!slot.held || static_cast<size_t>(socket->bytesToWrite()) > slot.resumeAt) return;
    slot.held = false;
    server_->OnDrained(index);
    // Current is checked again because the engine may close the slot inside OnDrained.
    if (Current(index, socket) && socket->bytesAvailable() > 0) QueuePass(index, socket);
}

size_t QtSocketPort::Unsent(int index) const {
    if (!InUse(index)) return 0;
    return static_cast<size_t>(slots_[static_cast<size_t>(index)].socket->bytesToWrite());
}

// Index 0 is the listener and is never held.
void QtSocketPort::HoldReading(int index, size_t resumeAt) {
    if (index <= 0 || !InUse(index)) return;
    Slot& slot = slots_[static_cast<size_t>(index)];
    slot.held = true;
    slot.resumeAt = resumeAt;
}

// Reads regardless of held, since a peer that has gone needs no push-back. The loop stops if the
// engine closes the slot inside OnReadable.
void QtSocketPort::Drain(int index, QTcpSocket* socket) {
    while (Current(index, socket) && socket->bytesAvailable() > 0) {
        const QByteArray chunk = socket->read(static_cast<qint64>(kReadChunk));
        if (chunk.isEmpty()) break;
        server_->OnReadable(index,
                            std::string(chunk.constData(), static_cast<size_t>(chunk.size())));
    }
}

// Drain may lead the engine to close or refill the slot. OnDisconnected goes out only if this
// socket is still there.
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

// An address Qt can give as IPv4 is written dotted; any other uses Qt's text form.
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

// The slot is emptied at once, so InUse turns false and the index can be reused while the old
// socket still sends its last reply.
void QtSocketPort::Close(int index) {
    if (index == 0 || !InUse(index)) return;
    Slot& slot = slots_[static_cast<size_t>(index)];
    QTcpSocket* socket = slot.socket;
    slot.socket = nullptr;
    if (slot.timer) slot.timer->stop();
    // Cut off from this object, the old socket's later signals cannot reach the engine for a slot
    // now serving someone else.
    socket->disconnect(this);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->disconnectFromHost();
    // Already unconnected means no disconnected signal will come, so it is deleted here. Otherwise
    // the single shot has the socket as context and is dropped if the socket is deleted first.
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        socket->deleteLater();
    } else {
        QTimer::singleShot(kLingerMs, socket, [socket] { socket->abort(); });
    }
}

// Zero or less stops the slot's timer; a positive value restarts it from now. Index 0 and below
// are ignored.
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
