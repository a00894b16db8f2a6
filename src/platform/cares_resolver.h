// The DNS block list lookup through c-ares: one A-record query at a time, waited for in place
// with a time bound, as the blocking lookup of the event thread.
#pragma once

#include <chrono>
#include <string>

#include "protect/resolver.h"

struct ares_channeldata;

namespace velmora {

class CaresResolver : public Resolver {
  public:
    // server: "ADDR:PORT" (or a bare ADDR for port 53) to ask instead of the system's resolvers.
    explicit CaresResolver(const std::string& server = "",
                           std::chrono::milliseconds timeBound = std::chrono::milliseconds(3000));
    ~CaresResolver() override;
    CaresResolver(const CaresResolver&) = delete;
    CaresResolver& operator=(const CaresResolver&) = delete;

    // False when c-ares could not be set up or the server text is not an address and port;
    // such a resolver answers every name with false.
    bool Ready() const { return channel_ != nullptr; }
    // The name exists as an A record. The answer comes within the time bound: an unreachable,
    // silent or garbled server means false.
    bool Resolves(const std::string& hostName) override;

  private:
    ares_channeldata* channel_ = nullptr;
    bool libraryStarted_ = false;
    std::chrono::milliseconds timeBound_;
};

}  // namespace velmora
