// A save is written to "<name>.new", synced, renamed over the file and the folder synced. Links
// are followed so a shared settings file keeps its link, and the new file takes over the old one's
// owner and mode.
#include "base/durable_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/file_snapshot_cache.h"

namespace velmora {

std::string FolderOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

namespace {
bool SyncFolder(const std::string& folder) {
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    bool ok = ::fsync(dfd) == 0;
    ::close(dfd);
    return ok;
}
}  // namespace

namespace {
bool RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without the flag: a hard link fails just the same on an existing name.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}
}  // namespace

bool SyncAndRename(int fd, const std::string& from, const std::string& to, bool replace) {
    if (::fsync(fd) != 0) return false;
    if (replace ? ::rename(from.c_str(), to.c_str()) != 0 : !RenameNoReplace(from, to))
        return false;
    return SyncFolder(FolderOf(to));
}

namespace {
// The file a chain of symbolic links ends at (it need not exist yet): a settings file shared
// through a link must get the save, not lose the link.
std::string FollowLinks(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof(target) - 1);
        if (n < 0) break;
        const std::string next(target, static_cast<size_t>(n));
        path = next.starts_with('/') ? next : FolderOf(path) + "/" + next;
    }
    return path;
}

// The replacement takes over who may read and write the file it replaces. Only root may give
// a file away; anyone else keeps their own ownership but still the mode.
bool TakeOverAccess(int fd, const std::string& path) {
    struct stat old;
    if (::stat(path.c_str(), &old) != 0) return errno == ENOENT;
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) return false;
    return ::fchmod(fd, old.st_mode & 07777) == 0;
}
}  // namespace

bool WriteAll(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool WriteFileAtomically(const std::string& given, std::string_view content) {
    const std::string path = FollowLinks(given);
    const std::string temp = path + ".new";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    if (!TakeOverAccess(fd, path) || !WriteAll(fd, content)) {
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    bool ok = SyncAndRename(fd, temp, path, true);
    ::close(fd);
    FileSnapshotCache::Shared().Forget(path);
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

}  // namespace velmora
