// A file is stamped with what the open descriptor saw, so one replaced between the stat and the
// read is never cached under the old stamp; a failed stat or read drops the entry.
#include "base/file_snapshot_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora {

namespace {

FileSnapshotCache::Stamp StampOf(const struct stat& info) {
    return FileSnapshotCache::Stamp{info.st_dev,
                                    info.st_ino,
                                    info.st_size,
                                    static_cast<long long>(info.st_mtim.tv_sec),
                                    static_cast<long long>(info.st_mtim.tv_nsec),
                                    static_cast<long long>(info.st_ctim.tv_sec),
                                    static_cast<long long>(info.st_ctim.tv_nsec)};
}

FileRead Failed(int error, std::string* message) {
    if (message != nullptr) *message = std::strerror(error);
    return error == ENOENT ? FileRead::Missing : FileRead::Unreadable;
}

}  // namespace

FileSnapshotCache& FileSnapshotCache::Shared() {
    // Never destroyed: exit handlers (the unload on a lost display) still read settings files.
    static FileSnapshotCache& cache = *new FileSnapshotCache;
    return cache;
}

FileRead FileSnapshotCache::Snapshot(const std::string& path,
                                     std::shared_ptr<const std::string>* content,
                                     std::string* error) {
    content->reset();
    std::lock_guard<std::mutex> lock(mutex_);
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        const int failure = errno;
        entries_.erase(path);
        return Failed(failure, error);
    }
    auto known = entries_.find(path);
    if (known != entries_.end() && known->second.stamp == StampOf(info)) {
        *content = known->second.bytes;
        return FileRead::Read;
    }
    // Read from the open file and stamp it with what that file was, so that a replacement in
    // between is never cached under the old stamp.
    ++diskReads_;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int failure = errno;
        entries_.erase(path);
        return Failed(failure, error);
    }
    auto bytes = std::make_shared<std::string>();
    bool ok = ::fstat(fd, &info) == 0;
    if (ok && info.st_size > 0) bytes->reserve(static_cast<size_t>(info.st_size));
    char chunk[8192];
    while (ok) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        bytes->append(chunk, static_cast<size_t>(n));
    }
    const int failure = errno;
    ::close(fd);
    if (!ok) {
        entries_.erase(path);
        return Failed(failure, error);
    }
    entries_[path] = {StampOf(info), bytes};
    *content = std::move(bytes);
    return FileRead::Read;
}

FileRead FileSnapshotCache::Read(const std::string& path, std::string* content,
                                 std::string* error) {
    std::shared_ptr<const std::string> bytes;
    const FileRead state = Snapshot(path, &bytes, error);
    if (bytes) {
        *content = *bytes;
    } else {
        content->clear();
    }
    return state;
}

void FileSnapshotCache::Forget(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(path);
}

uint64_t FileSnapshotCache::DiskReads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return diskReads_;
}

}  // namespace velmora
