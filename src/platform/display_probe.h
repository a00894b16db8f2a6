// Whether a window can be shown: a Qt platform chosen, a Wayland socket, or an X server that
// answers. Without a display every run is headless.
#pragma once

#include <string>

namespace velmora {

bool DisplayAvailable();
// A local X display counts only when its server answers, so that a stale DISPLAY leads to the
// headless run instead of an abort; a remote one is left for Qt to try.
bool XServerReachable(const std::string& display);

}  // namespace velmora
