// The threaded spool commit with real files and threads, in each way of syncing: every job lands
// once under its own name, an existing file is never replaced, a file is renamed only after its
// data was synced and reported only after a folder sync that followed the rename, one folder sync
// covers the files that came together, so does one file system sync, Drain waits for what is in
// flight, a failed sync leaves no file under its final name, and temporary files are made off the
// event thread.
#include "platform/threaded_spool_committer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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
#include <ostream>
#include <thread>
#include <vector>

#include "support/temp_folder.h"

namespace velmora {

namespace {

const char* Name(SpoolSync sync) {
    switch (sync) {
        case SpoolSync::Group:
            return "group";
        case SpoolSync::File:
            return "file";
        case SpoolSync::FileSystem:
            return "filesystem";
    }
    return "?";
}

}  // namespace

void PrintTo(SpoolSync sync, std::ostream* out) {
    *out << Name(sync);
}

namespace {

// A finished temporary file as the engine leaves it: written, still open.
SpoolCommitJob MakeJob(const TempFolder& folder, const std::string& temp,
                       const std::string& finalName, const std::string& body,
                       SpoolSync sync = SpoolSync::Group) {
    SpoolCommitJob job;
    job.tempPath = folder.write(temp, body);
    job.fd = ::open(job.tempPath.c_str(), O_RDWR | O_CLOEXEC);
    job.folder = folder.path();
    job.finalName = finalName;
    job.sync = sync;
    return job;
}

// Holds the first sync until released, so that jobs handed over meanwhile wait behind it.
class Gate {
  public:
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (passed_++ == 0) changed_.wait(lock, [this] { return open_; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool Reached() {
        std::lock_guard<std::mutex> lock(mutex_);
        return passed_ > 0;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int passed_ = 0;
    bool open_ = false;
};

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
    // True when a folder sync started after the event and has completed.
    bool SyncedAfter(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        bool seen = false, started = false;
        for (const std::string& e : events_) {
            if (e == event) seen = true;
            if (seen && e == "sync starting") started = true;
            if (started && e == "synced") return true;
        }
        return false;
    }
    // True when the event first came before the event then.
    bool Before(const std::string& first, const std::string& then) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& e : events_) {
            if (e == first) return true;
            if (e == then) return false;
        }
        return false;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

SpoolCommitHooks JournalHooks(Journal& journal) {
    SpoolCommitHooks hooks;
    hooks.fileSynced = [&journal](const std::string& path, int error) {
        journal.Add("data synced " + path);
        return error;
    };
    hooks.renamed = [&journal](const std::string& path) { journal.Add("renamed " + path); };
    hooks.folderSyncBegins = [&journal] { journal.Add("sync starting"); };
    hooks.folderSynced = [&journal](int error) {
        journal.Add("synced");
        return error;
    };
    return hooks;
}

class EachSync : public ::testing::TestWithParam<SpoolSync> {};
INSTANTIATE_TEST_SUITE_P(Ways, EachSync,
                         ::testing::Values(SpoolSync::Group, SpoolSync::File,
                                           SpoolSync::FileSystem),
                         [](const auto& info) { return std::string(Name(info.param)); });

TEST_P(EachSync, ManyConcurrentJobsAllLandAfterASyncOnTheEventThread) {
    TempFolder folder;
    Journal journal;
    ThreadedSpoolCommitter committer(4, JournalHooks(journal));
    constexpr int kJobs = 120;
    const std::thread::id eventThread = std::this_thread::get_id();
    std::map<int, SpoolCommitResult> results;
    int notSynced = 0, renamedBeforeDataSynced = 0, offThread = 0;
    for (int i = 0; i < kJobs; ++i) {
        const std::string name = "S" + std::to_string(1000000 + i) + ".IN";
        SpoolCommitJob job = MakeJob(folder, "T" + std::to_string(i) + ".$$$", name,
                                     "message " + std::to_string(i), GetParam());
        const std::string dataSynced = "data synced " + job.tempPath;
        committer.Submit(std::move(job), [&, i, dataSynced](const SpoolCommitResult& r) {
            if (std::this_thread::get_id() != eventThread) ++offThread;
            if (!journal.SyncedAfter("renamed " + r.finalPath)) ++notSynced;
            if (!journal.Before(dataSynced, "renamed " + r.finalPath)) ++renamedBeforeDataSynced;
            EXPECT_EQ(results.count(i), 0u) << "reported twice: " << i;
            results[i] = r;
        });
    }
    EXPECT_TRUE(results.empty()) << "a result came back inside Submit";
    SpinUntil([&] { return results.size() == kJobs; });
    ASSERT_EQ(results.size(), static_cast<size_t>(kJobs));
    EXPECT_EQ(offThread, 0);
    EXPECT_EQ(notSynced, 0);
    EXPECT_EQ(renamedBeforeDataSynced, 0);
    for (const auto& [i, r] : results) {
        EXPECT_EQ(r.error, 0) << i;
        EXPECT_EQ(r.fd, -1) << "a committed file stays open";
        EXPECT_EQ(r.finalPath, folder.file("S" + std::to_string(1000000 + i) + ".IN"));
        EXPECT_EQ(folder.read("S" + std::to_string(1000000 + i) + ".IN"),
                  "message " + std::to_string(i));
        EXPECT_FALSE(std::filesystem::exists(folder.file("T" + std::to_string(i) + ".$$$")));
    }
}

TEST_P(EachSync, ATakenNameIsReportedAndTheFileCanGoUnderTheNext) {
    TempFolder folder;
    folder.write("S0000007.IN", "older message");
    ThreadedSpoolCommitter committer(2);
    std::vector<SpoolCommitResult> results;
    auto record = [&](const SpoolCommitResult& r) { results.push_back(r); };
    committer.Submit(MakeJob(folder, "T.$$$", "S0000007.IN", "new message", GetParam()), record);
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
    again.sync = GetParam();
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
    hooks.folderSynced = [&](int error) {
        ++syncs;
        return error;
    };
    ThreadedSpoolCommitter committer(kWorkers, hooks);
    int done = 0;
    for (int i = 0; i < kWorkers; ++i)
        committer.Submit(
            MakeJob(folder, "T" + std::to_string(i), "S" + std::to_string(i), "x", SpoolSync::File),
            [&](const SpoolCommitResult& r) {
                EXPECT_EQ(r.error, 0);
                ++done;
            });
    SpinUntil([&] { return done == kWorkers; });
    EXPECT_EQ(done, kWorkers);
    EXPECT_EQ(renamed, kWorkers);
    EXPECT_EQ(syncs.load(), 1);
}

// Files handed over while a group's folder sync is under way form the next group and share one
// folder sync (and, syncing the file system, one file system sync). Their data is synced at once,
// file by file, or by the file system sync in their group's turn.
TEST(ThreadedSpoolCommitter, FilesHandedOverDuringAGroupsStepShareItsNextSync) {
    struct Case {
        SpoolSync mode;
        int syncedBeforeTurn;  // data syncs reported before the first group's step ends
        int fileSystemSyncs;
    };
    for (const Case& c : {Case{SpoolSync::Group, 11, 0}, Case{SpoolSync::FileSystem, 1, 2}}) {
        SCOPED_TRACE(c.fileSystemSyncs == 0 ? "group" : "filesystem");
        TempFolder folder;
        Gate gate;
        std::atomic<int> dataSynced{0}, fileSystemSyncs{0}, folderSyncs{0};
        SpoolCommitHooks hooks;
        hooks.fileSynced = [&](const std::string&, int error) {
            ++dataSynced;
            return error;
        };
        hooks.fileSystemSynced = [&](int error) {
            ++fileSystemSyncs;
            return error;
        };
        hooks.beforeFolderSync = [&] { gate.Wait(); };
        hooks.folderSynced = [&](int error) {
            ++folderSyncs;
            return error;
        };
        ThreadedSpoolCommitter committer(4, hooks);
        int done = 0;
        auto count = [&](const SpoolCommitResult& r) {
            EXPECT_EQ(r.error, 0);
            ++done;
        };
        committer.Submit(MakeJob(folder, "T0", "S0", "first", c.mode), count);
        SpinUntil([&] { return gate.Reached(); });
        for (int i = 1; i <= 10; ++i)
            committer.Submit(
                MakeJob(folder, "T" + std::to_string(i), "S" + std::to_string(i), "m", c.mode),
                count);
        SpinUntil([&] { return dataSynced == c.syncedBeforeTurn; });
        EXPECT_EQ(dataSynced.load(), c.syncedBeforeTurn);
        EXPECT_EQ(done, 0);
        gate.Open();
        SpinUntil([&] { return done == 11; });
        EXPECT_EQ(done, 11);
        EXPECT_EQ(dataSynced.load(), 11);
        EXPECT_EQ(fileSystemSyncs.load(), c.fileSystemSyncs);
        EXPECT_EQ(folderSyncs.load(), 2);
        EXPECT_EQ(folder.read("S0"), "first");
        EXPECT_EQ(folder.read("S10"), "m");
    }
}

TEST_P(EachSync, DrainWaitsForCommitsInFlightAndDeliversTheirResults) {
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
            MakeJob(folder, "T" + std::to_string(i), name, "m", GetParam()),
            [&](const SpoolCommitResult& r) {
                if (r.error == EEXIST) {
                    // The taken name goes again under another during the drain.
                    ++retried;
                    SpoolCommitJob again{r.fd, folder.file("T0"), folder.path(), "S2", GetParam()};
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

// A sync that fails (EIO from the disk) fails every job it was to cover, and none of their files
// is left under its final name, where the gateway would deliver a message its client was told
// had failed; the file is back at its temporary name, whole and open, and later jobs go on.
struct FailedSync {
    SpoolSync sync;
    int failingFolderSync;          // the number of the folder sync that fails, from 1; 0 none
    std::string failingData;        // the temporary file whose data sync fails; empty none
    std::vector<int> expected;      // the errno each of the three jobs gets
    int failingFileSystemSync = 0;  // the number of the file system sync that fails, from 1
};

void PrintTo(const FailedSync& c, std::ostream* out) {
    *out << Name(c.sync) << " folder sync " << c.failingFolderSync << " data " << c.failingData
         << " file system sync " << c.failingFileSystemSync;
}

class SyncFailure : public ::testing::TestWithParam<FailedSync> {};
INSTANTIATE_TEST_SUITE_P(Cases, SyncFailure,
                         ::testing::Values(
                             // Grouped: the first job alone, then the other two together.
                             FailedSync{SpoolSync::Group, 1, "", {EIO, 0, 0}},
                             FailedSync{SpoolSync::Group, 2, "", {0, EIO, EIO}},
                             FailedSync{SpoolSync::Group, 0, "T1", {0, EIO, 0}},
                             // One worker, one folder sync per job.
                             FailedSync{SpoolSync::File, 1, "", {EIO, 0, 0}},
                             FailedSync{SpoolSync::File, 2, "", {0, EIO, 0}},
                             FailedSync{SpoolSync::File, 0, "T2", {0, 0, EIO}},
                             // A group per file system sync, as for the grouped files.
                             FailedSync{SpoolSync::FileSystem, 1, "", {EIO, 0, 0}},
                             FailedSync{SpoolSync::FileSystem, 2, "", {0, EIO, EIO}},
                             FailedSync{SpoolSync::FileSystem, 0, "T1", {0, EIO, 0}},
                             FailedSync{SpoolSync::FileSystem, 0, "", {EIO, 0, 0}, 1},
                             FailedSync{SpoolSync::FileSystem, 0, "", {0, EIO, EIO}, 2}),
                         [](const auto& info) {
                             const FailedSync& c = info.param;
                             std::string name = Name(c.sync);
                             if (c.failingFolderSync > 0)
                                 return name + "_folder" + std::to_string(c.failingFolderSync);
                             if (c.failingFileSystemSync > 0)
                                 return name + "_filesystem" +
                                        std::to_string(c.failingFileSystemSync);
                             return name + "_data" + c.failingData;
                         });

TEST_P(SyncFailure, FailedJobsLeaveNoFileUnderTheFinalNameAndLaterOnesCommit) {
    const FailedSync& c = GetParam();
    TempFolder folder;
    Gate gate;
    std::atomic<int> folderSyncs{0}, dataSyncs{0}, fileSystemSyncs{0};
    SpoolCommitHooks hooks;
    hooks.fileSynced = [&](const std::string& path, int error) {
        ++dataSyncs;
        return !c.failingData.empty() && path == folder.file(c.failingData) ? EIO : error;
    };
    // The first group's step is held (at its file system sync where it has one, which may fail
    // before any folder sync) so that the other two form the next group.
    const bool fileSystem = c.sync == SpoolSync::FileSystem;
    hooks.fileSystemSynced = [&](int error) {
        if (fileSystem) gate.Wait();
        return ++fileSystemSyncs == c.failingFileSystemSync ? EIO : error;
    };
    hooks.beforeFolderSync = [&] {
        if (!fileSystem) gate.Wait();
    };
    hooks.folderSynced = [&](int error) {
        return ++folderSyncs == c.failingFolderSync ? EIO : error;
    };
    ThreadedSpoolCommitter committer(1, hooks);
    std::map<int, SpoolCommitResult> results;
    auto submit = [&](int i) {
        committer.Submit(MakeJob(folder, "T" + std::to_string(i), "S" + std::to_string(i),
                                 "message " + std::to_string(i), c.sync),
                         [&, i](const SpoolCommitResult& r) { results[i] = r; });
    };
    submit(0);
    SpinUntil([&] { return gate.Reached(); });
    submit(1);
    submit(2);
    if (c.sync == SpoolSync::Group) SpinUntil([&] { return dataSyncs == 3; });
    gate.Open();
    SpinUntil([&] { return results.size() == 3; });
    ASSERT_EQ(results.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const SpoolCommitResult& r = results[i];
        const std::string body = "message " + std::to_string(i);
        EXPECT_EQ(r.error, c.expected[static_cast<size_t>(i)]) << i;
        if (r.error == 0) {
            EXPECT_EQ(r.fd, -1) << i;
            EXPECT_EQ(folder.read("S" + std::to_string(i)), body);
            continue;
        }
        EXPECT_FALSE(std::filesystem::exists(folder.file("S" + std::to_string(i)))) << i;
        EXPECT_EQ(folder.read("T" + std::to_string(i)), body) << i;
        ASSERT_GE(r.fd, 0) << i;
        EXPECT_EQ(::lseek(r.fd, 0, SEEK_END), static_cast<off_t>(body.size())) << "not its file";
        ::close(r.fd);
    }

    results.clear();
    submit(3);
    SpinUntil([&] { return results.size() == 1; });
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[3].error, 0);
    EXPECT_EQ(folder.read("S3"), "message 3");
}

// A message's temporary file is made off the event thread: private whatever the umask, a file or
// a link left at its name replaced (the link's target untouched), failures reported, and two
// opens of one name made in the order asked, so the later transaction owns the name.
TEST(ThreadedSpoolCommitter, OpensMakeFreshPrivateFilesInTheOrderAsked) {
    TempFolder folder;
    folder.write("target", "not to be touched");
    folder.write("VLSMTP2.$$$", "left by an earlier transaction");
    ASSERT_EQ(::symlink(folder.file("target").c_str(), folder.file("VLSMTP3.$$$").c_str()), 0);
    ThreadedSpoolCommitter committer(2);
    const std::thread::id eventThread = std::this_thread::get_id();
    struct Outcome {
        int fd = -2, error = -1;
    };
    std::map<std::string, Outcome> outcomes;
    int offThread = 0;
    auto open = [&](const std::string& key, const std::string& path) {
        committer.Open(path, [&, key](int fd, int error) {
            if (std::this_thread::get_id() != eventThread) ++offThread;
            outcomes[key] = {fd, error};
        });
    };
    const mode_t oldMask = ::umask(077);
    open("first", folder.file("VLSMTP1.$$$"));
    open("again", folder.file("VLSMTP1.$$$"));
    open("left", folder.file("VLSMTP2.$$$"));
    open("link", folder.file("VLSMTP3.$$$"));
    open("missing", folder.file("NO.DIR/VLSMTP4.$$$"));
    EXPECT_TRUE(outcomes.empty()) << "a result came back inside Open";
    SpinUntil([&] { return outcomes.size() == 5; });
    ::umask(oldMask);
    ASSERT_EQ(outcomes.size(), 5u);
    EXPECT_EQ(offThread, 0);

    for (const char* key : {"first", "again", "left", "link"}) {
        const Outcome& o = outcomes[key];
        ASSERT_GE(o.fd, 0) << key;
        EXPECT_EQ(o.error, 0) << key;
        struct stat st {};
        ASSERT_EQ(::fstat(o.fd, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << key;
        EXPECT_EQ(st.st_size, 0) << key;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << key;
    }
    struct stat first {
    }, again{}, named{};
    ::fstat(outcomes["first"].fd, &first);
    ::fstat(outcomes["again"].fd, &again);
    ASSERT_EQ(::stat(folder.file("VLSMTP1.$$$").c_str(), &named), 0);
    EXPECT_EQ(named.st_ino, again.st_ino) << "the later open owns the name";
    EXPECT_EQ(first.st_nlink, 0u) << "the earlier file was replaced";
    EXPECT_EQ(folder.read("target"), "not to be touched");
    EXPECT_EQ(outcomes["missing"].fd, -1);
    EXPECT_EQ(outcomes["missing"].error, ENOENT);
    for (auto& [key, o] : outcomes)
        if (o.fd >= 0) ::close(o.fd);
}

// A creation that takes long (a busy folder, a slow disk) holds up no other name's, while a
// second open of its own name still waits for it.
TEST(ThreadedSpoolCommitter, ASlowOpenHoldsUpOnlyItsOwnName) {
    TempFolder folder;
    const std::string slow = folder.file("VLSMTP1.$$$");
    Gate gate;
    std::atomic<int> slowStarts{0};
    SpoolCommitHooks hooks;
    hooks.beforeOpen = [&](const std::string& path) {
        if (path != slow) return;
        ++slowStarts;
        gate.Wait();
    };
    ThreadedSpoolCommitter committer(1, hooks, 1);
    std::map<std::string, int> fds;
    auto open = [&](const std::string& key, const std::string& path) {
        committer.Open(path, [&, key](int fd, int) { fds[key] = fd; });
    };
    open("slow", slow);
    open("slow again", slow);
    open("other", folder.file("VLSMTP2.$$$"));
    SpinUntil([&] { return fds.count("other") == 1; });
    EXPECT_EQ(fds.count("other"), 1u);
    EXPECT_TRUE(gate.Reached());
    EXPECT_EQ(fds.count("slow"), 0u);
    EXPECT_EQ(slowStarts.load(), 1) << "the name's second open began before its first ended";

    gate.Open();
    SpinUntil([&] { return fds.size() == 3; });
    ASSERT_EQ(fds.size(), 3u);
    struct stat again {
    }, named{};
    ASSERT_EQ(::fstat(fds["slow again"], &again), 0);
    ASSERT_EQ(::stat(slow.c_str(), &named), 0);
    EXPECT_EQ(named.st_ino, again.st_ino) << "the later open owns the name";
    for (auto& [key, fd] : fds)
        if (fd >= 0) ::close(fd);
}

TEST(ThreadedSpoolCommitter, DrainWaitsForOpensToo) {
    TempFolder folder;
    ThreadedSpoolCommitter committer(1);
    int opened = 0;
    for (int i = 0; i < 20; ++i)
        committer.Open(folder.file("T" + std::to_string(i)), [&](int fd, int error) {
            EXPECT_EQ(error, 0);
            ::close(fd);
            ++opened;
        });
    committer.Drain();
    EXPECT_EQ(opened, 20);
}

}  // namespace
}  // namespace velmora
