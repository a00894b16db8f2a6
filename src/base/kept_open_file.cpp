// A log past its size limit is cut to nothing and starts over rather than grow; the file is made
// for the server's user and group only.
#include "base/kept_open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/durable_file.h"
#include "base/private_file.h"

namespace velmora {

bool KeptOpenFile::Append(const std::string& path, std::string_view data, off_t restartAbove,
                          std::string* error) {
    off_t size = 0;
    if (fd_ >= 0) {
        struct stat st;
        if (path != path_ || ::stat(path.c_str(), &st) != 0 || st.st_dev != device_ ||
            st.st_ino != inode_) {
            Close();
        } else {
            size = st.st_size;
        }
    }
    if (fd_ < 0 && !Open(path, 0, &size, error)) return false;
    if (size > restartAbove) {
        // Past its limit the log starts over instead of growing.
        Close();
        if (!Open(path, O_TRUNC, &size, error)) return false;
    }
    if (!WriteAll(fd_, data)) {
        *error = std::strerror(errno);
        Close();
        return false;
    }
    return true;
}

bool KeptOpenFile::Open(const std::string& path, int extraFlags, off_t* size, std::string* error) {
    fd_ = OpenPrivateAppend(path, extraFlags);
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
        *error = std::strerror(errno);
        Close();
        return false;
    }
    path_ = path;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    *size = st.st_size;
    return true;
}

void KeptOpenFile::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace velmora
