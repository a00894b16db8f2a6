// The endpoints are Unix datagram sockets named after the window titles, so that a crashed
// copy leaves a file that refuses datagrams and is recognised as stale.
#include "platform/run_folder_host.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QProcess>
#include <QStringList>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/durable_file.h"
#include "base/run_folder_check.h"

namespace velmora {

// The first source that applies wins: a non-empty XDG_RUNTIME_DIR, then /run/velmora for root,
// else a per-user folder in /tmp keyed by the effective uid, e.g. euid 1000 gives
// /tmp/velmora-1000.
std::string DefaultRunFolder() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0')
        return std::string(xdg) + "/velmora";
    if (::geteuid() == 0) return "/run/velmora";
    return "/tmp/velmora-" + std::to_string(::geteuid());
}

std::string PrepareRunFolder(const std::string& folder, bool given) {
    // EEXIST is accepted, so an existing folder keeps whatever mode it has; RunFolderProblem
    // judges it below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return "run folder " + folder + ": " + std::strerror(errno);
    // A missing folder passes the check, so one that is still missing here (a dangling link)
    // is refused by name.
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0)
        return "run folder " + folder + ": " + std::strerror(errno);
    return RunFolderProblem(folder, given);
}

// HOME counts only when it is absolute; otherwise the password entry's home is used, and an empty
// result means there is no fallback.
std::string FallbackRunFolder() {
    const char* home = std::getenv("HOME");
    std::string folder = home != nullptr ? home : "";
    if (folder.empty() || folder[0] != '/') {
        const passwd* user = ::getpwuid(::geteuid());
        folder = user != nullptr && user->pw_dir != nullptr ? user->pw_dir : "";
    }
    return folder.empty() ? std::string() : folder + "/.velmora-run";
}

std::string ClaimDefaultRunFolder(const std::string& preferred, const std::string& fallback,
                                  int attempts, const std::function<void()>& pause,
                                  std::string* folder, std::string* note) {
    std::string refusal;
    // The refusal of the last attempt is kept for the report, and pause runs only between
    // attempts, so attempts of 1 never pauses.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0 && pause) pause();
        refusal = PrepareRunFolder(preferred, false);
        if (refusal.empty()) {
            *folder = preferred;
            return {};
        }
    }
    if (fallback.empty()) return refusal;
    // Both reasons are joined, e.g. "<preferred's refusal>; <fallback's refusal>", so the caller
    // sees why each folder was denied.
    if (std::string other = PrepareRunFolder(fallback, false); !other.empty())
        return refusal + "; " + other;
    *folder = fallback;
    *note = refusal + "; using run folder " + fallback;
    return {};
}

