// The two logging operations every subsystem reports through.
#pragma once

#include <string>

namespace velmora {

class LogSink {
  public:
    virtual ~LogSink() = default;
    // Window log line; index is a session slot or -1.
    virtual void LogLine(int index, const std::string& text) = 0;
    // Protocol-log outcome of a reply or event; index is a session slot or -1.
    virtual void LogOutcome(int index, const std::string& text) = 0;
};

}  // namespace velmora
