// Readiness reports reach a datagram socket named by NOTIFY_SOCKET, as a path or an abstract
// name, and nothing is sent when no service manager asked for them.
#include "platform/sd_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/temp_folder.h"

namespace velmora {
namespace {

// The service manager's end: a bound datagram socket; '@' names are abstract.
class ManagerSocket {
  public:
    explicit ManagerSocket(const std::string& name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        // The address length counts only the used bytes of sun_path: for "@abc" it is the offset
        // of sun_path plus 4, and the '@' becomes a leading NUL so the kernel treats the name as
        // abstract.
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (name[0] == '@') {
            address.sun_path[0] = '\0';
        } else {
            // A path name also counts its terminating NUL, which is already zero because address
            // was value-initialised.
            ++length;
        }
        // Tests assert bound() before using the socket, so a failed bind stops the test instead of
        // leaving it waiting for a datagram.
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    ~ManagerSocket() { ::close(fd_); }
    bool bound() const { return bound_; }
    // The next datagram, or "(nothing)" when none is waiting.
    std::string Receive() const {
        pollfd p{fd_, POLLIN, 0};
        // A zero timeout means Receive never waits, so a report that was never sent shows up as
        // "(nothing)" rather than a hang.
        if (::poll(&p, 1, 0) != 1) return "(nothing)";
        char buffer[256];
        const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
        return n < 0 ? "(error)" : std::string(buffer, static_cast<size_t>(n));
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

// Sets or clears NOTIFY_SOCKET for one scope; the destructor always unsets it, so no later case
// inherits the value.
class NotifySocketEnv {
  public:
    explicit NotifySocketEnv(const char* value) {
        if (value == nullptr) {
            ::unsetenv("NOTIFY_SOCKET");
        } else {
            ::setenv("NOTIFY_SOCKET", value, 1);
        }
    }
    ~NotifySocketEnv() { ::unsetenv("NOTIFY_SOCKET"); }
};

TEST(SdNotify, DeliversTheStateToPathAndAbstractSockets) {
    TempFolder folder;
    // One path inside the temp folder and one abstract name carrying the pid, so the same calls
    // are checked against both kinds of address.
    const std::string names[] = {
        folder.file("notify"),
        "@velmora-notify-test-" + std::to_string(::getpid()),
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ManagerSocket manager(name);
        ASSERT_TRUE(manager.bound());
        NotifySocketEnv env(name.c_str());
        EXPECT_TRUE(NotifyServiceManager("READY=1"));
        EXPECT_EQ(manager.Receive(), "READY=1");
        // NotifyServiceManagerAt takes the name directly, so it reaches the same socket without
        // reading the variable.
        EXPECT_TRUE(NotifyServiceManagerAt(name, "RELOADING=1\nSTATUS=re-reading"));
        EXPECT_EQ(manager.Receive(), "RELOADING=1\nSTATUS=re-reading");
    }
}

TEST(SdNotify, ReportsFalseWithoutAManagerOrWithAnUnusableName) {
    TempFolder folder;
    const struct {
        const char* env;
        const char* why;
    } cases[] = {
        {nullptr, "not started by a service manager"},
        {"", "empty variable"},
        {"relative/notify", "neither a path nor an abstract name"},
        {"/nonexistent-velmora-dir/notify", "nobody listens there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        NotifySocketEnv env(c.env);
        EXPECT_FALSE(NotifyServiceManager("READY=1"));
    }
    // With the leading '/' the path is two bytes longer than sun_path, so it cannot fit in an
    // address and is expected to fail.
    const std::string tooLong(sizeof(sockaddr_un::sun_path) + 1, 'x');
    EXPECT_FALSE(NotifyServiceManagerAt("/" + tooLong, "READY=1"));
}

}  // namespace
}  // namespace velmora
