// Whoever can plant an endpoint in the run folder can make the server hand over and end, hence
// the owner and mode rules.
#include "base/run_folder_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velmora {

std::string RunFolderProblem(const std::string& folder, bool given) {
    const std::string named = "run folder " + folder;
    struct stat st;
    if ((given ? ::stat(folder.c_str(), &st) : ::lstat(folder.c_str(), &st)) != 0)
        return errno == ENOENT ? std::string() : named + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return named + " is not a folder";
    if (st.st_uid != ::geteuid())
        return named + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if ((st.st_mode & S_IWOTH) != 0)
        return named + " is writable by other users (mode " + mode + ")";
    if (!given && (st.st_mode & S_IWGRP) != 0)
        return named + " is writable by its group (mode " + mode + ")";
    return {};
}

std::string RunFolderUnreachable(const std::string& folder) {
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0) return {};
    return "run folder " + folder + ": " + std::strerror(errno);
}

}  // namespace velmora
