// A file whose sync failed after its rename is taken out of its final name again before its
// client hears of it, since the gateway would deliver it. The creations of one name wait for each
// other, so a slot's temporary file is never made twice at once.
#include "platform/threaded_spool_committer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QMetaObject>
#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "base/private_file.h"

namespace velmora {

namespace {

constexpr int kOpenWorkers = 4;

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

// A file left at path by a transaction that ended (or planted there) is replaced, never followed.
int CreateAfresh(const std::string& path) {
    int fd = CreatePrivateFile(path);
    if (fd < 0 && errno == EEXIST) {
        ::unlink(path.c_str());
        fd = CreatePrivateFile(path);
    }
    return fd;
}

}  // namespace

ThreadedSpoolCommitter::ThreadedSpoolCommitter(int workers, SpoolCommitHooks hooks, int dataWorkers)
    : hooks_(std::move(hooks)) {
    for (int i = 0; i < std::max(workers, 1); ++i) threads_.emplace_back([this] { Work(); });
    for (int i = 0; i < std::max(dataWorkers, 1); ++i)
        threads_.emplace_back([this] { DataWork(); });
    threads_.emplace_back([this] { GroupWork(); });
    // More than one, so that a creation that waits long holds up no other session's DATA.
    for (int i = 0; i < kOpenWorkers; ++i) threads_.emplace_back([this] { OpenWork(); });
}

ThreadedSpoolCommitter::~ThreadedSpoolCommitter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    dataWork_.notify_all();
    groupWork_.notify_all();
    openWork_.notify_all();
    for (std::thread& t : threads_) t.join();
    for (Finished& f : finished_)
        if (f.fd >= 0) ::close(f.fd);
    for (auto& [folder, handle] : syncHandles_) ::close(handle.fd);
}

void ThreadedSpoolCommitter::Open(std::string path, Opened opened) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        opens_.push_back({std::move(path), std::move(opened)});
        ++submitted_;
    }
    openWork_.notify_one();
}

void ThreadedSpoolCommitter::OpenWork() {
    for (;;) {
        PendingOpen pending;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            auto next = opens_.end();
            openWork_.wait(lock, [&] {
                next = std::find_if(opens_.begin(), opens_.end(), [&](const PendingOpen& p) {
                    return opening_.count(p.path) == 0;
                });
                return next != opens_.end() || (stopping_ && opens_.empty());
            });
            if (next == opens_.end()) return;
            pending = std::move(*next);
            opens_.erase(next);
            opening_.insert(pending.path);
        }
        if (hooks_.beforeOpen) hooks_.beforeOpen(pending.path);
        const int fd = CreateAfresh(pending.path);
        const int error = fd < 0 ? errno : 0;
        std::string path = std::move(pending.path);
        Finish({[opened = std::move(pending.opened), fd, error] { opened(fd, error); }, fd});
        bool another;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            opening_.erase(path);
            another = std::any_of(opens_.begin(), opens_.end(),
                                  [&](const PendingOpen& p) { return p.path == path; });
        }
        // Only an open of the same name can have been left waiting for this one.
        if (another) openWork_.notify_all();
    }
}

void ThreadedSpoolCommitter::Submit(SpoolCommitJob job, Done done) {
    const SpoolSync sync = job.sync;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::deque<Pending>& queue = sync == SpoolSync::Group  ? dataQueue_
                                     : sync == SpoolSync::File ? queue_
                                                               : unsynced_;
        queue.push_back({std::move(job), std::move(done)});
        ++submitted_;
    }
    if (sync == SpoolSync::Group)
        dataWork_.notify_one();
    else if (sync == SpoolSync::File)
        work_.notify_one();
    else
        groupWork_.notify_one();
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
    const int fd = result.fd;
    Finish({[done = std::move(done), result = std::move(result)] { done(result); }, fd});
}

void ThreadedSpoolCommitter::Finish(Finished finished) {
    bool first;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        first = finished_.empty();
        finished_.push_back(std::move(finished));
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
    result.error = ::fsync(job.fd) == 0 ? 0 : errno;
    if (hooks_.fileSynced) result.error = hooks_.fileSynced(job.tempPath, result.error);
    if (result.error != 0) return result;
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

void ThreadedSpoolCommitter::DataWork() {
    for (;;) {
        Pending pending;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            dataWork_.wait(lock, [this] { return stopping_ || !dataQueue_.empty(); });
            if (dataQueue_.empty()) return;
            pending = std::move(dataQueue_.front());
            dataQueue_.pop_front();
            ++dataBusy_;
        }
        // The data before the name: a crash then never leaves a final name without its message.
        int error = ::fdatasync(pending.job.fd) == 0 ? 0 : errno;
        if (hooks_.fileSynced) error = hooks_.fileSynced(pending.job.tempPath, error);
        if (error != 0)
            Finish(std::move(pending.done),
                   {error, pending.job.folder + "/" + pending.job.finalName, pending.job.fd});
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --dataBusy_;
            if (error == 0) durable_.push_back(std::move(pending));
        }
        groupWork_.notify_one();
    }
}

