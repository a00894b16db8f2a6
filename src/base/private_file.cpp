// The mode is set on the open descriptor after creation, since the umask only ever removes bits
// and a group that must read would otherwise depend on how the server was started.
#include "base/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

namespace {

// Gives a file just created its mode; -1 (the file removed) when that fails.
int WithPrivateMode(int fd, const std::string& path) {
    if (fd < 0 || ::fchmod(fd, kPrivateFileMode) == 0) return fd;
    const int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    errno = error;
    return -1;
}

}  // namespace

int CreatePrivateFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          kPrivateFileMode);
    return WithPrivateMode(fd, path);
}

int OpenPrivateAppend(const std::string& path, int extraFlags) {
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | extraFlags;
    // Another writer may create it between the two opens: then it is opened as it is.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(path.c_str(), flags);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, kPrivateFileMode);
        if (fd >= 0 || errno != EEXIST) return WithPrivateMode(fd, path);
    }
    return -1;
}

}  // namespace velmora
