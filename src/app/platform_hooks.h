// What main hands the server from the platform: the checked listen address and resolver, the
// start-up input from the command line, and start-up's calls out to the host.
#pragma once

#include <QHostAddress>
#include <functional>
#include <memory>
#include <string>

#include "platform/cares_resolver.h"
#include "platform/redis_shared_state.h"
#include "platform/run_folder_host.h"
#include "platform/tls_context.h"
#include "server/command_line.h"
#include "server/startup.h"

namespace velmora {

class Server;

// Prints the message on standard error; the exit status of a malformed command line.
int Usage(const std::string& message);

// The options that name platform objects, checked before anything starts.
struct PlatformParts {
    // False, with the message on standard error, for a bad listen address or DNS server.
    bool Check(const CommandLine& cl);

    QHostAddress listenAddress;
    std::unique_ptr<CaresResolver> resolver;  // outlives the server that points at it
    std::unique_ptr<TlsContext> tls;          // once the TLS keys name a pair; outlives the sockets
    std::unique_ptr<RedisSharedState> shared;  // once SharedState names a store
};

// The program folder defaults to the binary's own, without a trailing slash.
StartupInput StartupInputOf(const CommandLine& cl);

// "TLS certificate SUBJECT, serial N, valid until DATE": what the log says of a loaded pair.
std::string CertificateLine(const CertificateFacts& facts);

class PlatformHooks : public StartupHooks {
  public:
    // useTls hands a loaded context and the implicit-TLS port to the socket layer.
    PlatformHooks(RunFolderHost& host, Server& server, PlatformParts& parts,
                  std::function<void(TlsContext&, int port)> useTls)
        : host_(host), server_(server), parts_(parts), useTls_(std::move(useTls)) {}
    bool HandOverToRunningCopy(const std::string& productTag) override;
    bool StartResolver() override;
    bool StartTls(const TlsKeys& keys, std::string* error) override;
    bool ReloadTls(std::string* report) override;
    void StartSharedState(const SharedStateTarget& target, const std::string& text) override;

  private:
    RunFolderHost& host_;
    Server& server_;
    PlatformParts& parts_;
    std::function<void(TlsContext&, int port)> useTls_;
};

}  // namespace velmora
