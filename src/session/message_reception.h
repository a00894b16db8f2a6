// DATA: the message text into the transaction's spool file under the slot's temporary name,
// then, once every check has passed, under its final spool name. The session loop waits for the
// file steps; reception only tells it how each one ended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/settings.h"
#include "base/spool_committer.h"
#include "base/spool_file.h"
#include "session/protection.h"
#include "session/session.h"
#include "session/session_log.h"
#include "state/latency_histogram.h"
#include "state/smtp_keys.h"
#include "state/stat_counters.h"

namespace velmora {

// What a client is told before the session ends because its message could not be stored: out of
// room (a full disk, a missing spool folder) or another local failure; either way it keeps the
// message and tries again later.
std::string StorageFailureReply(int error);

// What one message line asks of the session loop.
enum class DataStep : uint8_t {
    Taken,   // nothing is answered yet
    Reply,   // the reply is due
    Commit,  // the finished file waits to be committed (Commit), then its reply
};

// How a file step (the temporary file made, the message committed) ended.
struct FileStepEnd {
    bool sessionGone = false;  // the session ended meanwhile: nobody is told
    std::string failure;       // the session fails with this, and reply when not empty
    std::string reply;         // the reply to send when the step succeeded
    bool inbound = false;      // a committed message for a local user
};

class MessageReception {
  public:
    using StepDone = std::function<void(Session&, const FileStepEnd&)>;

    MessageReception(SpoolFolder& spool, SpoolCommitter& committer, Protection& protection,
                     StatCounters& stats, SessionLog& log, const Clock& clock,
                     const Settings& settings, const SmtpSettings& smtp)
        : spool_(spool),
          committer_(committer),
          protection_(protection),
          stats_(stats),
          log_(log),
          clock_(clock),
          settings_(settings),
          smtp_(smtp) {}

    // The DATA command: a refusal, or empty when the temporary file is to be made (Open).
    std::string Data(Session& s, const std::string& arg);
    // Makes the temporary file off the event thread; done follows with the 354 or the failure.
    void Open(Session& s, StepDone done);
    // One message line with its CR LF.
    DataStep DataLine(Session& s, std::string_view line, std::string* reply);
    // Commits the finished message DataLine handed over; done follows with the 250 or the
    // failure.
    void Commit(Session& s, StepDone done);
    // The session ends: close the spool file, deleting it when the message was incomplete (a
    // message whose commit is in flight is complete: it is left to land).
    void Abandon(Session& s);

    std::string TempSpoolName(int slot) const;

    // Messages accepted since the start (whether or not the client was still there for the 250).
    uint64_t MessagesAccepted() const { return accepted_; }
    // From a message's final dot to its 250, for the clients that were told.
    const LatencyHistogram& DotToAccepted() const { return dotToAccepted_; }

  private:
    // A finished message on its way to its final name.
    struct Pending {
        int fd = -1;
        std::string tempPath;
        std::string extension;
        uint64_t dotAtMs = 0;
    };

    // The temporary file made off the event thread: the session's DATA begins, or its failure.
    void Opened(Session& s, const std::string& path, const std::string& headers, int fd, int error,
                const StepDone& done);
    // The verdict on a finished message; empty when it is to be committed.
    std::string EndOfData(Session& s);
    // The file goes to the committer under the next free final name with the extension.
    void SubmitCommit(Session& s, int fd, StepDone done);
    // The committer's result, on the event thread.
    void Committed(Session& s, const SpoolCommitResult& result, StepDone done);
    std::string TraceHeaders(const Session& s) const;

    SpoolFolder& spool_;
    SpoolCommitter& committer_;
    Protection& protection_;
    StatCounters& stats_;
    SessionLog& log_;
    const Clock& clock_;
    const Settings& settings_;
    const SmtpSettings& smtp_;
    uint64_t accepted_ = 0;
    std::vector<Pending> pending_;  // by slot
    LatencyHistogram dotToAccepted_{{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}};
};

}  // namespace velmora
