// The message date of trace headers and notices: local time with offset and zone text, built
// from the Clock so tests can set any zone.
#pragma once

#include <string>

#include "base/clock.h"

namespace velmora {

// The current local time as an RFC 2822 date with zone text.
std::string RfcTime(const Clock& clock);
// The offset text with its trailing blank, e.g. "+0100 " or "-0000 ".
std::string OffsetText(int offsetMinutes);

}  // namespace velmora
