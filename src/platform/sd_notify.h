// Readiness and status reports to the service manager: one datagram to $NOTIFY_SOCKET, the
// protocol systemd documents, written out here so the server needs no libsystemd.
#pragma once

#include <string>

namespace velmora {

// Sends state (e.g. "READY=1", "RELOADING=1", "STOPPING=1") to the socket named by
// NOTIFY_SOCKET: a path, or an abstract name when it starts with '@'. False when the variable
// is unset or empty (not run by a service manager) or the send failed.
bool NotifyServiceManager(const std::string& state);

// True when a service manager waits for READY=1 (NOTIFY_SOCKET is set): a start it would wait
// for in vain should end instead.
bool ServiceManagerWaits();

// The same to an explicit socket name, for callers and tests that do not go through the
// environment.
bool NotifyServiceManagerAt(const std::string& socketName, const std::string& state);

}  // namespace velmora
