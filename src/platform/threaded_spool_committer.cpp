#include "platform/threaded_spool_committer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QMetaObject>
#include <cerrno>
#include <cstdio>
#include <set>
#include <utility>

namespace velmora {

namespace {

// Never replaces an existing file; where the file system lacks the flag a hard link refuses an
// existing name just the same.
int RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

int SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// A file whose sync failed after its rename leaves its final name before its client hears of
// the failure: the gateway would deliver it. False when it could not, and so stays.
bool TakeOut(const std::string& finalPath, const std::string& tempPath) {
    if (RenameNoReplace(finalPath, tempPath) == 0) return true;
    return ::unlink(finalPath.c_str()) == 0;
}

// The result of a job whose sync failed with error after its rename: the file back at its
// temporary name, or, where that failed, left where it is and counted as committed.
SpoolCommitResult FailedAfterRename(const SpoolCommitJob& job, std::string finalPath, int error) {
    if (!TakeOut(finalPath, job.tempPath)) {
        ::close(job.fd);
        return {0, std::move(finalPath), -1};
    }
    return {error, std::move(finalPath), job.fd};
}

// syncfs reports a failed write-back from Linux 5.8 on; before, it passed unseen.
bool SyncfsReportsErrors() {
    utsname u{};
    if (::uname(&u) != 0) return false;
    int major = 0, minor = 0;
    if (std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
    return major > 5 || (major == 5 && minor >= 8);
}

}  // namespace

ThreadedSpoolCommitter::ThreadedSpoolCommitter(int workers, SpoolCommitHooks hooks)
    : hooks_(std::move(hooks)), groupSync_(SyncfsReportsErrors()) {
    if (workers < 1) workers = 1;
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
    threads_.emplace_back([this] { GroupWork(); });
}

ThreadedSpoolCommitter::~ThreadedSpoolCommitter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    groupWork_.notify_all();
    for (std::thread& t : threads_) t.join();
    for (Finished& f : finished_)
        if (f.result.fd >= 0) ::close(f.result.fd);
    for (auto& [folder, handle] : syncHandles_) ::close(handle.fd);
}

void ThreadedSpoolCommitter::Submit(SpoolCommitJob job, Done done) {
    const bool group = job.sync == SpoolSync::Group && groupSync_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        (group ? groupQueue_ : queue_).push_back({std::move(job), std::move(done)});
        ++submitted_;
    }
    (group ? groupWork_ : work_).notify_one();
}

void ThreadedSpoolCommitter::Drain() {
    // A callback may hand in the file again under the next name: wait until nothing is left.
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            idle_.wait(lock, [this] { return completed_ == submitted_; });
            if (finished_.empty()) return;
        }
        Deliver();
    }
}

void ThreadedSpoolCommitter::Work() {
    for (;;) {
        Pending pending;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            pending = std::move(queue_.front());
            queue_.pop_front();
        }
        Finish(std::move(pending.done), Commit(pending.job));
    }
}

void ThreadedSpoolCommitter::Finish(Done done, SpoolCommitResult result) {
    bool first;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        first = finished_.empty();
        finished_.push_back({std::move(done), std::move(result)});
        ++completed_;
    }
    idle_.notify_all();
    // One queued delivery takes everything finished by the time it runs.
    if (first)
        QMetaObject::invokeMethod(
            &context_, [this] { Deliver(); }, Qt::QueuedConnection);
}

SpoolCommitResult ThreadedSpoolCommitter::Commit(const SpoolCommitJob& job) {
    SpoolCommitResult result;
    result.finalPath = job.folder + "/" + job.finalName;
    result.fd = job.fd;
    if (::fsync(job.fd) != 0) {
        result.error = errno;
        return result;
    }
    result.error = RenameNoReplace(job.tempPath, result.finalPath);
    if (result.error != 0) return result;
    const int error = SyncFolderCovering(job.folder, result.finalPath);
    if (error != 0) {
        result = FailedAfterRename(job, std::move(result.finalPath), error);
        // So that the name stays gone after a crash, where the disk still lets it.
        SyncFolder(job.folder);
        return result;
    }
    ::close(job.fd);
    result.fd = -1;
    return result;
}

ThreadedSpoolCommitter::FolderSync& ThreadedSpoolCommitter::SyncStateOf(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<FolderSync>& state = folders_[folder];
    if (!state) state = std::make_unique<FolderSync>();
    return *state;
}

