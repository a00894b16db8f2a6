// Writing files so that a crash never leaves half of one behind.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Writes content to a temporary file beside path (beside the file a symbolic link at path
// leads to), with the old file's mode, owner and group, syncs it and renames it over path.
bool WriteFileAtomically(const std::string& path, std::string_view content);

// Syncs an open file descriptor's data, renames from to to and syncs the folder of to, so that
// the new name survives a power loss. Without replace an existing to is never overwritten (errno
// EEXIST). Returns false on any failure (errno tells which).
bool SyncAndRename(int fd, const std::string& from, const std::string& to, bool replace);

// Writes all of bytes to fd, going on after interrupted writes; false on any other failure.
bool WriteAll(int fd, std::string_view bytes);

// The folder part of a path ("." when there is none).
std::string FolderOf(const std::string& path);

}  // namespace velmora
