// Committing a finished spool file under its final name away from the event thread: the engine
// hands over the open temporary file and the name it chose, and hears back later, on its own
// thread, once the file, its new name and the folder entry are all on disk (or why not).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace velmora {

// How a commit is made durable. Both put the file's data on disk before it gets its final name
// and the name on disk before the result.
enum class SpoolSync : uint8_t {
    // One sync of the whole file system for every file that finished while the one before ran:
    // the device's flushes, not the messages, set the rate. It also writes out what other
    // programs left unwritten on that file system.
    Group,
    // A sync of each file, then one of the folder for the renames since the previous one.
    File,
};

struct SpoolCommitJob {
    int fd = -1;            // the finished temporary file, written in full, still open
    std::string tempPath;   // where that file is now
    std::string folder;     // the spool folder, without a trailing slash
    std::string finalName;  // the name inside folder it is to get; never replaces a file there
    SpoolSync sync = SpoolSync::Group;
};

struct SpoolCommitResult {
    int error = 0;          // 0: committed; else the errno, EEXIST when finalName was taken
    std::string finalPath;  // folder + "/" + finalName
    // Committed: the committer has closed the file (-1). Failed: the file is still open, still at
    // tempPath and the caller's again, to commit under another name or to discard; it is never
    // left under finalName when the sync after its rename failed.
    int fd = -1;
};

class SpoolCommitter {
  public:
    using Done = std::function<void(const SpoolCommitResult&)>;

    virtual ~SpoolCommitter() = default;

    // Called on the event thread; done runs later on the event thread, never inside Submit.
    virtual void Submit(SpoolCommitJob job, Done done) = 0;

    // Blocks until every job submitted so far has finished and runs their done callbacks before
    // returning. For the unload, on the event thread.
    virtual void Drain() = 0;
};

}  // namespace velmora
