// The spool's file work off the event thread. Messages' temporary files are created on a few
// threads of their own, those of one name in the order asked. Commits are done the way each job
// asks. Group: the file's data is synced at once, beside the others' on a pool of threads; one
// thread then renames every file whose data is on disk and syncs the folder once for all of those
// names. File: a few workers each sync a file and rename it, and one folder sync covers every
// rename since the previous one. File system: the group thread takes every file handed over while
// it was busy, syncs the spool's file system once for all their data, renames them and syncs the
// folder once. Results go back to the thread that made the committer through its Qt event loop.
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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/spool_committer.h"

namespace velmora {

// Observation points for tests, run on worker threads. Those marked "locked" run while the
// folder's numbering is held (file syncs), so that their order is the true order; they must not
// wait. A group's renames and folder sync run on one thread, where every hook sees the true order.
struct SpoolCommitHooks {
    // After the sync of a file's data, with the file's temporary path and the errno; gives back
    // the errno to go on with, so that a test can fail a sync that worked.
    std::function<int(const std::string& tempPath, int error)> fileSynced;
    std::function<void(const std::string& finalPath)> renamed;  // locked
    std::function<void()> beforeFolderSync;                     // may wait
    std::function<void()> folderSyncBegins;                     // locked: what it covers is fixed
    // After each folder sync, with its errno; gives back the errno to go on with.
    std::function<int(int error)> folderSynced;
    // Before a temporary file is created, with its path; may wait.
    std::function<void(const std::string& path)> beforeOpen;
    // After each sync of a group's file system, with its errno; gives back the errno to go on
    // with. fileSynced then follows for each file of the group with that errno.
    std::function<int(int error)> fileSystemSynced;
};

class ThreadedSpoolCommitter : public SpoolCommitter {
  public:
    // workers sync files one by one; dataWorkers sync the data of grouped files side by side.
    explicit ThreadedSpoolCommitter(int workers = 4, SpoolCommitHooks hooks = {},
                                    int dataWorkers = 32);
    // Finishes the jobs already handed over but runs no more callbacks: Drain first.
    ~ThreadedSpoolCommitter() override;
    ThreadedSpoolCommitter(const ThreadedSpoolCommitter&) = delete;
    ThreadedSpoolCommitter& operator=(const ThreadedSpoolCommitter&) = delete;

    void Open(std::string path, Opened opened) override;
    void Submit(SpoolCommitJob job, Done done) override;
    void Drain() override;

  private:
    struct Pending {
        SpoolCommitJob job;
        Done done;
    };
    struct PendingOpen {
        std::string path;
        Opened opened;
    };
    struct Finished {
        std::function<void()> deliver;
        int fd = -1;  // a file the delivery hands over, closed when it never runs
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
    // A folder kept open for its syncs: its record of write-back errors then sees every one since
    // the previous sync through it.
    struct SyncHandle {
        int fd = -1;
        dev_t device = 0;
        ino_t inode = 0;
    };

    void Work();
    void DataWork();
    void GroupWork();
    void OpenWork();
    SpoolCommitResult Commit(const SpoolCommitJob& job);
    int SyncData(const SpoolCommitJob& job);
    int SyncFolderCovering(const std::string& folder, const std::string& finalPath);
    FolderSync& SyncStateOf(const std::string& folder);
    int GroupFolderHandle(const std::string& folder, int& fd);
    int SyncGroupFolder(const std::string& folder);
    void SyncFileSystems(std::vector<Pending>& group, std::vector<Pending>& durable);
    void Finish(Done done, SpoolCommitResult result);
    void Finish(Finished finished);
    void Deliver();

    SpoolCommitHooks hooks_;
    QObject context_;  // lives on the event thread: the queued deliveries run there

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable dataWork_;
    std::condition_variable groupWork_;
    std::condition_variable openWork_;
    std::condition_variable idle_;
    std::deque<Pending> queue_;      // file syncs
    std::deque<Pending> dataQueue_;  // grouped files whose data is to be synced
    std::deque<Pending> durable_;    // grouped files whose data is on disk, to be renamed
    std::deque<Pending> unsynced_;   // files whose data waits for the next file system sync
    std::deque<PendingOpen> opens_;
    std::set<std::string> opening_;  // paths being created now: the next open of one waits
    std::vector<Finished> finished_;
    uint64_t submitted_ = 0;
    uint64_t completed_ = 0;
    bool stopping_ = false;
    int dataBusy_ = 0;  // data syncs under way: the group thread ends only after them
    std::map<std::string, std::unique_ptr<FolderSync>> folders_;
    std::map<std::string, SyncHandle> syncHandles_;  // the group thread's own
    std::vector<std::thread> threads_;
};

}  // namespace velmora
