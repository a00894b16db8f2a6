// The two logging operations every subsystem reports through, and a trace beside them.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

class LogSink {
  public:
    virtual ~LogSink() = default;
    // Window log line; index is a session slot or -1.
    virtual void LogLine(int index, const std::string& text) = 0;
    // Protocol-log outcome of a reply or event; index is a session slot or -1.
    virtual void LogOutcome(int index, const std::string& text) = 0;
    // The same for a connection without a session of its own (refused at once): its address,
    // in host byte order, stands where a session's would.
    virtual void LogOutcomeOf(int index, uint32_t address, const std::string& text) {
        (void)address;
        LogOutcome(index, text);
    }
    // A line for following a session step by step, kept out of the window log and the log
    // files; nowhere unless the sink sends it somewhere.
    virtual void TraceLine(int /*index*/, const std::string& /*text*/) {}
};

}  // namespace velmora
