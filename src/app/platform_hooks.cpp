// Messages go to standard error with the program's name; the caller decides the exit status.
#include "app/platform_hooks.h"

#include <QCoreApplication>
#include <cstdio>
#include <ctime>

#include "server/server.h"

namespace velmora {

// Always 2, the status main() returns at once for any line that this prints.
int Usage(const std::string& message) {
    std::fprintf(stderr, "velmora-smtp: %s\n", message.c_str());
    return 2;
}

bool PlatformParts::Check(const CommandLine& cl) {
    // setAddress fails on text that is no address at all; the protocol test also turns away an
    // IPv6 literal such as "::1", because main() hands the socket layer only toIPv4Address().
    if (!listenAddress.setAddress(QString::fromStdString(cl.listenAddress)) ||
        listenAddress.protocol() != QAbstractSocket::IPv4Protocol) {
        Usage("invalid listen address: " + cl.listenAddress);
        return false;
    }
    // The resolver is built even when no DNS server was named; readiness is demanded here only for
    // a named one, and StartResolver later declines one that is not Ready.
    resolver = std::make_unique<CaresResolver>(cl.dnsServer);
    if (!cl.dnsServer.empty() && !resolver->Ready()) {
        Usage("invalid DNS server: " + cl.dnsServer);
        return false;
    }
    return true;
}

StartupInput StartupInputOf(const CommandLine& cl) {
    std::string programFolder = cl.programFolder;
    if (programFolder.empty()) programFolder = QCoreApplication::applicationDirPath().toStdString();
    // Trailing separators go, but a lone "/" stays: "/opt/velmora//" becomes "/opt/velmora", "/"
    // stays "/".
    while (programFolder.size() > 1 &&
           (programFolder.back() == '/' || programFolder.back() == '\\'))
        programFolder.pop_back();
    return StartupInput{programFolder, cl.windowsFolder.empty() ? "/etc/velmora" : cl.windowsFolder,
                        cl.registryFile, cl.switchText};
}

bool PlatformHooks::HandOverToRunningCopy(const std::string& productTag) {
    return host_.HandOverOrClaim(productTag);
}

bool PlatformHooks::StartResolver() {
    // Without a ready resolver the server is given none and start-up learns it from the false.
    if (!parts_.resolver || !parts_.resolver->Ready()) return false;
    server_.UseResolver(parts_.resolver.get());
    return true;
}

std::string CertificateLine(const CertificateFacts& facts) {
    // Starts as "?", so a notAfter that gmtime_r cannot convert still gives "valid until ?".
    char until[32] = "?";
    const std::time_t t = static_cast<std::time_t>(facts.notAfter);
    std::tm tm{};
    if (gmtime_r(&t, &tm) != nullptr) std::strftime(until, sizeof until, "%Y-%m-%d %H:%M UTC", &tm);
    return "TLS certificate " + facts.subject + ", serial " + facts.serial + ", valid until " +
           until;
}

bool PlatformHooks::StartTls(const TlsKeys& keys, std::string* error) {
    auto context = std::make_unique<TlsContext>(keys.certificate, keys.key);
    // The context is kept only once its pair loaded, so a failed start leaves parts_.tls as it was
    // and error filled by Load.
    if (!context->Load(error)) return false;
    parts_.tls = std::move(context);
    // Handed over only after parts_ owns it, so the socket layer's reference lives as long as
    // parts_.
    useTls_(*parts_.tls, keys.port);
    server_.log.LogLine(-1, CertificateLine(parts_.tls->Facts()));
    return true;
}

void PlatformHooks::StartSharedState(const SharedStateTarget& target, const std::string& text) {
    Server& server = server_;
    // Lines marked as trouble go to the error log, the rest to the normal log.
    parts_.shared = std::make_unique<RedisSharedState>(
        target, text, [&server](const std::string& line, bool trouble) {
            if (trouble)
                server.log.LogError(-1, line);
            else
                server.log.LogLine(-1, line);
        });
    parts_.shared->greyCleared = [&server] { server.greylist.Clear(); };
    // The server gets the store before Start, so it is already in use when the store begins to
    // work.
    server_.UseSharedState(parts_.shared.get());
    parts_.shared->Start();
}

bool PlatformHooks::ReloadTls(std::string* report) {
    // No TLS was started, so there is nothing to reload and the reload counts as done.
    if (!parts_.tls) return true;
    std::string error;
    if (!parts_.tls->Load(&error)) {
        *report = error + "; the certificate in use stays";
        return false;
    }
    *report = CertificateLine(parts_.tls->Facts());
    return true;
}

}  // namespace velmora
