// Messages go to standard error with the program's name; the caller decides the exit status.
#include "app/platform_hooks.h"

#include <QCoreApplication>
#include <cstdio>

#include "server/server.h"

namespace velmora {

int Usage(const std::string& message) {
    std::fprintf(stderr, "velmora-smtp: %s\n", message.c_str());
    return 2;
}

bool PlatformParts::Check(const CommandLine& cl) {
    if (!listenAddress.setAddress(QString::fromStdString(cl.listenAddress)) ||
        listenAddress.protocol() != QAbstractSocket::IPv4Protocol) {
        Usage("invalid listen address: " + cl.listenAddress);
        return false;
    }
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
    if (!resolver_ || !resolver_->Ready()) return false;
    server_.resolver = resolver_.get();
    return true;
}

}  // namespace velmora
