// The settings and directory file cache: unchanged files are not read again, every kind of change
// is, and a missing file is looked for at every read, so one that appears is read at once.
#include "base/file_snapshot_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/durable_file.h"
#include "support/temp_folder.h"

namespace velmora {
namespace {

// Rewrites the file in place (same inode), keeping its modification time when asked.
void RewriteInPlace(const std::string& path, const std::string& bytes, bool keepTimes) {
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (keepTimes) {
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::futimens(fd, times), 0);
    }
    ::close(fd);
}

TEST(FileSnapshotCache, AnUnchangedFileIsReadOnce) {
    TempFolder folder;
    const std::string path = folder.write("GATEWAY.INI", "[Start]\r\nDomain=a.test\r\n");
    FileSnapshotCache cache;
    std::string content;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(cache.Read(path, &content), FileRead::Read);
        EXPECT_EQ(content, "[Start]\r\nDomain=a.test\r\n");
    }
    EXPECT_EQ(cache.DiskReads(), 1u);
}

TEST(FileSnapshotCache, EveryChangeIsSeenAtOnce) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> change;
        const char* expected;
    };
    const Case cases[] = {
        // A new inode, the same size, the same second.
        {"atomic rewrite", [](const std::string& p) { ASSERT_TRUE(WriteFileAtomically(p, "v=2")); },
         "v=2"},
        {"in-place rewrite, same size",
         [](const std::string& p) { RewriteInPlace(p, "v=3", false); }, "v=3"},
        // Only the change time tells this one.
        {"in-place rewrite, times put back",
         [](const std::string& p) { RewriteInPlace(p, "v=4", true); }, "v=4"},
        {"longer", [](const std::string& p) { RewriteInPlace(p, "v=55", false); }, "v=55"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string path = folder.write("TAVELKIN.INI", "v=1");
        FileSnapshotCache cache;
        std::string content;
        ASSERT_EQ(cache.Read(path, &content), FileRead::Read);
        c.change(path);
        ASSERT_EQ(cache.Read(path, &content), FileRead::Read);
        EXPECT_EQ(content, c.expected);
        EXPECT_EQ(cache.DiskReads(), 2u);
    }
}

TEST(FileSnapshotCache, AMissingFileIsLookedForAtEveryReadAndReadOnceItAppears) {
    TempFolder folder;
    const std::string path = folder.file("VELMORA.INI");
    FileSnapshotCache cache;
    std::string content = "stale";
    std::string error;
    EXPECT_EQ(cache.Read(path, &content, &error), FileRead::Missing);
    EXPECT_EQ(content, "");
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(cache.Read(path, &content), FileRead::Missing);
    // Written by another program (a settings tool), no refresh in between.
    folder.write("VELMORA.INI", "[COMMON]\r\n");
    EXPECT_EQ(cache.Read(path, &content), FileRead::Read);
    EXPECT_EQ(content, "[COMMON]\r\n");
    EXPECT_EQ(cache.Read(path, &content), FileRead::Read);
    EXPECT_EQ(cache.DiskReads(), 1u);

    // Deleted and written again: each seen at the next look.
    ::unlink(path.c_str());
    EXPECT_EQ(cache.Read(path, &content), FileRead::Missing);
    folder.write("VELMORA.INI", "back");
    EXPECT_EQ(cache.Read(path, &content), FileRead::Read);
    EXPECT_EQ(content, "back");
}

TEST(FileSnapshotCache, TheProgramsOwnWriteOfAMissingFileIsSeenAtOnce) {
    TempFolder folder;
    const std::string path = folder.file("TAVELKIN.INI");
    FileSnapshotCache& cache = FileSnapshotCache::Shared();
    std::string content;
    EXPECT_EQ(cache.Read(path, &content), FileRead::Missing);
    ASSERT_TRUE(WriteFileAtomically(path, "[SMTP]\r\n"));
    EXPECT_EQ(cache.Read(path, &content), FileRead::Read);
    EXPECT_EQ(content, "[SMTP]\r\n");
}

TEST(FileSnapshotCache, AFolderIsUnreadableNotMissing) {
    TempFolder folder;
    FileSnapshotCache cache;
    std::string content;
    EXPECT_EQ(cache.Read(folder.path(), &content), FileRead::Unreadable);
}

}  // namespace
}  // namespace velmora
