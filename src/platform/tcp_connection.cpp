// The notifiers and the timer are deleted later, so a connection may be destroyed from inside one
// of their own notifications; the descriptor is closed at once.
#include "platform/tcp_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/tls_transport.h"

namespace velmora {

namespace {
// What a closing connection reads and drops per notification.
constexpr size_t kDiscardChunk = 16384;
}  // namespace

TcpConnection::TcpConnection(int fd, std::string peer)
    : fd_(fd), peer_(std::move(peer)), transport_(std::make_shared<PlainTransport>()) {}

TcpConnection::~TcpConnection() {
    for (std::unique_ptr<QTimer>* timer : {&closeTimer, &handshakeTimer}) {
        if (!*timer) continue;
        (*timer)->stop();
        (*timer)->disconnect();
        timer->release()->deleteLater();
    }
    for (QSocketNotifier* notifier : {reader_, writer_}) {
        if (notifier == nullptr) continue;
        notifier->setEnabled(false);
        notifier->disconnect();
        notifier->deleteLater();
    }
    if (fd_ >= 0) ::close(fd_);
}

void TcpConnection::Watch(std::function<void()> onRead, std::function<void()> onWrite) {
    reader_ = new QSocketNotifier(fd_, QSocketNotifier::Read);
    writer_ = new QSocketNotifier(fd_, QSocketNotifier::Write);
    reader_->setEnabled(false);
    writer_->setEnabled(false);
    QObject::connect(reader_, &QSocketNotifier::activated, reader_, std::move(onRead));
    QObject::connect(writer_, &QSocketNotifier::activated, writer_, std::move(onWrite));
}

void TcpConnection::EnableRead(bool on) {
    if (reader_ != nullptr && reader_->isEnabled() != on) reader_->setEnabled(on);
}

void TcpConnection::EnableWrite(bool on) {
    if (writer_ != nullptr && writer_->isEnabled() != on) writer_->setEnabled(on);
}

TcpConnection::ReadResult TcpConnection::ReadWire(size_t most, std::string* wire) {
    wire->resize(most);
    ssize_t n;
    do {
        n = ::recv(fd_, wire->data(), most, 0);
    } while (n < 0 && errno == EINTR);
    wire->resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (n == 0) return ReadResult::End;
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReadResult::Nothing : ReadResult::Failed;
    return ReadResult::Data;
}

void TcpConnection::StepDone(const std::string& reply) {
    stepping = false;
    // A connection closed meanwhile says nothing more inside its unfinished TLS.
    if (closing) return;
    out_ += reply;
    if (!heldPlain_.empty()) Queue(std::exchange(heldPlain_, std::string()));
}

TcpConnection::ReadResult TcpConnection::ReadOnce(size_t most, std::string* plain) {
    std::string wire;
    const ReadResult result = ReadWire(most, &wire);
    if (result != ReadResult::Data) return result;
    std::string reply;
    const bool usable = transport_->FromWire(wire, plain, &reply);
    // Even a refusal may carry its reason to the peer (a TLS alert).
    out_ += reply;
    return usable ? ReadResult::Data : ReadResult::Failed;
}

TcpConnection::ReadResult TcpConnection::Discard() {
    char scratch[kDiscardChunk];
    ssize_t n;
    do {
        n = ::recv(fd_, scratch, sizeof scratch, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return ReadResult::End;
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReadResult::Nothing : ReadResult::Failed;
    return ReadResult::Data;
}

TcpConnection::ReadResult TcpConnection::Peek(size_t most, std::string* bytes) {
    bytes->assign(most, '\0');
    ssize_t n;
    do {
        n = ::recv(fd_, bytes->data(), most, MSG_PEEK);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return ReadResult::End;
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReadResult::Nothing : ReadResult::Failed;
    bytes->resize(static_cast<size_t>(n));
    return ReadResult::Data;
}

bool TcpConnection::Skip(size_t count) {
    std::string scratch(count, '\0');
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::recv(fd_, scratch.data() + done, count - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void TcpConnection::StartTls(SSL_CTX* ctx) {
    tls_ = std::make_shared<TlsTransport>(ctx);
    transport_ = tls_;
}

void TcpConnection::Queue(std::string_view plain) {
    if (stepping) {
        heldPlain_.append(plain);
        return;
    }
    // A transport that cannot encode leaves nothing that could be sent: the connection is done.
    if (!transport_->ToWire(plain, &out_)) broken = true;
}

TcpConnection::WriteResult TcpConnection::Flush() {
    while (written_ < out_.size()) {
        const ssize_t n = ::send(fd_, out_.data() + written_, out_.size() - written_, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0) return WriteResult::Failed;
        written_ += static_cast<size_t>(n);
    }
    if (written_ < out_.size()) {
        // Keep the buffer from growing without end under a slow reader.
        if (written_ > 65536 && written_ * 2 > out_.size()) {
            out_.erase(0, written_);
            written_ = 0;
        }
        return WriteResult::Blocked;
    }
    out_.clear();
    written_ = 0;
    return WriteResult::Done;
}

void TcpConnection::QueueClosing() {
    // Mid-handshake there is no TLS to close yet, and nothing held can go out.
    heldPlain_.clear();
    if (!stepping) transport_->Closing(&out_);
}

void TcpConnection::ShutdownWrite() {
    ::shutdown(fd_, SHUT_WR);
}

}  // namespace velmora
