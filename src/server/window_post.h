// A window of another program of the gateway (the router, the watchdog), found by its title and
// posted to; a restarted program has a new handle, so a failed post looks it up once more.
#pragma once

#include <cstdint>
#include <string>

#include "base/host_services.h"

namespace velmora {

class WindowPost {
  public:
    // The title is read at each look-up: start-up fills it in after the wiring.
    WindowPost(HostServices& host, const std::string& title) : host_(host), title_(title) {}

    void Post(uint32_t message, int32_t wParam, int32_t lParam);
    int64_t Handle() const { return handle_; }

  private:
    HostServices& host_;
    const std::string& title_;
    int64_t handle_ = 0;
};

}  // namespace velmora
