// What the rules need of the operating system beyond files: window messages to the gateway's
// programs, the pop-up mailslot, starting a program and the beep. What the window shows goes to
// the server's observer instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

// The message a starting copy posts to the running one's endpoint (with 1): show the window.
constexpr uint32_t kShowMessage = 24;

class HostServices {
  public:
    virtual ~HostServices() = default;
    // Handle of a top-level window (endpoint) with this title, 0 when there is none.
    virtual int64_t FindWindow(const std::string& title) = 0;
    // Posts a message; false when the window is gone.
    virtual bool PostMessage(int64_t handle, uint32_t message, int32_t wParam, int32_t lParam) = 0;
    // Writes one message to the gateway's pop-up mailslot; false when no mailslot exists.
    virtual bool WriteMailslot(const std::string& message) = 0;
    // Starts a program hidden with an argument list, without waiting and without a shell.
    virtual bool StartProgram(const std::string& program, const std::vector<std::string>& args) = 0;
    virtual void Beep() = 0;
};

}  // namespace velmora
