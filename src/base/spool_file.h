// The spool folder's files: a message being written under its slot's temporary name, committed
// here or handed as a descriptor to a committer, and the final names S0000001.IN/.OUT from one
// counter. A commit never replaces a file: a name taken meanwhile moves on to the next.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/settings.h"

namespace velmora {

// A spool file operation that failed, with the system's error number, so that the client can be
// told whether storage ran out.
class SpoolError : public std::runtime_error {
  public:
    SpoolError(const std::string& what, int error) : std::runtime_error(what), error(error) {}
    int error;
};

// A spool file being written: buffered, never held whole in memory, durable on commit.
class SpoolFile {
  public:
    SpoolFile() = default;
    ~SpoolFile();
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;
    // A transaction dropped whole hands its file on; an open file left behind is closed.
    SpoolFile(SpoolFile&& other) noexcept;
    SpoolFile& operator=(SpoolFile&& other) noexcept;

    // Creates the file anew; throws on failure.
    void Create(const std::string& path);
    void Write(std::string_view bytes);
    bool IsOpen() const { return fd_ >= 0; }
    // Writes out the buffer, syncs the file, renames it and syncs the folder; false when a file
    // of that name appeared meanwhile (nothing is overwritten), throws on any other failure.
    bool CommitAs(const std::string& finalPath);
    // Closes without keeping anything; the file is deleted.
    void Discard();
    // Writes out the buffer and hands the open descriptor over (to be committed elsewhere);
    // *path gets where the file is. Throws when the buffer cannot be written.
    int Release(std::string* path);
    // Takes a descriptor back, open on the file at path, e.g. after a failed commit.
    void Adopt(int fd, std::string path);

  private:
    void Flush();
    int fd_ = -1;
    std::string path_;
    std::string buffer_;
};

// The names in the spool folder of the settings (read on every call: a refresh may move it).
class SpoolFolder {
  public:
    explicit SpoolFolder(const Settings& settings) : settings_(settings) {}

    // The temporary name of a slot's message, e.g. VLSMTP3.$$$.
    std::string TempName(int slot) const;
    // The next final name with the extension that no file holds yet; advances the counter.
    std::string NextFreeName(const std::string& extension);
    // Commits file under the next free name with the extension; another program may take a
    // name between the check and the rename, then the next one is taken.
    // Returns the path the file was committed as.
    std::string CommitUnderFreeName(SpoolFile& file, const std::string& extension);

    int32_t counter = 0;  // the number of the last final name handed out

  private:
    const Settings& settings_;
};

}  // namespace velmora
