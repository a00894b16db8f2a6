// What the recipient look-ups need from the running server, passed by the caller on every call.
#pragma once

#include <cstdint>

#include "base/log_sink.h"
#include "base/settings.h"

namespace velmora {

struct AddressEnv {
    const Settings& settings;  // folders, KestovaMode, ServiceCodes, CurrentYear/Month, domains
    LogSink& log;              // directory read errors go to LogLine
    int32_t maxMailSize;       // the server-wide size limit in bytes
};

}  // namespace velmora
