/*
 * Durable file writes on POSIX: a file's data is synced before it gets its final name, and the
 * folder is synced after the rename. After a crash the name then shows the old content or the
 * complete new one. WriteFileAtomically writes a sibling ".new" file and goes through
 * SyncAndRename, which uses FolderOf to find the folder to sync.
 */
#include "host/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace velmora {

// For example, "spool/a" gives "spool", "/a" gives "/" and "a" gives ".".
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

bool SyncAndRename(int fd, const std::string& from, const std::string& to) {
    if (::fsync(fd) != 0) return false;
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
    return SyncFolder(FolderOf(to));
}

bool WriteFileAtomically(const std::string& path, std::string_view content) {
    const std::string temp = path + ".new";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    // write may take only part of the bytes, so the loop goes on from done, and an interrupted
    // call is retried.
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    bool ok = SyncAndRename(fd, temp, path);
    ::close(fd);
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

}  // namespace velmora
