// A connection's transport once it speaks TLS: the handshake first, then records both ways. What
// the engine sends before the handshake has ended (the implicit port's greeting) waits for it.
#pragma once

#include <string>
#include <string_view>

#include "platform/stream_transport.h"
#include "platform/tls_channel.h"

namespace velmora {

class TlsTransport final : public StreamTransport {
  public:
    explicit TlsTransport(SSL_CTX* ctx);

    bool FromWire(std::string_view wire, std::string* plain, std::string* reply) override;
    bool ToWire(std::string_view plain, std::string* wire) override;
    void Closing(std::string* wire) override;
    bool InputEnded() const override { return channel_.state() == TlsChannel::State::Closed; }

    bool Handshaking() const { return channel_.state() == TlsChannel::State::Handshaking; }
    // Nothing answered yet: the next input holds the client's hello, whose answer is signed with
    // the server's key, the costly step. The later steps are cheap.
    bool AwaitingHello() const { return Handshaking() && !answered_; }
    // True once, at the first look after the handshake ended.
    bool TakeSecured();
    // Why FromWire refused: the handshake failed, or a record was broken.
    const std::string& Error() const { return channel_.Error(); }
    // Whether the failure came before the channel was ever open.
    bool FailedInHandshake() const { return failedInHandshake_; }
    std::string Version() const { return channel_.Version(); }
    std::string Cipher() const { return channel_.Cipher(); }

  private:
    TlsChannel channel_;
    std::string held_;
    bool secured_ = false;
    bool reported_ = false;
    bool failedInHandshake_ = false;
    bool answered_ = false;
};

}  // namespace velmora
