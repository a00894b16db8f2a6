// The TLS context and channel without sockets: certificates made in a temporary folder, a client
// on memory BIOs, bytes pumped between the two. What the protocol settings allow and refuse,
// resumption, reloads that keep the old pair, and the channel's states.
#include "platform/tls_channel.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <ctime>
#include <string>
#include <vector>

#include "platform/test_certificates.h"
#include "platform/tls_context.h"
#include "support/temp_folder.h"

namespace velmora {
namespace {

using testing::KeyKind;
using testing::MakeCertificate;
using testing::TestCertificate;
using testing::TestClient;

// Seconds in a day. The certificate validity offsets below are seconds relative to the current
// time, so -kDay makes a certificate valid from a day ago.
constexpr long kDay = 86400;

// Each test gets its own temporary folder. WritePair overwrites server.crt and server.key in
// place, which is how the reload tests change the files under a context that has already loaded
// them.
class TlsFixture : public ::testing::Test {
  protected:
    // Writes a pair as server.crt and server.key; returns the certificate.
    TestCertificate WritePair(long serial, long notAfter = 365 * kDay, KeyKind kind = KeyKind::Ec) {
        // The certificate is valid from a day before now, so a slightly slow clock does not see it
        // as not yet valid. notAfter defaults to a year from now.
        TestCertificate made = MakeCertificate("mx.example.test", serial, -kDay, notAfter, kind);
        folder.write("server.crt", made.certificatePem);
        folder.write("server.key", made.keyPem);
        return made;
    }
    std::string Cert() const { return folder.file("server.crt"); }
    std::string Key() const { return folder.file("server.key"); }

    // Pumps bytes both ways until neither side has anything left to say.
    static void Pump(TestClient& client, TlsChannel& server) {
        // Twenty rounds bound the loop, so a side that keeps producing bytes cannot hang the test.
        for (int round = 0; round < 20; ++round) {
            client.Handshake();
            const std::string toServer = client.Take();
            server.PutCiphertext(toServer);
            // Handshake is driven only while the channel is still handshaking. After that, a round
            // only moves ciphertext that is already queued.
            if (server.state() == TlsChannel::State::Handshaking) server.Handshake();
            const std::string toClient = server.TakeCiphertext();
            client.Put(toClient);
            // The loop stops only on a round where both directions were empty. If either side
            // produced output, another round runs so that the answer to it is delivered.
            if (toServer.empty() && toClient.empty()) return;
        }
    }

