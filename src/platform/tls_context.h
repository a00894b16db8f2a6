// The server's TLS settings in OpenSSL: the certificate chain and its key, TLS 1.2 and 1.3 with
// forward-secret AEAD suites only, session resumption. A reload replaces the whole context, so a
// broken new pair leaves the one in use untouched.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace velmora {

// A certificate expiring within this many days is worth a warning.
constexpr int64_t kCertificateWarningDays = 14;

// What an operator reads about the certificate in use.
struct CertificateFacts {
    std::string subject;    // "CN=mx.example.org"
    std::string serial;     // upper-case hexadecimal
    int64_t notBefore = 0;  // seconds since the epoch
    int64_t notAfter = 0;
};

class TlsContext {
  public:
    TlsContext(std::string certificatePath, std::string keyPath);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Reads the pair from the paths into a new context; on failure the context in use (if any)
    // stays and *error says why.
    bool Load(std::string* error);
    // The context new connections start from; nullptr before the first successful Load. A
    // connection keeps its own reference, so a reload never pulls one from under it.
    SSL_CTX* Get() const { return ctx_.get(); }
    const CertificateFacts& Facts() const { return facts_; }
    const std::string& CertificatePath() const { return certificatePath_; }
    const std::string& KeyPath() const { return keyPath_; }

  private:
    struct Free {
        void operator()(SSL_CTX* ctx) const;
    };
    std::string certificatePath_;
    std::string keyPath_;
    std::unique_ptr<SSL_CTX, Free> ctx_;
    CertificateFacts facts_;
};

// One finding of the certificate check; fatal ones keep the server from starting.
struct TlsFinding {
    bool fatal = false;
    std::string text;
};

// --check: the files readable, the key matching the certificate, the validity at now (seconds
// since the epoch): expired, not yet valid or expiring within kCertificateWarningDays warn.
std::vector<TlsFinding> CheckTlsFiles(const std::string& certificatePath,
                                      const std::string& keyPath, int64_t now);

}  // namespace velmora