std::string ClaimRunFolder(const std::string& given, std::string* folder) {
    if (!given.empty()) {
        *folder = given;
        return PrepareRunFolder(given, true);
    }
    // Only a shared folder (such as /tmp) lets another user take the name; elsewhere a refusal
    // is the owner's own setting and stands.
    const std::string preferred = DefaultRunFolder();
    const std::string parent = FolderOf(preferred);
    struct stat st;
    // The parent counts as shared when it is writable by others, as /tmp usually is; there the
    // default gets 8 tries and the home fallback, elsewhere one try and no fallback.
    const bool shared = ::stat(parent.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0;
    std::string note;
    const std::string refusal = ClaimDefaultRunFolder(
        preferred, shared ? FallbackRunFolder() : std::string(), shared ? 8 : 1,
        [] {
            // A few milliseconds, varied, so a loop racing for the name does not keep in step.
            ::usleep(static_cast<useconds_t>(5000 + std::rand() % 20000));
        },
        folder, &note);
    if (!note.empty()) std::fprintf(stderr, "%s\n", note.c_str());
    return refusal;
}

namespace {

// A message on the wire: message, wParam and lParam as little-endian 32-bit integers.
constexpr size_t kMessageBytes = 12;

bool FillAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    // The path must be strictly shorter than sun_path so the copy below can include the
    // terminating NUL.
    if (path.size() >= sizeof(addr->sun_path)) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// 0 when the datagram went out, else the errno of the failure.
int SendDatagramError(const std::string& path, const void* data, size_t size) {
    sockaddr_un addr;
    if (!FillAddress(path, &addr)) return ENAMETOOLONG;
    // A fresh unbound socket is used for each datagram and closed at once, so no state is kept
    // between sends.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    ssize_t sent =
        ::sendto(fd, data, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // MSG_DONTWAIT turns a full receiver queue into EAGAIN instead of blocking, and a send that
    // takes fewer bytes than given is reported as EMSGSIZE.
    const int error = sent < 0 ? errno : (sent == static_cast<ssize_t>(size) ? 0 : EMSGSIZE);
    ::close(fd);
    return error;
}

bool SendDatagram(const std::string& path, const void* data, size_t size) {
    return SendDatagramError(path, data, size) == 0;
}

// Least significant byte first: 0x01020304 is written as 04 03 02 01.
void PutLe32(unsigned char* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t GetLe32(const unsigned char* in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

int SendMessageError(const std::string& path, uint32_t message, int32_t wParam, int32_t lParam) {
    unsigned char bytes[kMessageBytes];
    PutLe32(bytes, message);
    // A negative value survives the trip: -1 goes out as 0xFFFFFFFF, and the reader's cast to
    // int32_t gives -1 back.
    PutLe32(bytes + 4, static_cast<uint32_t>(wParam));
    PutLe32(bytes + 8, static_cast<uint32_t>(lParam));
    return SendDatagramError(path, bytes, sizeof(bytes));
}

}  // namespace

bool EndpointListening(const std::string& path) {
    sockaddr_un addr;
    if (!FillAddress(path, &addr)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Connecting a datagram socket succeeds only when a socket is bound at the path; a stale file
    // left by a crashed copy refuses with ECONNREFUSED.
    const bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return live;
}

bool SendEndpointMessage(const std::string& path, uint32_t message, int32_t wParam,
                         int32_t lParam) {
    return SendMessageError(path, message, wParam, lParam) == 0;
}

RunFolderHost::RunFolderHost(std::string runFolder, bool headless)
    : runFolder_(std::move(runFolder)), headless_(headless) {}

RunFolderHost::~RunFolderHost() {
    // The notifier goes first, so it no longer watches the descriptor when it is closed; the file
    // is unlinked only when this host bound it.
    notifier_.reset();
    if (ownFd_ >= 0) {
        ::close(ownFd_);
        ::unlink(ownPath_.c_str());
    }
}

// Handles are 1-based indexes into handles_, with 0 meaning no socket file by that title; a path
// seen before gets its old handle back, and the list only grows.
int64_t RunFolderHost::FindWindow(const std::string& title) {
    const std::string path = runFolder_ + "/" + title;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
    for (size_t i = 0; i < handles_.size(); ++i)
        if (handles_[i] == path) return static_cast<int64_t>(i) + 1;
    handles_.push_back(path);
    return static_cast<int64_t>(handles_.size());
}

bool RunFolderHost::PostMessage(int64_t handle, uint32_t message, int32_t wParam, int32_t lParam) {
    // Only handles handed out by FindWindow are accepted, so 0, negative or too-large values send
    // nothing.
    if (handle <= 0 || static_cast<size_t>(handle) > handles_.size()) return false;
    return SendEndpointMessage(handles_[static_cast<size_t>(handle) - 1], message, wParam, lParam);
}

bool RunFolderHost::WriteMailslot(const std::string& message) {
    return SendDatagram(runFolder_ + "/mailslot/tavelkin", message.data(), message.size());
}

bool RunFolderHost::StartProgram(const std::string& program, const std::vector<std::string>& args) {
    QStringList list;
    for (const std::string& a : args) list << QString::fromLocal8Bit(a.c_str());
    return QProcess::startDetached(QString::fromLocal8Bit(program.c_str()), list);
}

void RunFolderHost::Beep() {
    if (onBeep) {
        onBeep();
    } else if (!headless_) {
        std::fputc('\a', stderr);
    }
}

bool RunFolderHost::HandOverOrClaim(const std::string& title) {
    ::mkdir(runFolder_.c_str(), 0700);
    const std::string path = runFolder_ + "/" + title;
    // Only a refused connection or a missing file means no copy is there: a copy stalled with
    // a full queue is alive, and taking its endpoint would leave two servers on one state.
    const int error = SendMessageError(path, kShowMessage, 1, 0);
    // Every other outcome, including a successful send and EAGAIN from a copy whose queue is full,
    // counts as a live copy that was asked to show itself.
    if (error != ECONNREFUSED && error != ENOENT) return true;
    ::unlink(path.c_str());
    sockaddr_un addr;
    if (!FillAddress(path, &addr)) return false;
    // The socket is non-blocking, so ReadOwnEndpoint can drain it without stalling the event loop.
    ownFd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (ownFd_ < 0) return false;
    if (::bind(ownFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(ownFd_);
        ownFd_ = -1;
        return false;
    }
    ownPath_ = path;
    notifier_ = std::make_unique<QSocketNotifier>(ownFd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { ReadOwnEndpoint(); });
    // False here means this process now owns the endpoint at ownPath_.
    return false;
}

void RunFolderHost::ReadOwnEndpoint() {
    unsigned char bytes[64];
    for (;;) {
        // The loop reads until recv fails, which happens once the queue is empty. Only datagrams
        // of exactly 12 bytes reach onMessage; any other size is read and dropped.
        ssize_t n = ::recv(ownFd_, bytes, sizeof(bytes), 0);
        if (n < 0) break;
        if (n == static_cast<ssize_t>(kMessageBytes) && onMessage)
            onMessage(GetLe32(bytes), static_cast<int32_t>(GetLe32(bytes + 4)),
                      static_cast<int32_t>(GetLe32(bytes + 8)));
    }
}

}  // namespace velmora
