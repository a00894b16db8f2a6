// The periodic re-reading of the [Start] settings of GATEWAY.INI.
#pragma once

#include "base/config_readers.h"
#include "base/settings.h"

namespace velmora {

// Reads the [Start] keys and SysPopup into settings, with their defaults and rules.
void ReadStartKeys(Settings& settings, const RegistrySource& registry);

}  // namespace velmora
