// The spool commit on a few worker threads: each syncs a file and gives it its final name, and one
// sync of the folder covers every name given since the previous one, so that sessions no longer
// wait for each other's syncs. Results go back to the thread that made the committer through its
// Qt event loop.
#pragma once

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
// folder's numbering is held, so that their order is the true order; they must not wait.
struct SpoolCommitHooks {
    std::function<void(const std::string& finalPath)> renamed;  // locked
    std::function<void()> beforeFolderSync;                     // may wait
    std::function<void()> folderSyncBegins;                     // locked: what it covers is fixed
    std::function<void()> folderSynced;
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

    void Work();
    SpoolCommitResult Commit(const SpoolCommitJob& job);
    int SyncFolderCovering(const std::string& folder, const std::string& finalPath);
    FolderSync& SyncStateOf(const std::string& folder);
    void Deliver();

    SpoolCommitHooks hooks_;
    QObject context_;  // lives on the event thread: the queued deliveries run there

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::deque<Pending> queue_;
    std::vector<Finished> finished_;
    uint64_t submitted_ = 0;
    uint64_t completed_ = 0;
    bool stopping_ = false;
    std::map<std::string, std::unique_ptr<FolderSync>> folders_;
    std::vector<std::thread> threads_;
};

}  // namespace velmora
