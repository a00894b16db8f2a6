// One accepted TCP connection that owns its descriptor: reads pass through its transport to the
// socket port, what is sent waits in its output until the socket takes it, and a peer that only
// finished sending (end of file) is still written to.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/stream_transport.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace velmora {

class TlsTransport;

class TcpConnection {
  public:
    enum class ReadResult { Data, Nothing, End, Failed };
    enum class WriteResult { Done, Blocked, Failed };

    // Takes the non-blocking descriptor; peer is the client's address as dotted text.
    TcpConnection(int fd, std::string peer);
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    int Descriptor() const { return fd_; }
    // The address the engine sees; a header read before the session may set another.
    const std::string& Peer() const { return peer_; }
    void SetPeer(std::string peer) { peer_ = std::move(peer); }
    // Plain until this: from now on the output is encrypted and the input is the handshake's, on
    // ctx. What was queued before still goes out as it was.
    void StartTls(SSL_CTX* ctx);
    // The connection's TLS, or nullptr while it is plain. While a handshake step runs elsewhere
    // (stepping) only that step uses it.
    TlsTransport* Tls() const { return tls_.get(); }
    std::shared_ptr<TlsTransport> SharedTls() const { return tls_; }
    // Expires with the connection: a step's result checks it before it comes back.
    std::weak_ptr<const char> Anchor() const { return anchor_; }

    // One read of at most `most` bytes; the engine's bytes they carry go to *plain (possibly none).
    ReadResult ReadOnce(size_t most, std::string* plain);
    // One read of at most `most` bytes as they came, for a step that runs elsewhere.
    ReadResult ReadWire(size_t most, std::string* wire);
    // The step that ran elsewhere is done: what it answers goes out, then what was queued
    // meanwhile.
    void StepDone(const std::string& reply);
    // The peer ended its input inside the stream (a close notice) before its end of file.
    bool InputEnded() const { return !stepping && transport_->InputEnded(); }
    // Reads and drops what has arrived, for a connection being closed.
    ReadResult Discard();
    // What has arrived, at most `most` bytes, to *bytes, left to be read again.
    ReadResult Peek(size_t most, std::string* bytes);
    // Reads and drops exactly count bytes that Peek has shown.
    bool Skip(size_t count);
    void Queue(std::string_view plain);
    // Bytes queued that the socket has not taken yet.
    size_t Unsent() const { return out_.size() - written_; }
    // Writes what the socket takes now.
    WriteResult Flush();
    // The transport's last record goes into the output; once it is out, ShutdownWrite.
    void QueueClosing();
    // The peer sees the end of the stream; reading goes on.
    void ShutdownWrite();

    // Calls onRead or onWrite on the event thread while the descriptor is readable or writable and
    // the direction is enabled (neither is at first).
    void Watch(std::function<void()> onRead, std::function<void()> onWrite);
    bool Watched() const { return reader_ != nullptr; }
    void EnableRead(bool on);
    void EnableWrite(bool on);

    // What its holder, the socket port, decides with.
    int slot = 0;         // the engine's slot; 0 once closed or before the accept
    bool paused = false;  // the engine waits for an answer: not read meanwhile
    bool held = false;    // too much output not taken: not read until it falls to resumeAt
    size_t resumeAt = 0;
    bool peerFinished = false;  // end of file read: the peer sends nothing more
    bool endQueued = false;     // the end of the input inside the stream is to be reported
    bool stepping = false;      // a handshake step runs elsewhere: not read meanwhile
    bool broken = false;        // a read or write failed: nothing more goes either way
    bool closing = false;       // closed by the engine; its output still goes out
    bool shutDown = false;      // output out and the write side shut: waiting for the peer's end
    // Runs out for a closing connection, and for one whose proxy header is late.
    std::unique_ptr<QTimer> closeTimer;
    std::unique_ptr<QTimer> handshakeTimer;  // runs while the TLS handshake has not ended
    // From a listed proxy: the header is read before the engine hears of the connection.
    bool awaitingHeader = false;
    bool tlsFromStart = false;  // and the handshake follows it (the implicit-TLS port)
    std::string header;         // its bytes read so far
    // From anyone else while proxies are listed: the first bytes must not be a proxy's header.
    bool sniffing = false;
    std::string sniffed;  // first bytes held back until they tell

  private:
    int fd_;
    std::string peer_;
    std::shared_ptr<StreamTransport> transport_;
    std::shared_ptr<TlsTransport> tls_;  // transport_ itself once TLS started
    std::string heldPlain_;              // queued while stepping
    std::shared_ptr<const char> anchor_ = std::make_shared<const char>('\0');
    std::string out_;
    size_t written_ = 0;
    QSocketNotifier* reader_ = nullptr;
    QSocketNotifier* writer_ = nullptr;
};

}  // namespace velmora
