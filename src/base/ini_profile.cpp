// Reads look through the cached bytes in place. A write changes one line and saves the whole file
// atomically, keeping the other lines and their line ends; a file that cannot be read is never
// written, since that would drop every other program's sections.
#include "base/ini_profile.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/durable_file.h"
#include "base/file_snapshot_cache.h"
#include "base/text_util.h"
#include "base/whole_file.h"

namespace velmora {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

struct Line {
    std::string text;    // without its line end
    std::string ending;  // "\r\n", "\n" or "" on the last line
};

// A file that is there but cannot be read is not a missing file: a writer that took it for empty
// would replace every other program's sections with its own.
std::vector<Line> ReadLines(const std::string& path, FileRead* state) {
    std::vector<Line> lines;
    std::string all;
    *state = FileSnapshotCache::Shared().Read(path, &all);
    if (*state != FileRead::Read) return lines;
    size_t start = 0;
    while (start < all.size()) {
        size_t lf = all.find('\n', start);
        if (lf == std::string::npos) {
            lines.push_back({all.substr(start), ""});
            break;
        }
        size_t end = lf;
        std::string ending = "\n";
        if (end > start && all[end - 1] == '\r') {
            --end;
            ending = "\r\n";
        }
        lines.push_back({all.substr(start, end - start), ending});
        start = lf + 1;
    }
    return lines;
}

// Calls visit with each line of text, without its line end, until it returns false; the lines
// are those ReadLines makes.
template <typename Visit>
void ForEachLine(std::string_view all, Visit visit) {
    size_t start = 0;
    while (start < all.size()) {
        const size_t lf = all.find('\n', start);
        if (lf == std::string_view::npos) {
            visit(all.substr(start));
            return;
        }
        size_t end = lf;
        if (end > start && all[end - 1] == '\r') --end;
        if (!visit(all.substr(start, end - start))) return;
        start = lf + 1;
    }
}

// A section header gives its name; other lines give nothing.
bool SectionName(std::string_view line, std::string_view* name) {
    line = TrimBlanks(line);
    if (line.empty() || line.front() != '[') return false;
    size_t close = line.find(']');
    if (close == std::string_view::npos) return false;
    *name = TrimBlanks(line.substr(1, close - 1));
    return true;
}

// A key line gives its name and raw value; blank and comment lines give nothing.
bool KeyLine(std::string_view line, std::string_view* name, std::string_view* value) {
    line = TrimBlanks(line);
    if (line.empty() || line.front() == ';') return false;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
        *name = line;
        *value = {};
    } else {
        *name = TrimBlanks(line.substr(0, eq));
        *value = TrimBlanks(line.substr(eq + 1));
    }
    return true;
}

// Index range [first, last) of the key lines of the first section of that name; first = npos when
// the section is missing.
struct SectionSpan {
    size_t header = std::string::npos;
    size_t end = 0;  // index of the next section header or the end of the file
};

SectionSpan FindSection(const std::vector<Line>& lines, std::string_view section) {
    SectionSpan span;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view name;
        if (!SectionName(lines[i].text, &name)) continue;
        if (span.header != std::string::npos) {
            span.end = i;
            return span;
        }
        if (EqualsNoCase(name, section)) span.header = i;
    }
    span.end = lines.size();
    return span;
}

}  // namespace

std::string ProfileRead(const std::string& path, std::string_view section, std::string_view key,
                        size_t bufferSize) {
    if (bufferSize == 0) return {};
    // Read several times per message: the cached bytes are looked through in place.
    std::shared_ptr<const std::string> all;
    if (FileSnapshotCache::Shared().Snapshot(path, &all) != FileRead::Read) return {};
    std::string found;
    bool inSection = false;  // in the first section of that name
    ForEachLine(*all, [&](std::string_view line) {
        std::string_view name, value;
        if (SectionName(line, &name)) {
            if (inSection) return false;
            inSection = EqualsNoCase(name, section);
            return true;
        }
        if (!inSection || !KeyLine(line, &name, &value) || !EqualsNoCase(name, key)) return true;
        found = ProfileValueAsRead(value, bufferSize);
        return false;
    });
    return found;
}

std::string ProfileValueAsRead(std::string_view written, size_t bufferSize) {
    if (bufferSize == 0) return {};
    std::string_view value = TrimBlanks(written);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return std::string(value.substr(0, bufferSize - 1));
}

std::vector<std::string> ProfileKeyList(const std::string& path, std::string_view section,
                                        size_t bufferSize) {
    std::vector<std::string> names;
    if (bufferSize < 2) return names;
    FileRead state;
    std::vector<Line> lines = ReadLines(path, &state);
    SectionSpan span = FindSection(lines, section);
    if (span.header == std::string::npos) return names;
    // The buffer holds the names with a NUL after each and a final NUL; a list that does not fit
    // is cut to bufferSize - 2 characters.
    size_t room = bufferSize - 2;
    size_t used = 0;
    for (size_t i = span.header + 1; i < span.end && used < room; ++i) {
        std::string_view name, value;
        if (!KeyLine(lines[i].text, &name, &value)) continue;
        std::string_view cut = name.substr(0, room - used);
        names.emplace_back(cut);
        used += cut.size() + 1;
    }
    return names;
}

bool ProfileWrite(const std::string& path, std::string_view section, std::string_view key,
                  std::string_view value) {
    FileRead state;
    std::vector<Line> lines = ReadLines(path, &state);
    if (state == FileRead::Unreadable) return false;
    const std::string entry = std::string(key) + "=" + std::string(value);
    SectionSpan span = FindSection(lines, section);
    if (span.header == std::string::npos) {
        if (!lines.empty() && lines.back().ending.empty()) lines.back().ending = "\r\n";
        lines.push_back({"[" + std::string(section) + "]", "\r\n"});
        lines.push_back({entry, "\r\n"});
    } else {
        size_t lastKey = span.header;
        bool replaced = false;
        for (size_t i = span.header + 1; i < span.end; ++i) {
            std::string_view name, old;
            if (!KeyLine(lines[i].text, &name, &old)) continue;
            lastKey = i;
            if (EqualsNoCase(name, key)) {
                lines[i].text = entry;
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            if (lines[lastKey].ending.empty()) lines[lastKey].ending = "\r\n";
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastKey) + 1,
                         Line{entry, "\r\n"});
        }
    }
    std::string content;
    for (const Line& l : lines) content += l.text + l.ending;
    return WriteFileAtomically(path, content);
}

}  // namespace velmora
