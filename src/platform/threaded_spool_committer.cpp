#include "platform/threaded_spool_committer.h"

#include <fcntl.h>
#include <unistd.h>

#include <QMetaObject>
#include <cerrno>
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

}  // namespace

ThreadedSpoolCommitter::ThreadedSpoolCommitter(int workers, SpoolCommitHooks hooks)
    : hooks_(std::move(hooks)) {
    if (workers < 1) workers = 1;
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
}

ThreadedSpoolCommitter::~ThreadedSpoolCommitter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
    for (Finished& f : finished_)
        if (f.result.fd >= 0) ::close(f.result.fd);
}

void ThreadedSpoolCommitter::Submit(SpoolCommitJob job, Done done) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back({std::move(job), std::move(done)});
        ++submitted_;
    }
    work_.notify_one();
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
        SpoolCommitResult result = Commit(pending.job);
        bool first;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            first = finished_.empty();
            finished_.push_back({std::move(pending.done), std::move(result)});
            ++completed_;
        }
        idle_.notify_all();
        // One queued delivery takes everything finished by the time it runs.
        if (first)
            QMetaObject::invokeMethod(
                &context_, [this] { Deliver(); }, Qt::QueuedConnection);
    }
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
    result.error = SyncFolderCovering(job.folder, result.finalPath);
    if (result.error != 0) return result;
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
        const int error = SyncFolder(folder);
        if (hooks_.folderSynced) hooks_.folderSynced();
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

void ThreadedSpoolCommitter::Deliver() {
    std::vector<Finished> batch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        batch.swap(finished_);
    }
    for (Finished& f : batch) f.done(f.result);
}

}  // namespace velmora