void ThreadedSpoolCommitter::GroupWork() {
    // Every file whose data reached the disk while the previous folder sync ran is renamed now,
    // and one folder sync covers all of those names. Files handed over meanwhile for a file
    // system sync get theirs first, together, and join them.
    for (;;) {
        std::vector<Pending> ready;
        std::vector<Pending> unsynced;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            groupWork_.wait(lock, [this] {
                return !durable_.empty() || !unsynced_.empty() ||
                       (stopping_ && dataQueue_.empty() && dataBusy_ == 0);
            });
            if (durable_.empty() && unsynced_.empty()) return;
            ready.assign(std::make_move_iterator(durable_.begin()),
                         std::make_move_iterator(durable_.end()));
            durable_.clear();
            unsynced.assign(std::make_move_iterator(unsynced_.begin()),
                            std::make_move_iterator(unsynced_.end()));
            unsynced_.clear();
        }
        SyncFileSystems(unsynced, ready);
        std::vector<Pending> named;
        for (Pending& p : ready) {
            std::string finalPath = p.job.folder + "/" + p.job.finalName;
            if (const int error = RenameNoReplace(p.job.tempPath, finalPath); error != 0) {
                Finish(std::move(p.done), {error, std::move(finalPath), p.job.fd});
                continue;
            }
            if (hooks_.renamed) hooks_.renamed(finalPath);
            named.push_back(std::move(p));
        }
        if (named.empty()) continue;
        if (hooks_.beforeFolderSync) hooks_.beforeFolderSync();
        if (hooks_.folderSyncBegins) hooks_.folderSyncBegins();
        std::map<std::string, int> errors;  // by folder: one sync each
        for (const Pending& p : named) errors.emplace(p.job.folder, 0);
        for (auto& [folder, error] : errors) {
            error = SyncGroupFolder(folder);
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
    }
}

void ThreadedSpoolCommitter::SyncFileSystems(std::vector<Pending>& group,
                                             std::vector<Pending>& durable) {
    // One sync for each folder's file system, through the handle kept for the folder syncs: its
    // record of write-back errors sees every one since the previous sync through it.
    std::map<std::string, int> errors;
    for (const Pending& p : group) errors.emplace(p.job.folder, 0);
    for (auto& [folder, error] : errors) {
        int fd = -1;
        error = GroupFolderHandle(folder, fd);
        if (error == 0) error = ::syncfs(fd) == 0 ? 0 : errno;
        if (hooks_.fileSystemSynced) error = hooks_.fileSystemSynced(error);
    }
    for (Pending& p : group) {
        int error = errors[p.job.folder];
        if (hooks_.fileSynced) error = hooks_.fileSynced(p.job.tempPath, error);
        if (error != 0) {
            Finish(std::move(p.done), {error, p.job.folder + "/" + p.job.finalName, p.job.fd});
            continue;
        }
        durable.push_back(std::move(p));
    }
}

int ThreadedSpoolCommitter::GroupFolderHandle(const std::string& folder, int& fd) {
    struct stat now {};
    if (::stat(folder.c_str(), &now) != 0) return errno;
    auto it = syncHandles_.find(folder);
    // A folder made anew under the same name is another folder.
    if (it != syncHandles_.end() &&
        (it->second.device != now.st_dev || it->second.inode != now.st_ino)) {
        ::close(it->second.fd);
        syncHandles_.erase(it);
        it = syncHandles_.end();
    }
    if (it == syncHandles_.end()) {
        const int opened = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (opened < 0) return errno;
        ::fstat(opened, &now);
        it = syncHandles_.emplace(folder, SyncHandle{opened, now.st_dev, now.st_ino}).first;
    }
    fd = it->second.fd;
    return 0;
}

int ThreadedSpoolCommitter::SyncGroupFolder(const std::string& folder) {
    int fd = -1;
    if (const int error = GroupFolderHandle(folder, fd); error != 0) return error;
    return ::fsync(fd) == 0 ? 0 : errno;
}

void ThreadedSpoolCommitter::Deliver() {
    std::vector<Finished> batch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        batch.swap(finished_);
    }
    for (Finished& f : batch) f.deliver();
}

}  // namespace velmora
