// The one DNS question the server asks: the address records of a host name. Asynchronous: the
// answer comes later as a call on the event thread, so a slow server stalls only the asker.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora {

struct DnsAnswer {
    enum class Kind : uint8_t {
        Addresses,   // the name has address records
        NoSuchName,  // NXDOMAIN, or the name has no address record
        Failed,      // SERVFAIL, a refused or garbled answer, no server to ask
        TimedOut,    // no answer within the time bound
    };
    Kind kind = Kind::Failed;
    std::vector<uint32_t> addresses;  // host byte order; filled only for Addresses
};

class Resolver {
  public:
    using Done = std::function<void(const DnsAnswer&)>;
    virtual ~Resolver() = default;
    // Asks for the A records of the name as it stands. done is called exactly once, within the
    // time bound, on the event thread; it may be called before Lookup returns.
    virtual void Lookup(const std::string& hostName, Done done) = 0;
    // Drops the lookup that is out: its done is never called.
    virtual void Cancel() = 0;
};

}  // namespace velmora
