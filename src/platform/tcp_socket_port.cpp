// Each connection reports to the engine only while it holds a slot. A connection is not read
// while the engine waits for an answer for it or holds it for its output, so the kernel's buffers
// hold the client back and its end of file is seen only after the replies to what came before.
#include "platform/tcp_socket_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/ipv4.h"
#include "platform/handshake_pool.h"
#include "platform/tls_context.h"
#include "platform/tls_transport.h"
#include "session/command_interpreter.h"
#include "session/proxy_header.h"

namespace velmora {

namespace {
// A closed connection whose peer never takes the last reply is dropped after this long.
constexpr int kLingerMs = 30000;
// Once the output is out and the write side shut, the peer's own end is awaited this long.
constexpr int kPeerEndMs = 2000;
// Out of descriptors: accepting pauses this long rather than spin on the listener.
constexpr int kAcceptPauseMs = 100;
constexpr int kAcceptBatch = 64;
constexpr int kBacklog = 128;
// What a closing connection at the end of the run reads and drops at most, in discards.
constexpr int kFinalDiscards = 64;
// A listed proxy sends its header at once; a connection still without one after this goes.
constexpr int kProxyHeaderMs = 5000;
// What one look at a proxy's connection reads of its header at most.
constexpr size_t kHeaderPeek = 4096;

// The notifiers and timers of a connection may be the ones whose signal is being handled.
void DropTimer(std::unique_ptr<QTimer>& timer) {
    if (!timer) return;
    timer->stop();
    timer->disconnect();
    timer.release()->deleteLater();
}
}  // namespace

TcpSocketPort::TcpSocketPort(uint32_t address, uint16_t port) : address_(address) {
    listener_.port = port;
    tlsListener_.implicitTls = true;
    acceptPause_.setSingleShot(true);
    connect(&acceptPause_, &QTimer::timeout, this, [this] {
        for (Listener* listener : {&listener_, &tlsListener_})
            if (listener->notifier) listener->notifier->setEnabled(true);
    });
}

TcpSocketPort::~TcpSocketPort() {
    CloseListener(listener_);
    CloseListener(tlsListener_);
}

void TcpSocketPort::UseTls(TlsContext* context, uint16_t implicitPort, int handshakeMs) {
    tls_ = context;
    tlsListener_.port = implicitPort;
    handshakeMs_ = handshakeMs;
    // A few threads: a full handshake is a fraction of a millisecond to a few milliseconds of
    // CPU, which the event thread would otherwise take from every other session.
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    if (!pool_) pool_ = std::make_unique<HandshakePool>(std::clamp(cores / 2, 2, 4));
}

bool TcpSocketPort::TlsAvailable() const {
    return tls_ != nullptr && tls_->Get() != nullptr;
}

bool TcpSocketPort::Listen() {
    // The implicit-TLS listener is an addition: the server runs without it rather than not at all.
    if (ImplicitTlsWanted() && TlsAvailable() && tlsListener_.fd < 0) Open(tlsListener_);
    return Open(listener_);
}

void TcpSocketPort::CloseListener(Listener& listener) {
    listener.notifier.reset();
    if (listener.fd >= 0) ::close(listener.fd);
    listener.fd = -1;
}

bool TcpSocketPort::Open(Listener& listener) {
    if (listener.fd >= 0) return true;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        listener.error = errno;
        return false;
    }
    // As Qt set it for a listener: a port with connections in TIME_WAIT can be bound again.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(listener.port);
    sa.sin_addr.s_addr = htonl(address_);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd, kBacklog) != 0) {
        listener.error = errno;
        ::close(fd);
        return false;
    }
    listener.fd = fd;
    listener.notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(listener.notifier.get(), &QSocketNotifier::activated, this,
            [this, &listener] { OnListenerReadable(listener); });
    return true;
}

std::string TcpSocketPort::ListenErrorText() const {
    return std::strerror(listener_.error);
}

std::string TcpSocketPort::TlsListenErrorText() const {
    return std::strerror(tlsListener_.error);
}

namespace {
// The port a listener is bound to, else the one asked for.
int BoundPort(int fd, uint16_t asked) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) return asked;
    return ntohs(sa.sin_port);
}
}  // namespace

int TcpSocketPort::ListenPort() const {
    return BoundPort(listener_.fd, listener_.port);
}

int TcpSocketPort::TlsListenPort() const {
    return BoundPort(tlsListener_.fd, tlsListener_.port);
}

