// A log file appended to through one descriptor kept open between writes. Before each write the
// path is looked up once: a file that was moved, replaced or deleted is opened afresh under the
// path, so an operator may still move or cut the file while the server runs.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace velmora {

class KeptOpenFile {
  public:
    KeptOpenFile() = default;
    ~KeptOpenFile() { Close(); }
    KeptOpenFile(const KeptOpenFile&) = delete;
    KeptOpenFile& operator=(const KeptOpenFile&) = delete;

    // Appends data to the file at path, created when missing; a file larger than restartAbove
    // bytes starts over empty first. False with *error set (errno's text) on failure.
    bool Append(const std::string& path, std::string_view data, off_t restartAbove,
                std::string* error);
    void Close();

  private:
    bool Open(const std::string& path, int extraFlags, off_t* size, std::string* error);

    int fd_ = -1;
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace velmora