    TempFolder folder;
};

TEST_F(TlsFixture, HandshakeCarriesPlaintextBothWays) {
    // Both key types go through the same steps, so a server pair with either an EC or an RSA key
    // must negotiate, carry data and close.
    for (KeyKind kind : {KeyKind::Ec, KeyKind::Rsa}) {
        WritePair(1, 365 * kDay, kind);
        TlsContext context(Cert(), Key());
        std::string error;
        ASSERT_TRUE(context.Load(&error)) << error;
        TlsChannel server(context.Get());
        TestClient client;
        EXPECT_EQ(server.state(), TlsChannel::State::Handshaking);
        // Before any handshake bytes arrive, the negotiated version reads as empty.
        EXPECT_EQ(server.Version(), "");
        Pump(client, server);
        ASSERT_EQ(server.state(), TlsChannel::State::Open) << server.Error();
        EXPECT_EQ(server.Version(), "TLSv1.3");
        // rfind at position 0 tests for a prefix: the suite name must begin with "TLS_".
        EXPECT_EQ(server.Cipher().rfind("TLS_", 0), 0u) << server.Cipher();
        EXPECT_FALSE(server.Resumed());

        // A command split over two records arrives whole and in order.
        client.Write("EHLO client.exa");
        client.Write("mple\r\n");
        server.PutCiphertext(client.Take());
        // The two client writes come from separate Write calls. One bounded read must return them
        // joined, and the next read gets nothing, so nothing is held back or repeated.
        EXPECT_EQ(server.ReadPlaintext(8192), "EHLO client.example\r\n");
        EXPECT_EQ(server.ReadPlaintext(8192), "");
        ASSERT_TRUE(server.WritePlaintext("250 mx.example.test\r\n"));
        client.Put(server.TakeCiphertext());
        EXPECT_EQ(client.Read(), "250 mx.example.test\r\n");
        EXPECT_FALSE(server.HasCiphertext());

        // A read is bounded; the rest stays for the next one.
        client.Write(std::string(10000, 'x'));
        server.PutCiphertext(client.Take());
        // 10000 bytes arrive. The first read stops at its 8192 limit, and the second gets the
        // remaining 1808.
        EXPECT_EQ(server.ReadPlaintext(8192).size(), 8192u);
        EXPECT_EQ(server.ReadPlaintext(8192).size(), 10000u - 8192u);

        // The client's close_notify ends the stream; the server answers with its own.
        client.Shutdown();
        server.PutCiphertext(client.Take());
        // Reading after close_notify yields no plaintext and moves the channel to Closed. Shutdown
        // then queues the server's own close_notify as ciphertext.
        EXPECT_EQ(server.ReadPlaintext(8192), "");
        EXPECT_EQ(server.state(), TlsChannel::State::Closed);
        server.Shutdown();
        EXPECT_TRUE(server.HasCiphertext());
    }
}

TEST_F(TlsFixture, ProtocolVersionsAndSuites) {
    WritePair(1);
    TlsContext context(Cert(), Key());
    std::string error;
    ASSERT_TRUE(context.Load(&error)) << error;
    struct Case {
        const char* name;
        int minVersion;
        int maxVersion;
        const char* ciphers;
        bool accepted;
        const char* version;
    };
    // Accepted cases reach TLS 1.2 or 1.3 with an AEAD suite. Refused ones offer older versions,
    // even at security level 0, or TLS 1.2 suites that lack either AEAD or ephemeral key exchange,
    // so the server's own settings must turn them away.
    const Case cases[] = {
        {"1.3", TLS1_3_VERSION, 0, "", true, "TLSv1.3"},
        {"1.2 defaults", 0, TLS1_2_VERSION, "", true, "TLSv1.2"},
        {"1.2 ECDHE ChaCha20", 0, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true, "TLSv1.2"},
        {"1.1", 0, TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0", false, ""},
        {"1.0", 0, TLS1_VERSION, "DEFAULT:@SECLEVEL=0", false, ""},
        // Ephemeral key exchange with CBC: forward secret, but no AEAD.
        {"1.2 ECDHE CBC", 0, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA",
         false, ""},
        // AEAD without an ephemeral key exchange.
        {"1.2 static RSA GCM", 0, TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-GCM-SHA384", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsChannel server(context.Get());
        TestClient client(c.minVersion, c.maxVersion, c.ciphers);
        Pump(client, server);
        if (c.accepted) {
            ASSERT_EQ(server.state(), TlsChannel::State::Open) << server.Error();
            EXPECT_EQ(server.Version(), c.version);
            const std::string cipher = server.Cipher();
            // Every accepted connection must use an AEAD cipher, recognised here by GCM or
            // CHACHA20 in the suite name.
            EXPECT_TRUE(cipher.find("GCM") != std::string::npos ||
                        cipher.find("CHACHA20") != std::string::npos)
                << cipher;
            if (server.Version() == "TLSv1.2") {
                // Under TLS 1.2 the suite name also names the key exchange, and it must start with
                // ECDHE-.
                EXPECT_EQ(cipher.rfind("ECDHE-", 0), 0u) << cipher;
            }
        } else {
            // A refused handshake leaves the channel Failed with a reason. After that it neither
            // yields plaintext nor accepts plaintext to send.
            EXPECT_EQ(server.state(), TlsChannel::State::Failed);
            EXPECT_FALSE(server.Error().empty());
            EXPECT_EQ(server.ReadPlaintext(100), "");
            EXPECT_FALSE(server.WritePlaintext("250 OK\r\n"));
        }
    }
}

TEST_F(TlsFixture, InputThatIsNotTlsFailsTheHandshake) {
    WritePair(1);
    TlsContext context(Cert(), Key());
    std::string error;
    ASSERT_TRUE(context.Load(&error)) << error;
    // What a client that injected commands behind STARTTLS sends next in clear.
    const std::string inputs[] = {"RSET\r\n", "MAIL FROM:<a@example.org>\r\nRCPT TO:<b@x>\r\n",
                                  std::string(300, '\0')};
    // Each input goes to a fresh channel before any handshake bytes. Handshake must see at once
    // that the bytes are not TLS and fail, rather than wait for more.
    for (const std::string& input : inputs) {
        TlsChannel server(context.Get());
        server.PutCiphertext(input);
        EXPECT_EQ(server.Handshake(), TlsChannel::State::Failed) << input;
        EXPECT_EQ(server.ReadPlaintext(100), "");
    }
    // A hello that arrives a byte at a time is no failure, only unfinished.
    TlsChannel server(context.Get());
    TestClient client;
    client.Handshake();
    const std::string hello = client.Take();
    // All but the last byte of the client's first flight are fed one at a time. Each partial hello
    // must leave the channel Handshaking, not Failed.
    for (char c : hello.substr(0, hello.size() - 1)) {
        server.PutCiphertext(std::string(1, c));
        EXPECT_EQ(server.Handshake(), TlsChannel::State::Handshaking);
    }
    // The last byte completes the hello, so the server now has a reply queued. That reply is
    // handed to the client before Pump finishes the handshake.
    server.PutCiphertext(hello.substr(hello.size() - 1));
    server.Handshake();
    EXPECT_TRUE(server.HasCiphertext());
    client.Put(server.TakeCiphertext());
    Pump(client, server);
    EXPECT_EQ(server.state(), TlsChannel::State::Open) << server.Error();
}

TEST_F(TlsFixture, TamperedRecordFailsTheChannel) {
    WritePair(1);
    TlsContext context(Cert(), Key());
    std::string error;
    ASSERT_TRUE(context.Load(&error)) << error;
    TlsChannel server(context.Get());
    TestClient client;
    Pump(client, server);
    ASSERT_EQ(server.state(), TlsChannel::State::Open);
    client.Write("RSET\r\n");
    std::string record = client.Take();
    // One bit is flipped three bytes from the end of an encrypted record. The record must fail its
    // integrity check, so the read yields nothing and the channel turns Failed.
    record[record.size() - 3] ^= 0x01;
    server.PutCiphertext(record);
    EXPECT_EQ(server.ReadPlaintext(100), "");
    EXPECT_EQ(server.state(), TlsChannel::State::Failed);
}

TEST_F(TlsFixture, SessionsResume) {
    WritePair(1);
    TlsContext context(Cert(), Key());
    std::string error;
    ASSERT_TRUE(context.Load(&error)) << error;
    // Resumption is checked twice: once with TLS 1.3 allowed, and once with a client capped at TLS
    // 1.2.
    for (int maxVersion : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(maxVersion);
        // One client is kept across the rounds so it can offer the session from its previous
        // connection. Each round uses a new channel on the same context.
        TestClient client(0, maxVersion);
        for (int round = 0; round < 3; ++round) {
            TlsChannel server(context.Get());
            Pump(client, server);
            ASSERT_EQ(server.state(), TlsChannel::State::Open) << server.Error();
            // Only round 0 is a full handshake; rounds 1 and 2 must resume.
            EXPECT_EQ(server.Resumed(), round > 0) << round;
            // TLS 1.3 hands the ticket over after the handshake, with the first data.
            client.Write("NOOP\r\n");
            server.PutCiphertext(client.Take());
            EXPECT_EQ(server.ReadPlaintext(100), "NOOP\r\n");
            // The client reads what the server sent after the handshake before it is reset for the
            // next round.
            client.Read();
            client.Reset();
        }
        // A reload keeps the ticket keys: sessions go on resuming with the renewed pair.
        WritePair(2);
        ASSERT_TRUE(context.Load(&error)) << error;
        TlsChannel server(context.Get());
        Pump(client, server);
        ASSERT_EQ(server.state(), TlsChannel::State::Open) << server.Error();
        EXPECT_TRUE(server.Resumed());
    }
}

TEST_F(TlsFixture, BrokenPairsAreRefusedWithTheReason) {
    // Each case writes its own files in a separate folder. "other" is a valid pair issued to
    // another name, and its key supplies the mismatching case.
    const TestCertificate good = WritePair(7);
    const TestCertificate other = MakeCertificate("other.example.test", 8, -kDay, kDay);
    struct Case {
        const char* name;
        std::string certificate;  // nullptr-like: an empty string leaves the file out
        std::string key;
        const char* wanted;
    };
    const Case cases[] = {
        {"missing certificate", "", good.keyPem, "No such file or directory"},
        {"missing key", good.certificatePem, "", "No such file or directory"},
        {"not a certificate", "hello\n", good.keyPem, "TlsCertificate "},
        {"key of another certificate", good.certificatePem, other.keyPem, "does not match"},
        {"key in the certificate's place", good.keyPem, good.keyPem, "TlsCertificate "},
        {"key behind a passphrase", good.certificatePem,
         testing::EncryptedKey(good.keyPem, "secret"), "TlsKey "},
        {"empty key", good.certificatePem, " ", "TlsKey "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder files;
        const std::string cert =
            c.certificate.empty() ? files.file("none.crt") : files.write("c.crt", c.certificate);
        const std::string key =
            c.key.empty() ? files.file("none.key") : files.write("c.key", c.key);
        TlsContext context(cert, key);
        std::string error;
        // Each broken pair must fail to load, leave no SSL_CTX, and name its reason. CheckTlsFiles
        // must report the same reason as its single fatal finding.
        EXPECT_FALSE(context.Load(&error));
        EXPECT_EQ(context.Get(), nullptr);
        EXPECT_NE(error.find(c.wanted), std::string::npos) << error;
        const std::vector<TlsFinding> findings = CheckTlsFiles(cert, key, std::time(nullptr));
        ASSERT_EQ(findings.size(), 1u);
        EXPECT_TRUE(findings[0].fatal);
        EXPECT_NE(findings[0].text.find(c.wanted), std::string::npos) << findings[0].text;
    }
}

TEST_F(TlsFixture, ReloadKeepsTheOldPairWhenTheNewOneIsBroken) {
    // Serial 0x1001 shows up in Facts as the hex digits "1001", and 0x1002 later shows up as
    // "1002".
    WritePair(0x1001);
    TlsContext context(Cert(), Key());
    std::string error;
    ASSERT_TRUE(context.Load(&error)) << error;
    EXPECT_EQ(context.Facts().serial, "1001");
    EXPECT_EQ(context.Facts().subject, "CN=mx.example.test");
    // This pointer is kept for comparison: a failed reload must leave Get returning the same one.
    SSL_CTX* first = context.Get();

    // A connection started on the old pair lives through the reload.
    TlsChannel before(first);
    // This client sends only its hello before the reload. The rest of its handshake runs after the
    // context has moved to the new pair, on a channel built from the first SSL_CTX.
    TestClient early;
    early.Handshake();
    before.PutCiphertext(early.Take());

    // Renewal half done: the new certificate is in, its key not yet.
    const TestCertificate renewed = MakeCertificate("mx.example.test", 0x1002, -kDay, 90 * kDay);
    folder.write("server.crt", renewed.certificatePem);
    // The new certificate with the old key fails the match check. Load returns false, the context
    // keeps its old pointer and facts, and new connections still complete on it.
    EXPECT_FALSE(context.Load(&error));
    EXPECT_NE(error.find("does not match"), std::string::npos) << error;
    EXPECT_EQ(context.Get(), first);
    EXPECT_EQ(context.Facts().serial, "1001");
    {
        TlsChannel server(context.Get());
        TestClient client;
        Pump(client, server);
        EXPECT_EQ(server.state(), TlsChannel::State::Open) << server.Error();
    }

    // With the matching key in place the reload succeeds. It gives a new SSL_CTX whose serial is
    // 1002 and whose notAfter is about 90 days out, so more than 89 days from now.
    folder.write("server.key", renewed.keyPem);
    ASSERT_TRUE(context.Load(&error)) << error;
    EXPECT_NE(context.Get(), first);
    EXPECT_EQ(context.Facts().serial, "1002");
    EXPECT_GT(context.Facts().notAfter, std::time(nullptr) + 89 * kDay);

    // The channel made on the first SSL_CTX finishes its handshake after the swap. A replaced
    // context therefore stays usable for connections already built on it.
    before.Handshake();
    early.Put(before.TakeCiphertext());
    Pump(early, before);
    EXPECT_EQ(before.state(), TlsChannel::State::Open) << before.Error();
}

TEST_F(TlsFixture, CheckWarnsOfExpiry) {
    // One fixed time is passed to every check so the day counts do not drift while the test runs.
    const long now = std::time(nullptr);
    struct Case {
        const char* name;
        long notBefore;
        long notAfter;
        const char* warning;  // empty: no finding
    };
    // A warning begins somewhere below fifteen days left. Thirteen days and an hour left reports
    // "in 13 days" and one hour left reports "in 0 days", so the count of days rounds down.
    const Case cases[] = {
        {"a year left", -kDay, 365 * kDay, ""},
        {"fifteen days left", -kDay, 15 * kDay, ""},
        {"thirteen days left", -kDay, 13 * kDay + 3600, "in 13 days"},
        {"hours left", -kDay, 3600, "in 0 days"},
        {"expired", -30 * kDay, -kDay, "expired on"},
        {"not yet valid", kDay, 365 * kDay, "is not valid before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TestCertificate made = MakeCertificate("mx.example.test", 3, c.notBefore, c.notAfter);
        folder.write("c.crt", made.certificatePem);
        folder.write("c.key", made.keyPem);
        const std::vector<TlsFinding> findings =
            CheckTlsFiles(folder.file("c.crt"), folder.file("c.key"), now);
        // An empty warning text means the check must report no finding at all.
        if (*c.warning == '\0') {
            EXPECT_TRUE(findings.empty()) << findings[0].text;
            continue;
        }
        ASSERT_EQ(findings.size(), 1u);
        // Expiry findings are warnings, not fatal, and their text names the certificate's subject
        // as well as the date issue.
        EXPECT_FALSE(findings[0].fatal);
        EXPECT_NE(findings[0].text.find(c.warning), std::string::npos) << findings[0].text;
        EXPECT_NE(findings[0].text.find("CN=mx.example.test"), std::string::npos);
    }
}

}  // namespace
}  // namespace velmora