std::string TcpSocketPort::ListenerAddress() const {
    if (listener_.fd < 0) return {};
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    if (::getsockname(listener_.fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) return {};
    return DottedQuad(ntohl(sa.sin_addr.s_addr));
}

void TcpSocketPort::OnListenerReadable(Listener& listener) {
    for (int i = 0; i < kAcceptBatch && listener.fd >= 0; ++i) {
        sockaddr_in sa{};
        socklen_t length = sizeof sa;
        const int fd = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&sa), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                listener.notifier->setEnabled(false);
                acceptPause_.start(kAcceptPauseMs);
            }
            return;
        }
        // Replies are written once per pass of the event loop already; a reply that follows
        // others still unacknowledged (the 354 after pipelined 250s) must not wait for the
        // client's delayed acknowledgement.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const std::string peer =
            sa.sin_family == AF_INET ? DottedQuad(ntohl(sa.sin_addr.s_addr)) : std::string();
        Admit(std::make_unique<TcpConnection>(fd, peer), listener.implicitTls);
    }
}

void TcpSocketPort::Admit(std::unique_ptr<TcpConnection> connection, bool implicitTls) {
    // The context may have gone unusable since the listener opened: no clear text on this port.
    if (implicitTls && !TlsAvailable()) return;
    const ProxyRole role = proxyRole ? proxyRole(InetAddr(connection->Peer())) : ProxyRole::None;
    if (role != ProxyRole::Proxy) {
        connection->sniffing = role == ProxyRole::Other;
        Admitted(std::move(connection), implicitTls);
        return;
    }
    // A balancer's header comes before the handshake on the implicit-TLS port too.
    TcpConnection* c = connection.get();
    c->awaitingHeader = true;
    c->tlsFromStart = implicitTls;
    c->Watch([this, c] { OnReadable(c); }, [this, c] { OnWritable(c); });
    c->closeTimer = std::make_unique<QTimer>();
    c->closeTimer->setSingleShot(true);
    connect(c->closeTimer.get(), &QTimer::timeout, this,
            [this, c] { RefuseHeader(c, "no PROXY header within 5 s"); });
    c->closeTimer->start(kProxyHeaderMs);
    awaitingHeader_.push_back(std::move(connection));
    c->EnableRead(true);
}

void TcpSocketPort::ReadHeader(TcpConnection* c) {
    // Only the header's own bytes are taken off the socket, so what the client sends behind it
    // stays there for the session.
    std::string bytes;
    switch (c->Peek(kHeaderPeek, &bytes)) {
        case TcpConnection::ReadResult::Nothing:
            return;
        case TcpConnection::ReadResult::End:
        case TcpConnection::ReadResult::Failed:
            RefuseHeader(c, "connection ended before its PROXY header");
            return;
        case TcpConnection::ReadResult::Data:
            break;
    }
    const std::string seen = c->header + bytes;
    const ProxyHeader h = ReadProxyHeader(seen);
    if (h.state == ProxyHeaderState::Invalid) {
        RefuseHeader(c, h.problem);
        return;
    }
    const bool complete = h.state == ProxyHeaderState::Complete;
    if (!c->Skip(complete ? h.length - c->header.size() : bytes.size())) {
        RefuseHeader(c, "connection ended within its PROXY header");
        return;
    }
    if (!complete) {
        c->header = seen;
        return;
    }
    std::unique_ptr<TcpConnection> owned;
    for (auto it = awaitingHeader_.begin(); it != awaitingHeader_.end(); ++it) {
        if (it->get() != c) continue;
        owned = std::move(*it);
        awaitingHeader_.erase(it);
        break;
    }
    DropTimer(c->closeTimer);
    c->awaitingHeader = false;
    std::string().swap(c->header);
    c->EnableRead(false);
    if (h.namesClient) c->SetPeer(DottedQuad(h.client));
    Admitted(std::move(owned), c->tlsFromStart);
}

void TcpSocketPort::Admitted(std::unique_ptr<TcpConnection> connection, bool implicitTls) {
    if (implicitTls) BeginHandshake(connection.get());
    Offer(std::move(connection));
}

void TcpSocketPort::RefuseHeader(TcpConnection* c, const std::string& reason) {
    if (onProxyRefusal) onProxyRefusal("Connection from proxy " + c->Peer() + " closed: " + reason);
    for (auto it = awaitingHeader_.begin(); it != awaitingHeader_.end(); ++it) {
        if (it->get() == c) {
            awaitingHeader_.erase(it);
            return;
        }
    }
}

