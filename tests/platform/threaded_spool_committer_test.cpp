// The threaded spool commit with real files and threads: every job lands once under its own name,
// an existing file is never replaced, results arrive only after a folder sync that followed the
// rename, one sync covers renames that completed together, and Drain waits for what is in flight.
#include "platform/threaded_spool_committer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support/temp_folder.h"

namespace velmora {
namespace {

// A finished temporary file as the engine leaves it: written, still open.
SpoolCommitJob MakeJob(const TempFolder& folder, const std::string& temp,
                       const std::string& finalName, const std::string& body) {
    SpoolCommitJob job;
    job.tempPath = folder.write(temp, body);
    job.fd = ::open(job.tempPath.c_str(), O_RDWR | O_CLOEXEC);
    job.folder = folder.path();
    job.finalName = finalName;
    return job;
}

// Runs the event loop until done() or a generous limit; the limit only keeps a fault from hanging.
void SpinUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 6000 && !done(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The order of what the workers did, to check what each result had behind it.
class Journal {
  public:
    void Add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }
    // True when a folder sync started after the rename of path and has completed.
    bool SyncedAfterRename(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        bool renamed = false, started = false;
        for (const std::string& e : events_) {
            if (e == "renamed " + path) renamed = true;
            if (renamed && e == "sync starting") started = true;
            if (started && e == "synced") return true;
        }
        return false;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

SpoolCommitHooks JournalHooks(Journal& journal) {
    SpoolCommitHooks hooks;
    hooks.renamed = [&journal](const std::string& path) { journal.Add("renamed " + path); };
    hooks.folderSyncBegins = [&journal] { journal.Add("sync starting"); };
    hooks.folderSynced = [&journal] { journal.Add("synced"); };
    return hooks;
}

TEST(ThreadedSpoolCommitter, ManyConcurrentJobsAllLandAfterAFolderSyncOnTheEventThread) {
    TempFolder folder;
    Journal journal;
    ThreadedSpoolCommitter committer(4, JournalHooks(journal));
    constexpr int kJobs = 120;
    const std::thread::id eventThread = std::this_thread::get_id();
    std::map<int, SpoolCommitResult> results;
    int notSynced = 0, offThread = 0;
    for (int i = 0; i < kJobs; ++i) {
        const std::string name = "S" + std::to_string(1000000 + i) + ".IN";
        committer.Submit(
            MakeJob(folder, "T" + std::to_string(i) + ".$$$", name, "message " + std::to_string(i)),
            [&, i](const SpoolCommitResult& r) {
                if (std::this_thread::get_id() != eventThread) ++offThread;
                if (!journal.SyncedAfterRename(r.finalPath)) ++notSynced;
                EXPECT_EQ(results.count(i), 0u) << "reported twice: " << i;
                results[i] = r;
            });
    }
    EXPECT_TRUE(results.empty()) << "a result came back inside Submit";
    SpinUntil([&] { return results.size() == kJobs; });
    ASSERT_EQ(results.size(), static_cast<size_t>(kJobs));
    EXPECT_EQ(offThread, 0);
    EXPECT_EQ(notSynced, 0);
    for (const auto& [i, r] : results) {
        EXPECT_EQ(r.error, 0) << i;
        EXPECT_EQ(r.fd, -1) << "a committed file stays open";
        EXPECT_EQ(r.finalPath, folder.file("S" + std::to_string(1000000 + i) + ".IN"));
        EXPECT_EQ(folder.read("S" + std::to_string(1000000 + i) + ".IN"),
                  "message " + std::to_string(i));
        EXPECT_FALSE(std::filesystem::exists(folder.file("T" + std::to_string(i) + ".$$$")));
    }
}

TEST(ThreadedSpoolCommitter, ATakenNameIsReportedAndTheFileCanGoUnderTheNext) {
    TempFolder folder;
    folder.write("S0000007.IN", "older message");
    ThreadedSpoolCommitter committer(2);
    std::vector<SpoolCommitResult> results;
    auto record = [&](const SpoolCommitResult& r) { results.push_back(r); };
    committer.Submit(MakeJob(folder, "T.$$$", "S0000007.IN", "new message"), record);
    SpinUntil([&] { return results.size() == 1; });
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].error, EEXIST);
    EXPECT_EQ(folder.read("S0000007.IN"), "older message");
    ASSERT_GE(results[0].fd, 0) << "a failed job hands its file back";
    EXPECT_EQ(folder.read("T.$$$"), "new message");

    SpoolCommitJob again;
    again.fd = results[0].fd;
    again.tempPath = folder.file("T.$$$");
    again.folder = folder.path();
    again.finalName = "S0000008.IN";
    committer.Submit(std::move(again), record);
    SpinUntil([&] { return results.size() == 2; });
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].error, 0);
    EXPECT_EQ(folder.read("S0000008.IN"), "new message");
    EXPECT_EQ(folder.read("S0000007.IN"), "older message");
}

TEST(ThreadedSpoolCommitter, OneFolderSyncCoversRenamesThatCompletedMeanwhile) {
    TempFolder folder;
    constexpr int kWorkers = 4;
    std::mutex mutex;
    std::condition_variable changed;
    int renamed = 0;
    std::atomic<int> syncs{0};
    SpoolCommitHooks hooks;
    hooks.renamed = [&](const std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        ++renamed;
        changed.notify_all();
    };
    // The first sync waits until every worker has renamed its file.
    hooks.beforeFolderSync = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return renamed == kWorkers; });
    };
    hooks.folderSynced = [&] { ++syncs; };
    ThreadedSpoolCommitter committer(kWorkers, hooks);
    int done = 0;
    for (int i = 0; i < kWorkers; ++i)
        committer.Submit(MakeJob(folder, "T" + std::to_string(i), "S" + std::to_string(i), "x"),
                         [&](const SpoolCommitResult& r) {
                             EXPECT_EQ(r.error, 0);
                             ++done;
                         });
    SpinUntil([&] { return done == kWorkers; });
    EXPECT_EQ(done, kWorkers);
    EXPECT_EQ(renamed, kWorkers);
    EXPECT_EQ(syncs.load(), 1);
}

TEST(ThreadedSpoolCommitter, DrainWaitsForCommitsInFlightAndDeliversTheirResults) {
    TempFolder folder;
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    SpoolCommitHooks hooks;
    hooks.beforeFolderSync = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return released; });
    };
    ThreadedSpoolCommitter committer(3, hooks);
    int done = 0;
    int retried = 0;
    folder.write("S1", "taken");
    for (int i = 0; i < 10; ++i) {
        const std::string name = i == 0 ? "S1" : "S" + std::to_string(100 + i);
        committer.Submit(
            MakeJob(folder, "T" + std::to_string(i), name, "m"), [&](const SpoolCommitResult& r) {
                if (r.error == EEXIST) {
                    // The taken name goes again under another during the drain.
                    ++retried;
                    SpoolCommitJob again{r.fd, folder.file("T0"), folder.path(), "S2"};
                    committer.Submit(std::move(again), [&](const SpoolCommitResult& r2) {
                        EXPECT_EQ(r2.error, 0);
                        ++done;
                    });
                    return;
                }
                EXPECT_EQ(r.error, 0);
                ++done;
            });
    }
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    });
    committer.Drain();  // no event loop runs here: Drain itself must wait and deliver
    EXPECT_EQ(done, 10);
    EXPECT_EQ(retried, 1);
    EXPECT_EQ(folder.read("S2"), "m");
    EXPECT_EQ(folder.read("S1"), "taken");
    releaser.join();
}

}  // namespace
}  // namespace velmora
