// DATA: the message text into the transaction's spool file under the slot's temporary name,
// then, once every check has passed, under its final spool name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/spool_committer.h"
#include "base/spool_file.h"
#include "state/latency_histogram.h"

namespace velmora {

struct SessionEngine;
struct Session;

// What a client is told before the session ends because its message could not be stored: out of
// room (a full disk, a missing spool folder) or another local failure; either way it keeps the
// message and tries again later.
std::string StorageFailureReply(int error);

class MessageReception {
  public:
    explicit MessageReception(SessionEngine& server) : server_(server) {}

    std::string Data(Session& s, const std::string& arg);
    // One message line with its CR LF; false when no reply is due.
    bool DataLine(Session& s, std::string_view line, std::string* reply);
    // The session ends: close the spool file, deleting it when the message was incomplete.
    void Abandon(Session& s, bool deleteTemp);

    std::string TempSpoolName(int slot) const;

    // Messages accepted since the start (whether or not the client was still there for the 250).
    uint64_t MessagesAccepted() const { return accepted_; }
    // From a message's final dot to its 250, for the clients that were told.
    const LatencyHistogram& DotToAccepted() const { return dotToAccepted_; }

  private:
    // The temporary file made off the event thread: the 354 and the session go on, or the
    // session's failure path.
    void Opened(Session& s, const std::string& path, const std::string& headers, int fd, int error);
    // The verdict on a finished message; empty when it went to be committed (the reply follows).
    std::string EndOfData(Session& s);
    // The file goes to the committer under the next free final name with the extension.
    void SubmitCommit(Session& s, int fd, std::string tempPath, std::string extension);
    // The committer's result, on the event thread: "250 Accepted" and the session goes on, or
    // the session's failure path.
    void Committed(Session& s, const std::string& tempPath, const std::string& extension,
                   const SpoolCommitResult& result);
    std::string TraceHeaders(const Session& s) const;

    SessionEngine& server_;
    uint64_t accepted_ = 0;
    std::vector<uint64_t> dotAtMs_;  // by slot: the tick of the final dot in commit
    LatencyHistogram dotToAccepted_{{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}};
};

}  // namespace velmora