bool TcpSocketPort::SniffedClean(TcpConnection* c, std::string* plain) {
    c->sniffed += *plain;
    plain->clear();
    switch (ProxyHeaderStart(c->sniffed)) {
        case ProxyStart::Maybe:
            return true;
        case ProxyStart::No:
            c->sniffing = false;
            plain->swap(c->sniffed);
            return true;
        case ProxyStart::Yes:
            break;
    }
    if (onProxyRefusal)
        onProxyRefusal("Connection from " + c->Peer() +
                       " closed: a PROXY header from an address not in ProxyFrom");
    c->sniffing = false;
    c->broken = true;
    ReportGone(c);
    return false;
}

void TcpSocketPort::BeginHandshake(TcpConnection* c) {
    c->StartTls(tls_->Get());
    c->handshakeTimer = std::make_unique<QTimer>();
    c->handshakeTimer->setSingleShot(true);
    connect(c->handshakeTimer.get(), &QTimer::timeout, this, [this, c] { OnHandshakeTimeout(c); });
    c->handshakeTimer->start(handshakeMs_);
}

void TcpSocketPort::OnHandshakeTimeout(TcpConnection* c) {
    const int index = c->slot;
    if (events_ != nullptr && Attached(c, index) && c->Tls() != nullptr &&
        (c->stepping || c->Tls()->Handshaking()))
        events_->OnTlsFailed(index, "handshake timed out");
}

void TcpSocketPort::StartTls(int index) {
    TcpConnection* c = At(index);
    if (c == nullptr || c->Tls() != nullptr || c->broken) return;
    if (!TlsAvailable()) {
        if (events_ != nullptr) events_->OnTlsFailed(index, "no certificate loaded");
        return;
    }
    BeginHandshake(c);
    Refresh(c);
}

void TcpSocketPort::Offer(std::unique_ptr<TcpConnection> connection) {
    if (events_ == nullptr) return;
    offered_ = std::move(connection);
    lastAccepted_ = 0;
    events_->OnAcceptRequest();
    // The engine could not take it: it goes rather than wait.
    offered_.reset();
    const int index = lastAccepted_;
    if (index <= 0) return;
    TcpConnection* c = At(index);
    events_->OnConnected(index);
    if (Attached(c, index)) Refresh(c);
}

std::string TcpSocketPort::PendingPeerAddress() const {
    return offered_ ? offered_->Peer() : std::string();
}

bool TcpSocketPort::AcceptPending(int index, std::string* error) {
    if (!offered_) {
        *error = "no pending connection";
        return false;
    }
    if (index <= 0) {
        *error = "no slot";
        return false;
    }
    if (InUse(index)) Close(index);
    if (static_cast<size_t>(index) >= slots_.size()) slots_.resize(static_cast<size_t>(index) + 1);
    TcpConnection* c = offered_.get();
    c->slot = index;
    if (!c->Watched()) c->Watch([this, c] { OnReadable(c); }, [this, c] { OnWritable(c); });
    slots_[static_cast<size_t>(index)] = std::move(offered_);
    lastAccepted_ = index;
    Refresh(c);
    return true;
}

TcpConnection* TcpSocketPort::At(int index) const {
    if (index <= 0 || static_cast<size_t>(index) >= slots_.size()) return nullptr;
    return slots_[static_cast<size_t>(index)].get();
}

bool TcpSocketPort::Attached(const TcpConnection* c, int index) const {
    // Compared before it is looked at: the engine may have closed and destroyed it meanwhile.
    return c != nullptr && At(index) == c;
}

bool TcpSocketPort::InUse(int index) const {
    return At(index) != nullptr;
}

std::string TcpSocketPort::PeerAddress(int index) const {
    const TcpConnection* c = At(index);
    return c == nullptr ? std::string() : c->Peer();
}

void TcpSocketPort::OnReadable(TcpConnection* c) {
    if (c->awaitingHeader) {
        ReadHeader(c);
        return;
    }
    if (c->closing) {
        const TcpConnection::ReadResult result = c->Discard();
        if (result == TcpConnection::ReadResult::End || result == TcpConnection::ReadResult::Failed)
            Destroy(c);
        return;
    }
    const int index = c->slot;
    if (!Attached(c, index) || c->paused || c->held || c->peerFinished || c->broken ||
        c->stepping) {
        Refresh(c);
        return;
    }
    if (pool_ && c->Tls() != nullptr && c->Tls()->AwaitingHello()) {
        HandshakeElsewhere(c);
        return;
    }
    std::string plain;
    const TcpConnection::ReadResult result = c->ReadOnce(kReadChunk, &plain);
    AfterRead(c, result, std::move(plain));
}

