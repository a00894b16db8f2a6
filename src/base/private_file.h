// Creating the files that hold mail and the logs: readable by the server's user and its group
// (the gateway's other programs) only, whatever the umask, so no local user reads the mail or
// writes lines into a log that others act on.
#pragma once

#include <sys/types.h>

#include <string>

namespace velmora {

constexpr mode_t kPrivateFileMode = 0640;

// Creates path as a new file for writing with kPrivateFileMode: never an existing file, never
// through a symbolic link. The descriptor, or -1 with errno set.
int CreatePrivateFile(const std::string& path);

// Opens path for appending (with extraFlags, e.g. O_TRUNC); a file it has to create gets
// kPrivateFileMode, an existing one keeps its own. The descriptor, or -1 with errno set.
int OpenPrivateAppend(const std::string& path, int extraFlags = 0);

}  // namespace velmora
