// The context is built whole before it replaces the one in use; OpenSSL's own reference counts
// keep a replaced context alive for the connections that still use it.
#include "platform/tls_context.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

namespace velmora {

namespace {

// TLS 1.2: ephemeral key exchange and AEAD ciphers only. TLS 1.3 suites are all of that kind.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr unsigned char kSessionContext[] = "velmora-smtp";
// The ticket keys carried from a replaced context, so sessions resume across a reload.
constexpr long kTicketKeyBytes = 80;

// The reason of the oldest error OpenSSL queued, or fallback.
std::string OpenSslReason(const char* fallback) {
    const unsigned long code = ERR_peek_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : fallback;
}

// Why a path cannot be opened for reading, or empty.
std::string Unreadable(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return std::strerror(errno);
    std::fclose(f);
    return {};
}

int NoPassphrase(char*, int, int, void*) {
    // A key protected by a passphrase would make OpenSSL ask on the terminal.
    return 0;
}

int64_t Seconds(const ASN1_TIME* time) {
    std::tm tm{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return 0;
    return static_cast<int64_t>(timegm(&tm));
}

CertificateFacts FactsOf(const X509* cert) {
    CertificateFacts facts;
    if (cert == nullptr) return facts;
    if (BIO* out = BIO_new(BIO_s_mem())) {
        X509_NAME_print_ex(out, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
        char* data = nullptr;
        const long size = BIO_get_mem_data(out, &data);
        if (size > 0) facts.subject.assign(data, static_cast<size_t>(size));
        BIO_free(out);
    }
    if (BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr)) {
        if (char* hex = BN_bn2hex(serial)) {
            facts.serial = hex;
            OPENSSL_free(hex);
        }
        BN_free(serial);
    }
    facts.notBefore = Seconds(X509_get0_notBefore(cert));
    facts.notAfter = Seconds(X509_get0_notAfter(cert));
    return facts;
}

std::string DateText(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
    return text;
}

// The certificate chain and its key, each named in the error when it cannot be used.
bool UseKeyPair(SSL_CTX* c, const std::string& certificatePath, const std::string& keyPath,
                std::string* error) {
    SSL_CTX_set_default_passwd_cb(c, NoPassphrase);
    if (SSL_CTX_use_certificate_chain_file(c, certificatePath.c_str()) != 1) {
        *error =
            "TlsCertificate " + certificatePath + ": " + OpenSslReason("no PEM certificate in it");
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(c, keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
        const unsigned long code = ERR_peek_error();
        if (ERR_GET_LIB(code) == ERR_LIB_X509 &&
            (ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH ||
             ERR_GET_REASON(code) == X509_R_KEY_TYPE_MISMATCH)) {
            ERR_clear_error();
            *error = "TlsKey " + keyPath + " does not match TlsCertificate " + certificatePath;
        } else {
            *error = "TlsKey " + keyPath + ": " + OpenSslReason("no usable PEM key in it");
        }
        return false;
    }
    if (SSL_CTX_check_private_key(c) != 1) {
        ERR_clear_error();
        *error = "TlsKey " + keyPath + " does not match TlsCertificate " + certificatePath;
        return false;
    }
    return true;
}

bool SetServerOptions(SSL_CTX* c, std::string* error) {
    if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(c, kTls12Suites) != 1) {
        *error = "TLS: " + OpenSslReason("protocol settings refused");
        return false;
    }
    // A client may not renegotiate: each renegotiation is a full handshake at the server's cost.
    SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // An idle connection keeps no read and write buffers.
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext - 1);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
    // SMTP clients open one connection per delivery: one ticket is all they use.
    SSL_CTX_set_num_tickets(c, 1);
    return true;
}

}  // namespace

void TlsContext::Free::operator()(SSL_CTX* ctx) const {
    SSL_CTX_free(ctx);
}

TlsContext::TlsContext(std::string certificatePath, std::string keyPath)
    : certificatePath_(std::move(certificatePath)), keyPath_(std::move(keyPath)) {}

TlsContext::~TlsContext() = default;

bool TlsContext::Load(std::string* error) {
    ERR_clear_error();
    for (const auto& [key, path] :
         {std::pair{"TlsCertificate ", &certificatePath_}, std::pair{"TlsKey ", &keyPath_}}) {
        const std::string problem = Unreadable(*path);
        if (!problem.empty()) {
            *error = key + *path + ": " + problem;
            return false;
        }
    }
    std::unique_ptr<SSL_CTX, Free> ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        *error = "TLS: " + OpenSslReason("cannot create a context");
        return false;
    }
    SSL_CTX* c = ctx.get();
    if (!UseKeyPair(c, certificatePath_, keyPath_, error)) return false;
    if (!SetServerOptions(c, error)) return false;
    if (ctx_) {
        unsigned char keys[kTicketKeyBytes];
        if (SSL_CTX_get_tlsext_ticket_keys(ctx_.get(), keys, sizeof keys) == 1)
            SSL_CTX_set_tlsext_ticket_keys(c, keys, sizeof keys);
        OPENSSL_cleanse(keys, sizeof keys);
    }
    facts_ = FactsOf(SSL_CTX_get0_certificate(c));
    ctx_ = std::move(ctx);
    ERR_clear_error();
    return true;
}

std::vector<TlsFinding> CheckTlsFiles(const std::string& certificatePath,
                                      const std::string& keyPath, int64_t now) {
    std::vector<TlsFinding> findings;
    TlsContext context(certificatePath, keyPath);
    std::string error;
    if (!context.Load(&error)) {
        findings.push_back({true, error + ": TLS cannot start"});
        return findings;
    }
    const CertificateFacts& facts = context.Facts();
    const std::string name = "TlsCertificate " + certificatePath + " (" + facts.subject + ")";
    if (facts.notAfter <= now) {
        findings.push_back({false, name + " expired on " + DateText(facts.notAfter)});
    } else if (facts.notBefore > now) {
        findings.push_back({false, name + " is not valid before " + DateText(facts.notBefore)});
    } else if (facts.notAfter - now < kCertificateWarningDays * 86400) {
        const int64_t days = (facts.notAfter - now) / 86400;
        findings.push_back({false, name + " expires on " + DateText(facts.notAfter) + ", in " +
                                       std::to_string(days) + (days == 1 ? " day" : " days")});
    }
    return findings;
}

}  // namespace velmora
