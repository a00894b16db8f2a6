// A fresh folder under /tmp for one test, removed with everything in it when the test ends.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // The folder, without a trailing slash.
    const std::string& path() const { return path_; }
    // Full path of name inside the folder (name may hold sub-folders).
    std::string file(std::string_view name) const;
    // Creates or replaces name with exactly these bytes, creating sub-folders as needed; returns
    // the full path. Files known to be missing are looked for again, as after a settings refresh.
    std::string write(std::string_view name, std::string_view bytes) const;
    // The bytes of name; empty when it cannot be read.
    std::string read(std::string_view name) const;

  private:
    std::string path_;
};

}  // namespace velmora
