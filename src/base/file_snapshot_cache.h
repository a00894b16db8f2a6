// The last bytes read of each settings and directory file, so that a file read many times per
// message costs one stat while it stays unchanged. Any change of identity (device, inode), size,
// modification or change time (with nanoseconds) reads it afresh. A missing file costs one stat
// per read too, so a file that appears is read at the next look.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/whole_file.h"

namespace velmora {

class FileSnapshotCache {
  public:
    // The one the settings and directory readers share.
    static FileSnapshotCache& Shared();

    // The file's bytes as ReadWholeFile gives them; *content is null unless Read.
    FileRead Snapshot(const std::string& path, std::shared_ptr<const std::string>* content,
                      std::string* error = nullptr);
    FileRead Read(const std::string& path, std::string* content, std::string* error = nullptr);

    // The program itself replaced or created path.
    void Forget(const std::string& path);

    // Reads from the disk so far (a measure for tests).
    uint64_t DiskReads() const;

    struct Stamp {
        dev_t device;
        ino_t inode;
        off_t size;
        long long modifiedSec, modifiedNsec, changedSec, changedNsec;
        bool operator==(const Stamp&) const = default;
    };

  private:
    struct Entry {
        Stamp stamp;
        std::shared_ptr<const std::string> bytes;
    };

    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    uint64_t diskReads_ = 0;
};

}  // namespace velmora
