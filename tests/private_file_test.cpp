// Files that hold mail or log lines are for the server's user and group only, whatever the
// umask it was started with, and a spool file is never created through a planted link.
#include "base/private_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/spool_file.h"
#include "server/server.h"
#include "support/engine_harness.h"
#include "support/temp_folder.h"

namespace velmora {
namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Runs the test body under a umask and puts the old one back.
class UmaskScope {
  public:
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }

  private:
    mode_t old_;
};

TEST(PrivateFile, NewFilesAre0640WhateverTheUmaskAndExistingOnesKeepTheirMode) {
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        UmaskScope scope(mask);
        TempFolder folder;
        const int created = CreatePrivateFile(folder.file("new"));
        ASSERT_GE(created, 0);
        ::close(created);
        EXPECT_EQ(ModeOf(folder.file("new")), 0640u);

        const int appended = OpenPrivateAppend(folder.file("log"));
        ASSERT_GE(appended, 0);
        ASSERT_EQ(::write(appended, "a\n", 2), 2);
        ::close(appended);
        EXPECT_EQ(ModeOf(folder.file("log")), 0640u);

        // The operator's own choice for a file that is there already stands.
        folder.write("kept", "old\n");
        ASSERT_EQ(::chmod(folder.file("kept").c_str(), 0604), 0);
        const int kept = OpenPrivateAppend(folder.file("kept"));
        ASSERT_GE(kept, 0);
        ASSERT_EQ(::write(kept, "new\n", 4), 4);
        ::close(kept);
        EXPECT_EQ(ModeOf(folder.file("kept")), 0604u);
        EXPECT_EQ(folder.read("kept"), "old\nnew\n");
    }
}

TEST(PrivateFile, CreationNeverOpensAnExistingFileOrFollowsALink) {
    TempFolder folder;
    folder.write("target", "secret");
    ASSERT_EQ(::symlink(folder.file("target").c_str(), folder.file("link").c_str()), 0);
    ASSERT_EQ(::symlink(folder.file("nowhere").c_str(), folder.file("dangling").c_str()), 0);
    for (const char* name : {"target", "link", "dangling"}) {
        SCOPED_TRACE(name);
        errno = 0;
        EXPECT_EQ(CreatePrivateFile(folder.file(name)), -1);
        EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_EQ(folder.read("target"), "secret");
    EXPECT_EQ(ModeOf(folder.file("nowhere")), 0u);

    // A spool file's temporary name with a link planted in its place: the link goes, a new
    // file of the server's own is written, the link's target is untouched.
    UmaskScope scope(0);
    SpoolFile spool;
    spool.Create(folder.file("link"));
    spool.Write("message");
    std::string path;
    ::close(spool.Release(&path));
    EXPECT_EQ(folder.read("link"), "message");
    EXPECT_EQ(ModeOf(folder.file("link")), 0640u);
    EXPECT_EQ(folder.read("target"), "secret");
}

// Through the whole server, started with umask 000: the spool file, the protocol log, the debug
// log and the error file.
TEST(PrivateFile, TheServersMailAndLogsAre0640UnderUmask000) {
    UmaskScope scope(0);
    EngineHarness h;
    h.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=96,5,-,\r\n");
    ASSERT_EQ(h.Start("DEBUG").outcome, StartupOutcome::Running);
    const int slot = h.OpenTransaction();
    h.Feed(slot, "RCPT TO:<user@example.test>\r\nDATA\r\n");
    EXPECT_EQ(h.Feed(slot, "Subject: modes\r\n\r\n" + std::string(90, 'x') + "\r\n.\r\n"),
              "250 Accepted\r\n");
    ASSERT_TRUE(h.server.log.AppendErrorFile("a line"));
    for (const std::string name : {"SPOOL.DIR/S0000001.IN", "SMTP.TXT", "SMTP.LOG", "ERRORS.TXT"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ModeOf(h.folder.file(name)), 0640u);
    }
}

}  // namespace
}  // namespace velmora