void TcpSocketPort::HandshakeElsewhere(TcpConnection* c) {
    std::string wire;
    const TcpConnection::ReadResult result = c->ReadWire(kReadChunk, &wire);
    if (result != TcpConnection::ReadResult::Data) {
        AfterRead(c, result, {});
        return;
    }
    c->stepping = true;
    Refresh(c);
    pool_->Run([this, c, alive = c->Anchor(), tls = c->SharedTls(), wire = std::move(wire)] {
        std::string plain;
        std::string reply;
        const bool usable = tls->FromWire(wire, &plain, &reply);
        QMetaObject::invokeMethod(
            this,
            [this, c, alive, usable, plain = std::move(plain), reply = std::move(reply)] {
                if (alive.expired()) return;
                c->StepDone(reply);
                if (c->closing) {
                    Refresh(c);
                    return;
                }
                AfterRead(
                    c, usable ? TcpConnection::ReadResult::Data : TcpConnection::ReadResult::Failed,
                    plain);
            },
            Qt::QueuedConnection);
    });
}

void TcpSocketPort::AfterRead(TcpConnection* c, TcpConnection::ReadResult result,
                              std::string plain) {
    const int index = c->slot;
    if (!Attached(c, index)) return;
    // The engine hears that the session is secured before the first bytes sent inside TLS.
    if (TlsTransport* tls = c->Tls(); tls != nullptr && tls->TakeSecured()) {
        c->handshakeTimer->stop();
        if (events_ != nullptr) events_->OnTlsReady(index, tls->Version(), tls->Cipher());
        if (!Attached(c, index)) return;
    }
    switch (result) {
        case TcpConnection::ReadResult::Data:
            if (c->sniffing && !SniffedClean(c, &plain)) return;
            if (!plain.empty() && events_ != nullptr) events_->OnReadable(index, plain);
            break;
        case TcpConnection::ReadResult::Nothing:
            break;
        case TcpConnection::ReadResult::End:
            // Everything before it was read and handled; the replies still go out.
            c->peerFinished = true;
            ReportGone(c);
            return;
        case TcpConnection::ReadResult::Failed:
            if (c->Tls() != nullptr && c->Tls()->FailedInHandshake()) {
                // The alert still goes out; the engine closes the session.
                c->handshakeTimer->stop();
                Refresh(c);
                if (events_ != nullptr) events_->OnTlsFailed(index, c->Tls()->Error());
                return;
            }
            c->broken = true;
            ReportGone(c);
            return;
    }
    if (Attached(c, index)) Refresh(c);
}

void TcpSocketPort::OnWritable(TcpConnection* c) {
    const TcpConnection::WriteResult result = c->Flush();
    if (result == TcpConnection::WriteResult::Failed) {
        c->broken = true;
        if (c->closing) {
            Destroy(c);
        } else {
            ReportGone(c);
        }
        return;
    }
    if (c->closing) {
        if (result == TcpConnection::WriteResult::Done && !c->shutDown) {
            EndOutput(c);
        } else {
            Refresh(c);
        }
        return;
    }
    const int index = c->slot;
    if (c->held && c->Unsent() <= c->resumeAt) {
        c->held = false;
        if (events_ != nullptr) events_->OnDrained(index);
        if (!Attached(c, index)) return;
    }
    Refresh(c);
}

void TcpSocketPort::ReportGone(TcpConnection* c) {
    const int index = c->slot;
    Refresh(c);
    if (events_ != nullptr && Attached(c, index)) events_->OnDisconnected(index);
}

void TcpSocketPort::Refresh(TcpConnection* c) {
    if (c->broken) {
        c->EnableRead(false);
        c->EnableWrite(false);
        return;
    }
    const bool reading =
        c->closing ? c->shutDown
                   : c->slot > 0 && !c->paused && !c->held && !c->peerFinished && !c->stepping;
    c->EnableRead(reading);
    c->EnableWrite(c->Unsent() > 0);
    if (reading && !c->closing && c->InputEnded() && !c->endQueued) QueueInputEnd(c);
}

void TcpSocketPort::QueueInputEnd(TcpConnection* c) {
    // A close notice ends the input as an end of file would: once the engine reads again, so
    // that everything before it is answered first. Its end of file may never follow.
    c->endQueued = true;
    const int index = c->slot;
    QTimer::singleShot(0, this, [this, c, index] {
        if (!Attached(c, index) || c->peerFinished) return;
        c->endQueued = false;
        if (c->paused || c->held) return;
        c->peerFinished = true;
        ReportGone(c);
    });
}

