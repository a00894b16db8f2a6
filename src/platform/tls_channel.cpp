// Memory BIOs never block: a read that needs more input answers "want read", a write always
// fits, so the only states are the four of the channel.
#include "platform/tls_channel.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace velmora {

TlsChannel::TlsChannel(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    if (ssl_ == nullptr) {
        state_ = State::Failed;
        error_ = "cannot create a TLS connection";
        ERR_clear_error();
        return;
    }
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // An empty input is "no more yet", not the end of the stream.
    BIO_set_mem_eof_return(in, -1);
    BIO_set_mem_eof_return(out, -1);
    // SSL_set_bio hands both BIOs to ssl_, so the SSL_free in the destructor releases them with
    // it; in and out are never freed on their own.
    SSL_set_bio(ssl_, in, out);
    // Server side: the first Handshake waits for the client's hello in the input BIO.
    SSL_set_accept_state(ssl_);
}

TlsChannel::~TlsChannel() {
    SSL_free(ssl_);
}

void TlsChannel::PutCiphertext(std::string_view bytes) {
    if (ssl_ == nullptr || bytes.empty()) return;
    // The memory BIO grows to take every byte; SSL consumes them at the next Handshake or
    // ReadPlaintext.
    BIO_write(SSL_get_rbio(ssl_), bytes.data(), static_cast<int>(bytes.size()));
}

void TlsChannel::Fail(int result) {
    state_ = State::Failed;
    // The text prefers the reason OpenSSL queued, then a close_notify, then the bare SSL_get_error
    // code; the queue is cleared so the next call starts with none.
    const int code = SSL_get_error(ssl_, result);
    const unsigned long e = ERR_peek_error();
    const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    if (reason != nullptr) {
        error_ = reason;
    } else if (code == SSL_ERROR_ZERO_RETURN) {
        error_ = "closed by the peer";
    } else {
        error_ = "TLS error " + std::to_string(code);
    }
    ERR_clear_error();
}

TlsChannel::State TlsChannel::Handshake() {
    if (state_ != State::Handshaking) return state_;
    // Cleared first so that SSL_get_error and Fail judge only this call's errors.
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) {
        state_ = State::Open;
    } else if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ) {
        Fail(result);
    }
    return state_;
}

std::string TlsChannel::ReadPlaintext(size_t max) {
    std::string out;
    if (state_ != State::Open) return out;
    out.resize(max);
    size_t got = 0;
    ERR_clear_error();
    // Reads until max bytes are in or SSL wants more input. With max 16384 and two 10000-byte
    // records in, the first read gives 10000, the second 6384, and the rest stays buffered in SSL
    // for the next call.
    while (got < max) {
        size_t n = 0;
        const int result = SSL_read_ex(ssl_, out.data() + got, max - got, &n);
        if (result == 1) {
            got += n;
            continue;
        }
        const int code = SSL_get_error(ssl_, result);
        if (code == SSL_ERROR_ZERO_RETURN) {
            // The bytes read before the close_notify are still returned, since out is cut to got
            // below.
            state_ = State::Closed;
        } else if (code != SSL_ERROR_WANT_READ) {
            Fail(result);
        }
        break;
    }
    out.resize(got);
    return out;
}

bool TlsChannel::WritePlaintext(std::string_view bytes) {
    // Closed still takes writes: only the peer's direction has ended.
    if (state_ != State::Open && state_ != State::Closed) return false;
    if (bytes.empty()) return true;
    ERR_clear_error();
    size_t written = 0;
    const int result = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written);
    if (result != 1 || written != bytes.size()) {
        Fail(result);
        return false;
    }
    return true;
}

void TlsChannel::Shutdown() {
    if (ssl_ == nullptr || (state_ != State::Open && state_ != State::Closed)) return;
    ERR_clear_error();
    // The result is not checked: the close_notify lands in the output BIO for TakeCiphertext, and
    // any error is dropped so it cannot leak into a later call.
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

std::string TlsChannel::TakeCiphertext() {
    std::string out;
    if (ssl_ == nullptr) return out;
    BIO* wbio = SSL_get_wbio(ssl_);
    // All queued output is taken in one read.
    const size_t pending = BIO_ctrl_pending(wbio);
    if (pending == 0) return out;
    out.resize(pending);
    const int n = BIO_read(wbio, out.data(), static_cast<int>(pending));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

bool TlsChannel::HasCiphertext() const {
    return ssl_ != nullptr && BIO_ctrl_pending(SSL_get_wbio(ssl_)) > 0;
}

std::string TlsChannel::Version() const {
    if (state_ == State::Handshaking || ssl_ == nullptr) return {};
    return SSL_get_version(ssl_);
}

std::string TlsChannel::Cipher() const {
    if (state_ == State::Handshaking || ssl_ == nullptr) return {};
    const char* name = SSL_get_cipher_name(ssl_);
    return name != nullptr ? name : "";
}

bool TlsChannel::Resumed() const {
    return ssl_ != nullptr && SSL_session_reused(ssl_) == 1;
}

}  // namespace velmora
