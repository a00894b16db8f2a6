// The spool's file work away from the event thread: creating a message's temporary file, and
// committing the finished file under its final name. The engine hands over the open temporary
// file and the name it chose, and hears back later, on its own thread, once the file, its new
// name and the folder entry are all on disk (or why not).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace velmora {

// How a commit is made durable. Each puts the file's data on disk before it gets its final name
// and the name on disk before the result.
enum class SpoolSync : uint8_t {
    // Each file's data is synced at once, beside the others'; the files whose data reached the
    // disk while the previous folder sync ran are renamed together and share the next one.
    Group,
    // A few workers each sync a file and rename it; one folder sync covers the renames since
    // the previous one.
    File,
    // The files handed over while the previous group was being made durable form the next group:
    // one sync of the spool's whole file system puts all their data on disk, then they are
    // renamed and one folder sync covers the names. Fewest device flushes per message, but it
    // also waits for whatever else was written to that file system.
    FileSystem,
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
    using Opened = std::function<void(int fd, int error)>;

    virtual ~SpoolCommitter() = default;

    // Creates path as a new private file for a message, replacing a file left there and never
    // following a link; opened runs later on the event thread, never inside Open, with the
    // descriptor, or -1 and the errno. Opens of one path are made in the order asked.
    virtual void Open(std::string path, Opened opened) = 0;

    // Called on the event thread; done runs later on the event thread, never inside Submit.
    virtual void Submit(SpoolCommitJob job, Done done) = 0;

    // Blocks until every open and job asked for so far has finished and runs their callbacks
    // before returning. For the unload, on the event thread.
    virtual void Drain() = 0;
};

}  // namespace velmora
