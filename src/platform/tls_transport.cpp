// A failed handshake still leaves its alert in the reply, so the client hears why before the
// connection closes.
#include "platform/tls_transport.h"

namespace velmora {

namespace {
// Plaintext taken out of the channel per call; a read of ciphertext never yields much more.
constexpr size_t kPlainChunk = 16384;
}  // namespace

TlsTransport::TlsTransport(SSL_CTX* ctx) : channel_(ctx) {}

bool TlsTransport::FromWire(std::string_view wire, std::string* plain, std::string* reply) {
    channel_.PutCiphertext(wire);
    if (channel_.state() == TlsChannel::State::Handshaking) {
        if (channel_.Handshake() == TlsChannel::State::Open) {
            secured_ = true;
            if (!held_.empty()) channel_.WritePlaintext(held_);
            held_.clear();
        }
    }
    while (channel_.state() == TlsChannel::State::Open) {
        const std::string part = channel_.ReadPlaintext(kPlainChunk);
        if (part.empty()) break;
        plain->append(part);
    }
    const size_t before = reply->size();
    reply->append(channel_.TakeCiphertext());
    answered_ = answered_ || reply->size() > before;
    if (channel_.state() != TlsChannel::State::Failed) return true;
    failedInHandshake_ = !secured_;
    held_.clear();
    return false;
}

bool TlsTransport::ToWire(std::string_view plain, std::string* wire) {
    switch (channel_.state()) {
        case TlsChannel::State::Handshaking:
            held_.append(plain);
            return true;
        case TlsChannel::State::Failed:
            // Nothing can be said inside a failed channel; the connection is closing anyway.
            return true;
        case TlsChannel::State::Open:
        case TlsChannel::State::Closed:
            break;
    }
    const bool taken = channel_.WritePlaintext(plain);
    wire->append(channel_.TakeCiphertext());
    return taken;
}

void TlsTransport::Closing(std::string* wire) {
    // Output held for a handshake that never ended cannot go out.
    held_.clear();
    channel_.Shutdown();
    wire->append(channel_.TakeCiphertext());
}

bool TlsTransport::TakeSecured() {
    if (!secured_ || reported_) return false;
    reported_ = true;
    return true;
}

}  // namespace velmora