int ThreadedSpoolCommitter::SyncFolderCovering(const std::string& folder,
                                               const std::string& finalPath) {
    FolderSync& state = SyncStateOf(folder);
    std::unique_lock<std::mutex> lock(state.mutex);
    const uint64_t mine = ++state.renamed;
    if (hooks_.renamed) hooks_.renamed(finalPath);
    while (state.synced < mine && state.syncing) state.changed.wait(lock);
    if (state.synced < mine) {
        // Nobody is syncing and this rename is not covered yet: sync for everyone renamed so far.
        state.syncing = true;
        if (hooks_.beforeFolderSync) {
            lock.unlock();
            hooks_.beforeFolderSync();
            lock.lock();
        }
        const uint64_t upTo = state.renamed;
        if (hooks_.folderSyncBegins) hooks_.folderSyncBegins();
        lock.unlock();
        int error = SyncFolder(folder);
        if (hooks_.folderSynced) error = hooks_.folderSynced(error);
        lock.lock();
        if (error != 0) state.failures.push_back({state.synced, upTo, error});
        state.synced = upTo;
        state.syncing = false;
        state.changed.notify_all();
    }
    for (const FolderSync::Failure& f : state.failures)
        if (mine > f.after && mine <= f.upTo) return f.error;
    return 0;
}

void ThreadedSpoolCommitter::GroupWork() {
    // Each round renames the files whose data the previous sync put on disk, then one sync
    // covers those names and the data of every file handed over since; a crash thus never
    // leaves a final name without its data.
    std::vector<Pending> durable;
    for (;;) {
        std::vector<Pending> named;
        for (Pending& p : durable) {
            std::string finalPath = p.job.folder + "/" + p.job.finalName;
            if (const int error = RenameNoReplace(p.job.tempPath, finalPath); error != 0) {
                Finish(std::move(p.done), {error, std::move(finalPath), p.job.fd});
                continue;
            }
            if (hooks_.renamed) hooks_.renamed(finalPath);
            named.push_back(std::move(p));
        }
        durable.clear();
        std::vector<Pending> fresh;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (named.empty())
                groupWork_.wait(lock, [this] { return stopping_ || !groupQueue_.empty(); });
            if (named.empty() && groupQueue_.empty()) return;
            fresh.assign(std::make_move_iterator(groupQueue_.begin()),
                         std::make_move_iterator(groupQueue_.end()));
            groupQueue_.clear();
        }
        if (hooks_.beforeFolderSync) hooks_.beforeFolderSync();
        if (hooks_.folderSyncBegins) hooks_.folderSyncBegins();
        std::map<std::string, int> errors;  // by folder: one sync each
        for (const std::vector<Pending>* list : {&named, &fresh})
            for (const Pending& p : *list) errors.emplace(p.job.folder, 0);
        for (auto& [folder, error] : errors) {
            error = SyncFileSystemOf(folder);
            if (hooks_.folderSynced) error = hooks_.folderSynced(error);
        }
        std::set<std::string> takenOut;
        for (Pending& p : named) {
            std::string finalPath = p.job.folder + "/" + p.job.finalName;
            if (const int error = errors[p.job.folder]; error != 0) {
                Finish(std::move(p.done), FailedAfterRename(p.job, std::move(finalPath), error));
                takenOut.insert(p.job.folder);
                continue;
            }
            ::close(p.job.fd);
            Finish(std::move(p.done), {0, std::move(finalPath), -1});
        }
        // So that the names stay gone after a crash, where the disk still lets it.
        for (const std::string& folder : takenOut) SyncFolder(folder);
        for (Pending& p : fresh) {
            // A failed write-back is reported once: the next sync would not say these are safe.
            if (const int error = errors[p.job.folder]; error != 0) {
                Finish(std::move(p.done), {error, p.job.folder + "/" + p.job.finalName, p.job.fd});
                continue;
            }
            durable.push_back(std::move(p));
        }
    }
}

int ThreadedSpoolCommitter::SyncFileSystemOf(const std::string& folder) {
    struct stat now {};
    if (::stat(folder.c_str(), &now) != 0) return errno;
    auto it = syncHandles_.find(folder);
    if (it != syncHandles_.end() && it->second.device != now.st_dev) {
        ::close(it->second.fd);
        syncHandles_.erase(it);
        it = syncHandles_.end();
    }
    if (it == syncHandles_.end()) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return errno;
        it = syncHandles_.emplace(folder, SyncHandle{fd, now.st_dev}).first;
    }
    return ::syncfs(it->second.fd) == 0 ? 0 : errno;
}

void ThreadedSpoolCommitter::Deliver() {
    std::vector<Finished> batch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        batch.swap(finished_);
    }
    for (Finished& f : batch) f.done(f.result);
}

}  // namespace velmora
