// The single-instance check against real datagram endpoints in a run folder: a live copy (even
// one too stalled to take the show request) is handed over to, only a dead endpoint is replaced;
// and the run folder is used only when no other user can plant an endpoint in it.
#include "platform/run_folder_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "base/run_folder_check.h"
#include "support/temp_folder.h"

namespace velmora {
namespace {

// A datagram socket bound at path, as the first copy holds its endpoint.
class Endpoint {
  public:
    explicit Endpoint(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~Endpoint() { Close(); }
    bool Bound() const { return bound_; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Queues datagrams until the kernel refuses more, as ticks pile up at a stopped copy.
    bool FillQueue(const std::string& path) const {
        const int sender = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        const unsigned char tick[12] = {2, 1, 0, 0, 160};
        bool full = false;
        for (int i = 0; i < 100000 && !full; ++i) {
            if (::sendto(sender, tick, sizeof(tick), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0)
                full = errno == EAGAIN || errno == EWOULDBLOCK;
        }
        ::close(sender);
        return full;
    }
    // The first queued datagram's message number, or -1 when none waits.
    int64_t FirstMessage() const {
        unsigned char bytes[64];
        const ssize_t n = ::recv(fd_, bytes, sizeof(bytes), MSG_DONTWAIT);
        return n == 12 ? static_cast<int64_t>(bytes[0] | bytes[1] << 8) : -1;
    }

  private:
    int fd_;
    bool bound_ = false;
};

ino_t Inode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(SingleInstanceCheck, OnlyARefusedOrMissingEndpointIsTakenOver) {
    struct Case {
        const char* name;
        std::function<void(Endpoint& first, const std::string& path)> prepare;
        bool handedOver;
        int64_t firstSees;  // the first message the first copy finds queued
    };
    const Case cases[] = {
        {"live copy", [](Endpoint&, const std::string&) {}, true, 24},
        {"stalled copy with a full queue",
         [](Endpoint& first, const std::string& path) { ASSERT_TRUE(first.FillQueue(path)); }, true,
         258},
        {"stale endpoint of a crashed copy",
         [](Endpoint& first, const std::string&) { first.Close(); }, false, -1},
        {"no endpoint",
         [](Endpoint& first, const std::string& path) {
             first.Close();
             ::unlink(path.c_str());
         },
         false, -1},
    };
    for (const Case& c : cases) {
        TempFolder run;
        const std::string path = run.file("Velmora-SMTP");
        Endpoint first(path);
        ASSERT_TRUE(first.Bound()) << c.name;
        c.prepare(first, path);
        const ino_t before = Inode(path);

        RunFolderHost second(run.path(), true);
        EXPECT_EQ(second.HandOverOrClaim("Velmora-SMTP"), c.handedOver) << c.name;
        if (c.handedOver) {
            // The first copy keeps its endpoint.
            EXPECT_EQ(Inode(path), before) << c.name;
            EXPECT_EQ(first.FirstMessage(), c.firstSees) << c.name;
        } else {
            // The second copy now listens there itself.
            EXPECT_TRUE(SendEndpointMessage(path, 24, 1, 0)) << c.name;
        }
    }
}

// Only a folder no other user can write to is used: anyone who can plant an endpoint there can
// make the server hand over to it and end.
TEST(RunFolderCheck, OnlyAFolderOfThisUserThatOthersCannotWriteToIsUsed) {
    const auto folder = [](mode_t mode) {
        return [mode](const std::string& path) {
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        };
    };
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> prepare;
        bool given;  // named with --run-folder rather than the default
        bool used;
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"missing default", [](const std::string&) {}, false, true},
        {"default of mode 0755", folder(0755), false, true},
        {"default writable by others", folder(0777), false, false},
        {"default writable by the group", folder(0770), false, false},
        {"given folder writable by the group", folder(0770), true, true},
        {"given folder writable by others", folder(0757), true, false},
        {"sticky folder writable by all", folder(01777), true, false},
        {"default of another user",
         [&folder](const std::string& path) {
             folder(0700)(path);
             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         },
         false, false, true},
        {"given folder of another user",
         [&folder](const std::string& path) {
             folder(0700)(path);
             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         },
         true, false, true},
        {"default replaced by a link",
         [](const std::string& path) {
             const std::string ownFolder = path.substr(0, path.rfind('/'));
             ASSERT_EQ(::symlink(ownFolder.c_str(), path.c_str()), 0);
         },
         false, false},
        {"a file in its place",
         [](const std::string& path) { ASSERT_EQ(::close(::creat(path.c_str(), 0600)), 0); }, true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a folder away
        TempFolder parent;
        const std::string path = parent.file("run");
        c.prepare(path);
        // --check asks the same question without making anything.
        EXPECT_EQ(RunFolderProblem(path, c.given).empty(), c.used);
        const std::string refusal = PrepareRunFolder(path, c.given);
        if (c.used) {
            EXPECT_EQ(refusal, "");
            struct stat st;
            EXPECT_TRUE(::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
        } else {
            EXPECT_NE(refusal.find(path), std::string::npos) << refusal;
        }
    }
    // One the server makes itself is for its user alone.
    TempFolder parent;
    const mode_t mask = ::umask(0);
    EXPECT_EQ(PrepareRunFolder(parent.file("run"), false), "");
    ::umask(mask);
    struct stat st;
    ASSERT_EQ(::stat(parent.file("run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// The default run folder sits in a shared folder where another user can take its name first:
// the check is tried again, and a name held for good sends the server to a folder of its own.
TEST(RunFolderCheck, ADefaultHeldByAnotherIsRetriedThenLeftForTheUsersOwnFolder) {
    // Writable by all stands for a folder another user made: it is refused the same way.
    const auto planted = [](const std::string& path) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    };
    struct Case {
        const char* name;
        int heldForAttempts;  // the other user's folder goes away after this many checks
        bool fallbackFree;
        const char* used;  // "preferred", "fallback" or "" for none
    };
    const Case cases[] = {
        {"free at once", 0, true, "preferred"},
        {"held for a moment", 3, true, "preferred"},
        {"held for good", 99, true, "fallback"},
        {"held for good, own folder denied too", 99, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder parent;
        const std::string preferred = parent.file("velmora-1000");
        const std::string fallback = parent.file("home/.velmora-run");
        ASSERT_EQ(::mkdir(parent.file("home").c_str(), 0700), 0);
        if (c.heldForAttempts > 0) planted(preferred);
        if (!c.fallbackFree) planted(fallback);
        int checks = 1;
        const auto pause = [&] {
            if (checks++ == c.heldForAttempts) {
                ASSERT_EQ(::rmdir(preferred.c_str()), 0);
            }
        };
        std::string folder;
        std::string note;
        const std::string refusal =
            ClaimDefaultRunFolder(preferred, fallback, 5, pause, &folder, &note);
        const std::string used = c.used;
        if (used.empty()) {
            EXPECT_NE(refusal.find(preferred), std::string::npos) << refusal;
            EXPECT_NE(refusal.find(fallback), std::string::npos) << refusal;
            continue;
        }
        EXPECT_EQ(refusal, "");
        EXPECT_EQ(folder, used == "preferred" ? preferred : fallback);
        EXPECT_EQ(note.empty(), used == "preferred") << note;
        if (!note.empty()) {
            EXPECT_NE(note.find(preferred), std::string::npos) << note;
            EXPECT_NE(note.find(fallback), std::string::npos) << note;
        }
        struct stat st;
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
}

}  // namespace
}  // namespace velmora
