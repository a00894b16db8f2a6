// One connection's TLS, server side, on two memory BIOs: the socket layer puts in the bytes it
// read and takes out the bytes to write; plaintext goes the other way. It owns no descriptor, so
// the socket layer keeps its own writing and closing rules, and it runs without a socket in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace velmora {

class TlsChannel {
  public:
    enum class State : uint8_t {
        Handshaking,
        Open,    // plaintext flows both ways
        Closed,  // the peer sent its close_notify
        Failed,  // a failed handshake or a broken record; Error() says why
    };

    // A server-side channel on ctx (which it keeps a reference to).
    explicit TlsChannel(SSL_CTX* ctx);
    ~TlsChannel();
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    // Bytes read from the peer.
    void PutCiphertext(std::string_view bytes);
    // Runs the handshake as far as the input allows. The costly step: it may run on another
    // thread, as long as one thread at a time uses the channel.
    State Handshake();
    // At most max bytes of the plaintext the peer sent; empty when no whole record is in. A
    // close_notify or a broken record changes the state.
    std::string ReadPlaintext(size_t max);
    // Plaintext for the peer, once Open; false when the channel cannot take it.
    bool WritePlaintext(std::string_view bytes);
    // Queues the close_notify.
    void Shutdown();
    // The bytes to write to the peer, taken out of the channel.
    std::string TakeCiphertext();
    bool HasCiphertext() const;

    State state() const { return state_; }
    const std::string& Error() const { return error_; }
    // "TLSv1.3", and the suite in OpenSSL's naming; empty before the handshake ended.
    std::string Version() const;
    std::string Cipher() const;
    bool Resumed() const;

  private:
    void Fail(int result);

    SSL* ssl_ = nullptr;
    State state_ = State::Handshaking;
    std::string error_;
};

}  // namespace velmora
