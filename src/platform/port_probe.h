// Whether the listener could be opened, asked of the system with a socket that is closed at
// once: --check uses it, and a failed listen takes its reason from the same errno texts.
#pragma once

#include <string>

namespace velmora {

// Empty when a TCP socket can bind and listen on address:port (IPv4, dotted), else the system's
// error text ("Address already in use", "Permission denied").
std::string ProbeListen(const std::string& address, int port);

}  // namespace velmora
