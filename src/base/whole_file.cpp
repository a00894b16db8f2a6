#include "base/whole_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velmora {

FileRead ReadWholeFile(const std::string& path, std::string* content, std::string* error) {
    content->clear();
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        if (error != nullptr) *error = std::strerror(errno);
        return errno == ENOENT ? FileRead::Missing : FileRead::Unreadable;
    }
    char chunk[8192];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) content->append(chunk, got);
    const bool failed = std::ferror(file) != 0;
    const int readErrno = errno;
    std::fclose(file);
    if (!failed) return FileRead::Read;
    if (error != nullptr) *error = std::strerror(readErrno);
    content->clear();
    return FileRead::Unreadable;
}

}  // namespace velmora
