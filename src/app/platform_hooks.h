// What main hands the server from the platform: the checked listen address and resolver, the
// start-up input from the command line, and start-up's calls out to the host.
#pragma once

#include <QHostAddress>
#include <memory>
#include <string>

#include "platform/cares_resolver.h"
#include "platform/run_folder_host.h"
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
};

// The program folder defaults to the binary's own, without a trailing slash.
StartupInput StartupInputOf(const CommandLine& cl);

class PlatformHooks : public StartupHooks {
  public:
    PlatformHooks(RunFolderHost& host, Server& server, std::unique_ptr<CaresResolver>& resolver)
        : host_(host), server_(server), resolver_(resolver) {}
    bool HandOverToRunningCopy(const std::string& productTag) override;
    bool StartResolver() override;

  private:
    RunFolderHost& host_;
    Server& server_;
    std::unique_ptr<CaresResolver>& resolver_;
};

}  // namespace velmora
