// POSIX file handling of spool files: one buffered descriptor per message, a rename that never
// replaces, and the S-number counter that wraps after 9999999.
#include "base/spool_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/durable_file.h"
#include "base/private_file.h"
#include "base/whole_file.h"

namespace velmora {

namespace {
constexpr size_t kWriteBuffer = 64 * 1024;

// errno is read first, because building the message string could change it.
[[noreturn]] void Fail(const std::string& path) {
    const int error = errno;
    throw SpoolError(path + ": " + std::strerror(error), error);
}
}  // namespace

SpoolFile::~SpoolFile() {
    if (fd_ >= 0) ::close(fd_);
}

SpoolFile::SpoolFile(SpoolFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)) {}

SpoolFile& SpoolFile::operator=(SpoolFile&& other) noexcept {
    if (this == &other) return *this;
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
    return *this;
}

void SpoolFile::Create(const std::string& path) {
    // A file still open is closed and deleted. Then whatever was left at path is removed, because
    // CreatePrivateFile refuses an existing file.
    if (fd_ >= 0) Discard();
    ::unlink(path.c_str());
    fd_ = CreatePrivateFile(path);
    if (fd_ < 0) Fail(path);
    path_ = path;
    buffer_.clear();
    buffer_.reserve(kWriteBuffer);
}

void SpoolFile::Write(std::string_view bytes) {
    buffer_.append(bytes);
    // Bytes reach the disk once 64 KiB have gathered. On a failed write Flush throws and keeps the
    // buffer.
    if (buffer_.size() >= kWriteBuffer) Flush();
}

void SpoolFile::Flush() {
    if (!WriteAll(fd_, buffer_)) Fail(path_);
    buffer_.clear();
}

bool SpoolFile::CommitAs(const std::string& finalPath) {
    Flush();
    if (!SyncAndRename(fd_, path_, finalPath, false)) {
        // A name taken meanwhile returns false with the bytes flushed and the file still open at
        // path_, so the caller can try another name. Any other failure throws.
        if (errno == EEXIST) return false;
        Fail(finalPath);
    }
    ::close(fd_);
    fd_ = -1;
    buffer_.clear();
    return true;
}

void SpoolFile::Discard() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
    buffer_.clear();
}

int SpoolFile::Release(std::string* path) {
    Flush();
    *path = std::move(path_);
    path_.clear();
    // path_ is cleared after the move so the object holds no name, and with fd_ at -1 a later
    // Discard does nothing.
    return std::exchange(fd_, -1);
}

void SpoolFile::Adopt(int fd, std::string path) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    path_ = std::move(path);
    buffer_.clear();
}

std::string SpoolFolder::TempName(int slot) const {
    return settings_.SpoolDir + "VLSMTP" + std::to_string(slot) + ".$$$";
}

std::string SpoolFolder::NextFreeName(const std::string& extension) {
    for (;;) {
        // After 9999999 the counter goes to 0. For example 41 becomes 42, which is padded to
        // S0000042 and joined to SpoolDir with no separator added.
        counter = counter == 9999999 ? 0 : counter + 1;
        std::string digits = std::to_string(counter);
        digits.insert(0, 7 - digits.size(), '0');
        std::string name = settings_.SpoolDir + "S" + digits + "." + extension;
        if (!FileExists(name)) return name;
    }
}

std::string SpoolFolder::CommitUnderFreeName(SpoolFile& file, const std::string& extension) {
    std::string name;
    // A false from CommitAs means the name was taken between the existence check and the rename,
    // so the next number is drawn. Other failures throw out of here.
    do {
        name = NextFreeName(extension);
    } while (!file.CommitAs(name));
    return name;
}

}  // namespace velmora
