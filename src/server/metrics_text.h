// The run's figures in the text format a Prometheus server scrapes.
#pragma once

#include <string>

namespace velmora {

class Server;

// sharedStateUp: 1 while the learned state shared with other servers answers, or while there
// is none to share.
std::string MetricsText(Server& server, bool sharedStateUp);

}  // namespace velmora
