// Self-signed certificates and keys made with OpenSSL for the TLS tests, written as PEM files,
// and a client channel on memory BIOs to talk to the server's.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace velmora::testing {

enum class KeyKind { Ec, Rsa };

struct TestCertificate {
    std::string certificatePem;
    std::string keyPem;
};

// A key and a self-signed certificate for cn with the given serial, valid from notBeforeSeconds
// to notAfterSeconds relative to now (negative: in the past).
inline TestCertificate MakeCertificate(const std::string& cn, long serial, long notBeforeSeconds,
                                       long notAfterSeconds, KeyKind kind = KeyKind::Ec) {
    EVP_PKEY* key = kind == KeyKind::Ec ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) throw std::runtime_error("cannot make a key");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), notBeforeSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert), notAfterSeconds);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());

    auto pem = [](auto write) {
        BIO* out = BIO_new(BIO_s_mem());
        write(out);
        char* data = nullptr;
        const long size = BIO_get_mem_data(out, &data);
        std::string text(data, static_cast<size_t>(size));
        BIO_free(out);
        return text;
    };
    TestCertificate made;
    made.certificatePem = pem([cert](BIO* out) { PEM_write_bio_X509(out, cert); });
    made.keyPem = pem([key](BIO* out) {
        PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
    X509_free(cert);
    EVP_PKEY_free(key);
    return made;
}

// The same key, protected by a passphrase.
inline std::string EncryptedKey(const std::string& keyPem, const std::string& passphrase) {
    BIO* in = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(out, key, EVP_aes_128_cbc(),
                             reinterpret_cast<const unsigned char*>(passphrase.data()),
                             static_cast<int>(passphrase.size()), nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string text(data, static_cast<size_t>(size));
    BIO_free(out);
    EVP_PKEY_free(key);
    return text;
}

// A client on memory BIOs; the test pumps bytes between it and a server channel.
class TestClient {
  public:
    // maxVersion 0: the library's newest; ciphers empty: the defaults.
    explicit TestClient(int minVersion = 0, int maxVersion = 0, const std::string& ciphers = "") {
        ctx_ = SSL_CTX_new(TLS_client_method());
        // Old protocol versions are allowed only at security level 0.
        SSL_CTX_set_security_level(ctx_, 0);
        if (minVersion != 0) SSL_CTX_set_min_proto_version(ctx_, minVersion);
        if (maxVersion != 0) SSL_CTX_set_max_proto_version(ctx_, maxVersion);
        if (!ciphers.empty()) SSL_CTX_set_cipher_list(ctx_, ciphers.c_str());
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT);
        Reset();
    }
    ~TestClient() {
        SSL_free(ssl_);
        SSL_SESSION_free(session_);
        SSL_CTX_free(ctx_);
    }
    // A new connection of the same client, offering the session of the last one (a connection
    // freed without its close_notify takes its session out of the cache, as a broken one).
    void Reset() {
        if (ssl_ != nullptr) {
            SSL_shutdown(ssl_);
            SSL_SESSION_free(session_);
            session_ = SSL_get1_session(ssl_);
            SSL_free(ssl_);
        }
        ssl_ = SSL_new(ctx_);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(in, -1);
        BIO_set_mem_eof_return(out, -1);
        SSL_set_bio(ssl_, in, out);
        SSL_set_connect_state(ssl_);
        if (session_ != nullptr) SSL_set_session(ssl_, session_);
    }
    // Runs the client's side once; true once its handshake is done.
    bool Handshake() { return SSL_do_handshake(ssl_) == 1; }
    void Put(const std::string& bytes) {
        if (!bytes.empty())
            BIO_write(SSL_get_rbio(ssl_), bytes.data(), static_cast<int>(bytes.size()));
    }
    std::string Take() {
        BIO* out = SSL_get_wbio(ssl_);
        std::string bytes(BIO_ctrl_pending(out), '\0');
        if (!bytes.empty()) BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
        return bytes;
    }
    void Write(const std::string& text) {
        size_t written = 0;
        SSL_write_ex(ssl_, text.data(), text.size(), &written);
    }
    std::string Read() {
        std::string text;
        char buffer[4096];
        size_t n = 0;
        while (SSL_read_ex(ssl_, buffer, sizeof buffer, &n) == 1) text.append(buffer, n);
        ERR_clear_error();
        return text;
    }
    void Shutdown() { SSL_shutdown(ssl_); }
    SSL* ssl() { return ssl_; }

  private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    SSL_SESSION* session_ = nullptr;
};

}  // namespace velmora::testing
