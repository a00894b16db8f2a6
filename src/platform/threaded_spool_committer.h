// The spool commit off the event thread, done the way each job asks. Group: one thread renames the
// files whose data the previous file-system sync covered, then syncs the file system once for
// their names and for the data of every file handed over meanwhile. File: a few workers each sync
// a file and rename it, and one folder sync covers every rename since the previous one. Results
// go back to the thread that made the committer through its Qt event loop.
#pragma once

#include <sys/types.h>

#include <QObject>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/spool_committer.h"

namespace velmora {

// Observation points for tests, run on worker threads. Those marked "locked" run while the
// folder's numbering is held (file syncs), so that their order is the true order; they must not
// wait. Group syncs run on one thread, where every hook sees the true order.
struct SpoolCommitHooks {
    std::function<void(const std::string& finalPath)> renamed;  // locked
    std::function<void()> beforeFolderSync;                     // may wait
    std::function<void()> folderSyncBegins;                     // locked: what it covers is fixed
    // After each folder or file-system sync, with its errno; gives back the errno to go on with,
    // so that a test can fail a sync that worked.
    std::function<int(int error)> folderSynced;
};

class ThreadedSpoolCommitter : public SpoolCommitter {
  public:
    explicit ThreadedSpoolCommitter(int workers = 4, SpoolCommitHooks hooks = {});
    // Finishes the jobs already handed over but runs no more callbacks: Drain first.
    ~ThreadedSpoolCommitter() override;
    ThreadedSpoolCommitter(const ThreadedSpoolCommitter&) = delete;
    ThreadedSpoolCommitter& operator=(const ThreadedSpoolCommitter&) = delete;

    void Submit(SpoolCommitJob job, Done done) override;
    void Drain() override;

  private:
    struct Pending {
        SpoolCommitJob job;
        Done done;
    };
    struct Finished {
        Done done;
        SpoolCommitResult result;
    };
    // Renames are numbered as they complete; a folder sync covers all numbers up to the one taken
    // when it starts.
    struct FolderSync {
        std::mutex mutex;
        std::condition_variable changed;
        uint64_t renamed = 0;
        uint64_t synced = 0;
        bool syncing = false;
        struct Failure {
            uint64_t after, upTo;
            int error;
        };
        std::vector<Failure> failures;
    };
    // A folder kept open for syncfs: its own record of write-back errors then sees every one
    // since the previous sync through it, whoever else syncs that file system.
    struct SyncHandle {
        int fd = -1;
        dev_t device = 0;
    };

    void Work();
    void GroupWork();
    SpoolCommitResult Commit(const SpoolCommitJob& job);
    int SyncFolderCovering(const std::string& folder, const std::string& finalPath);
    FolderSync& SyncStateOf(const std::string& folder);
    int SyncFileSystemOf(const std::string& folder);
    void Finish(Done done, SpoolCommitResult result);
    void Deliver();

    SpoolCommitHooks hooks_;
    QObject context_;  // lives on the event thread: the queued deliveries run there
    bool
        groupSync_;  // false where syncfs cannot report a failed write: files are synced one by one

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable groupWork_;
    std::condition_variable idle_;
    std::deque<Pending> queue_;
    std::deque<Pending> groupQueue_;
    std::vector<Finished> finished_;
    uint64_t submitted_ = 0;
    uint64_t completed_ = 0;
    bool stopping_ = false;
    std::map<std::string, std::unique_ptr<FolderSync>> folders_;
    std::map<std::string, SyncHandle> syncHandles_;  // the group thread's own
    std::vector<std::thread> threads_;
};

}  // namespace velmora
