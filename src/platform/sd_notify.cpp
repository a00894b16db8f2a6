// Readiness reports to the service manager over a Unix datagram socket.
#include "platform/sd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace velmora {

bool NotifyServiceManager(const std::string& state) {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || *name == '\0') return false;
    return NotifyServiceManagerAt(name, state);
}

bool ServiceManagerWaits() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    return name != nullptr && *name != '\0';
}

bool NotifyServiceManagerAt(const std::string& socketName, const std::string& state) {
    // Only paths and abstract names; the vsock form of newer managers is not needed here.
    if (socketName.empty() || (socketName[0] != '/' && socketName[0] != '@')) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketName.size() > sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, socketName.data(), socketName.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size());
    if (socketName[0] == '@') {
        address.sun_path[0] = '\0';  // an abstract name: no terminating NUL is counted
    } else {
        if (socketName.size() == sizeof(address.sun_path)) return false;  // room for the NUL
        ++length;
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), length);
    ::close(fd);
    return sent == static_cast<ssize_t>(state.size());
}

}  // namespace velmora
