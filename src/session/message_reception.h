// DATA: the message text into the slot's temporary spool file, then, once every check has
// passed, under its final spool name.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace velmora {

class Server;

// The current local time as an RFC 2822 date with zone text.
std::string RfcTime(const Clock& clock);
// The offset text with its trailing blank, e.g. "+0100 " or "-0000 ".
std::string OffsetText(int offsetMinutes);

// A spool file being written: buffered, never held whole in memory, durable on commit.
class SpoolFile {
  public:
    SpoolFile() = default;
    ~SpoolFile();
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    // Creates the file anew; throws on failure.
    void Create(const std::string& path);
    void Write(std::string_view bytes);
    bool IsOpen() const { return fd_ >= 0; }
    // Writes out the buffer, syncs the file, renames it and syncs the folder; false when a file
    // of that name appeared meanwhile (nothing is overwritten), throws on any other failure.
    bool CommitAs(const std::string& finalPath);
    // Closes without keeping anything; the file is deleted.
    void Discard();

  private:
    void Flush();
    int fd_ = -1;
    std::string path_;
    std::string buffer_;
};

class MessageReception {
  public:
    explicit MessageReception(Server& server) : server_(server) {}

    std::string Data(int slot, const std::string& arg);
    // One message line with its CR LF; false when no reply is due.
    bool DataLine(int slot, std::string_view line, std::string* reply);
    // The session ends: close the spool file, deleting it when the message was incomplete.
    void Abandon(int slot, bool deleteTemp);

    std::string TempSpoolName(int slot) const;
    std::string FinalSpoolName(const std::string& extension);

    int32_t SpoolCounter = 0;

  private:
    std::string EndOfData(int slot);
    std::string TraceHeaders(int slot) const;

    Server& server_;
    std::array<SpoolFile, 32> files_;
};

}  // namespace velmora
