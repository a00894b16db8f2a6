// The one DNS question the server asks: does a host name resolve? Blocking, with a time bound.
#pragma once

#include <string>

namespace velmora {

class Resolver {
  public:
    virtual ~Resolver() = default;
    // True when the name has an address record; false when it has none, or the lookup failed or
    // ran out of time.
    virtual bool Resolves(const std::string& hostName) = 0;
};

}  // namespace velmora