void TcpSocketPort::Send(int index, const std::string& bytes) {
    TcpConnection* c = At(index);
    if (c == nullptr) return;
    c->Queue(bytes);
    Refresh(c);
}

void TcpSocketPort::Close(int index) {
    TcpConnection* c = At(index);
    if (c == nullptr) return;
    if (static_cast<size_t>(index) < idleTimers_.size() && idleTimers_[static_cast<size_t>(index)])
        idleTimers_[static_cast<size_t>(index)]->stop();
    if (c->handshakeTimer) c->handshakeTimer->stop();
    closing_.push_back(std::move(slots_[static_cast<size_t>(index)]));
    c->slot = 0;
    c->closing = true;
    if (c->broken) {
        Destroy(c);
        return;
    }
    c->QueueClosing();
    c->closeTimer = std::make_unique<QTimer>();
    c->closeTimer->setSingleShot(true);
    connect(c->closeTimer.get(), &QTimer::timeout, this, [this, c] { Destroy(c); });
    c->closeTimer->start(kLingerMs);
    if (c->Unsent() == 0) {
        EndOutput(c);
    } else {
        Refresh(c);
    }
}

void TcpSocketPort::EndOutput(TcpConnection* c) {
    c->ShutdownWrite();
    c->shutDown = true;
    if (c->peerFinished) {
        Destroy(c);
        return;
    }
    c->closeTimer->start(kPeerEndMs);
    Refresh(c);
}

void TcpSocketPort::Destroy(TcpConnection* c) {
    for (auto it = closing_.begin(); it != closing_.end(); ++it) {
        if (it->get() == c) {
            closing_.erase(it);
            return;
        }
    }
}

size_t TcpSocketPort::Unsent(int index) const {
    const TcpConnection* c = At(index);
    return c == nullptr ? 0 : c->Unsent();
}

void TcpSocketPort::HoldReading(int index, size_t resumeAt) {
    TcpConnection* c = At(index);
    if (c == nullptr) return;
    c->held = true;
    c->resumeAt = resumeAt;
    Refresh(c);
}

void TcpSocketPort::PauseReading(int index) {
    TcpConnection* c = At(index);
    if (c == nullptr) return;
    c->paused = true;
    Refresh(c);
}

void TcpSocketPort::ResumeReading(int index) {
    TcpConnection* c = At(index);
    if (c == nullptr) return;
    c->paused = false;
    Refresh(c);
}

void TcpSocketPort::SetIdleTimer(int index, int milliseconds) {
    if (index <= 0) return;
    if (static_cast<size_t>(index) >= idleTimers_.size())
        idleTimers_.resize(static_cast<size_t>(index) + 1);
    std::unique_ptr<QTimer>& timer = idleTimers_[static_cast<size_t>(index)];
    if (!timer) {
        timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        connect(timer.get(), &QTimer::timeout, this, [this, index] {
            if (events_ != nullptr) events_->OnIdleTimeout(index);
        });
    }
    if (milliseconds <= 0) {
        timer->stop();
    } else {
        timer->start(milliseconds);
    }
}

void TcpSocketPort::FinishAll(int milliseconds) {
    awaitingHeader_.clear();
    CloseListener(listener_);
    CloseListener(tlsListener_);
    acceptPause_.stop();
    for (size_t index = 1; index < slots_.size(); ++index) Close(static_cast<int>(index));
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        std::vector<pollfd> waiting;
        std::vector<TcpConnection*> owners;
        for (auto it = closing_.begin(); it != closing_.end();) {
            TcpConnection* c = it->get();
            if (!c->broken && c->Unsent() > 0) {
                waiting.push_back({c->Descriptor(), POLLOUT, 0});
                owners.push_back(c);
                ++it;
                continue;
            }
            if (!c->broken) {
                // All written: what the peer sent meanwhile is dropped so that the close is not
                // a reset, but its end is not awaited.
                if (!c->shutDown) c->ShutdownWrite();
                for (int i = 0; i < kFinalDiscards; ++i)
                    if (c->Discard() != TcpConnection::ReadResult::Data) break;
            }
            it = closing_.erase(it);
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (waiting.empty() || left <= 0) break;
        if (::poll(waiting.data(), waiting.size(), static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        for (size_t i = 0; i < waiting.size(); ++i)
            if (waiting[i].revents != 0 && owners[i]->Flush() == TcpConnection::WriteResult::Failed)
                owners[i]->broken = true;
    }
    closing_.clear();
}

}  // namespace velmora
