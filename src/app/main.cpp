// Entry point: command line, wiring of the platform stand-ins to the server, event loop.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QSocketNotifier>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/operator_window.h"
#include "platform/cares_resolver.h"
#include "platform/qt_socket_port.h"
#include "platform/run_folder_host.h"
#include "platform/system_clock.h"
#include "server/command_line.h"
#include "server/server.h"
#include "server/startup.h"

// Qt and its plugins keep some allocations until exit; leak reports would turn the orderly exit
// status 0 into a failure. The unit tests keep leak detection.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

namespace {

int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

std::string DefaultRunFolder() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0')
        return std::string(xdg) + "/velmora";
    if (::geteuid() == 0) return "/run/velmora";
    return "/tmp/velmora-" + std::to_string(::geteuid());
}

// A window needs a display; without one every run is headless.
// A local X display counts only when its server answers, so that a stale DISPLAY leads to the
// headless run instead of an abort.
bool XServerReachable(const std::string& display) {
    const size_t colon = display.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string host = display.substr(0, colon);
    if (!host.empty() && host != "unix") return true;  // a remote display: let Qt try it
    std::string number = display.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    const std::string path = "/tmp/.X11-unix/X" + number;
    for (bool abstract : {true, false}) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const size_t offset = abstract ? 1 : 0;  // the abstract name starts with a NUL byte
        if (path.size() + offset >= sizeof(address.sun_path)) return false;
        std::memcpy(address.sun_path + offset, path.data(), path.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const socklen_t length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
        ::close(fd);
        if (connected) return true;
    }
    return false;
}

bool DisplayAvailable() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform != '\0') return true;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (wayland != nullptr && *wayland != '\0') {
        const std::string socketPath =
            wayland[0] == '/' ? wayland : std::string(runtime ? runtime : "") + "/" + wayland;
        if (::access(socketPath.c_str(), F_OK) == 0) return true;
    }
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0' && XServerReachable(display);
}

class AppStartupHooks : public velmora::StartupHooks {
  public:
    AppStartupHooks(velmora::RunFolderHost& host, velmora::Server& server,
                    velmora::CaresResolver& resolver, velmora::OperatorWindow* window)
        : host_(host), server_(server), resolver_(resolver), window_(window) {}
    bool HandOverToRunningCopy(const std::string& productTag) override {
        return host_.HandOverOrClaim(productTag);
    }
    void SetTitle(const std::string& title) override {
        if (window_ != nullptr) window_->SetTitle(title);
    }
    // Without a window there is no placement to read.
    void ApplyWindowPlacement(const std::string& wpos) override {
        if (window_ != nullptr) window_->ApplyWindowPlacement(wpos);
    }
    void AddTrayIcon(const std::string& tip) override {
        if (window_ != nullptr) window_->AddTrayIcon(tip);
    }
    bool StartResolver() override {
        if (!resolver_.Ready()) return false;
        server_.resolver = &resolver_;
        return true;
    }

  private:
    velmora::RunFolderHost& host_;
    velmora::Server& server_;
    velmora::CaresResolver& resolver_;
    velmora::OperatorWindow* window_;
};

void Unload(velmora::Server& server) {
    server.Unload();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    const auto commandLine = velmora::ParseCommandLine(args, &error);
    if (!commandLine) {
        std::fprintf(stderr, "velmora-smtp: %s\n", error.c_str());
        return 2;
    }
    const velmora::CommandLine& cl = *commandLine;
    const bool windowed = velmora::WindowBuiltIn() && !cl.headless && DisplayAvailable();
    std::unique_ptr<QCoreApplication> application = velmora::MakeApplication(argc, argv, windowed);
    QCoreApplication& app = *application;

    std::string programFolder = cl.programFolder;
    if (programFolder.empty()) programFolder = QCoreApplication::applicationDirPath().toStdString();
    while (programFolder.size() > 1 &&
           (programFolder.back() == '/' || programFolder.back() == '\\'))
        programFolder.pop_back();

    QHostAddress listenAddress;
    if (!listenAddress.setAddress(QString::fromStdString(cl.listenAddress)) ||
        listenAddress.protocol() != QAbstractSocket::IPv4Protocol) {
        std::fprintf(stderr, "velmora-smtp: invalid listen address: %s\n",
                     cl.listenAddress.c_str());
        return 2;
    }

    // The resolver outlives the server that points at it.
    velmora::CaresResolver resolver(cl.dnsServer);
    if (!cl.dnsServer.empty() && !resolver.Ready()) {
        std::fprintf(stderr, "velmora-smtp: invalid DNS server: %s\n", cl.dnsServer.c_str());
        return 2;
    }

    velmora::SystemClock clock;
    velmora::RunFolderHost host(cl.runFolder.empty() ? DefaultRunFolder() : cl.runFolder,
                                !windowed);
    velmora::QtSocketPort sockets(listenAddress, static_cast<quint16>(cl.port));
    velmora::Server server(clock, host, sockets);
    sockets.Attach(&server);

    // The window observes the server and goes before it.
    std::unique_ptr<velmora::OperatorWindow> window;
    struct HostDetach {
        velmora::RunFolderHost& host;
        ~HostDetach() {
            host.onMessage = nullptr;
            host.onLogLine = nullptr;
            host.onLogBoxChanged = nullptr;
            host.onStatusChanged = nullptr;
            host.onBeep = nullptr;
            host.isMinimized = nullptr;
        }
    };
    if (windowed) window = velmora::OpenOperatorWindow(server, host, [&app] { app.quit(); });
    HostDetach detach{host};

    AppStartupHooks hooks(host, server, resolver, window.get());
    velmora::StartupInput input{programFolder,
                                cl.windowsFolder.empty() ? "/etc/velmora" : cl.windowsFolder,
                                cl.registryFile, cl.switchText};
    const velmora::StartupResult result = velmora::RunStartup(server, input, hooks);
    switch (result.outcome) {
        case velmora::StartupOutcome::SecondCopy:
            return 0;
        case velmora::StartupOutcome::ConfigError:
        case velmora::StartupOutcome::Failed:
            std::fprintf(stderr, "%s\n", result.message.c_str());
            if (windowed) velmora::ShowStartupFailure(result.title, result.message);
            return 1;
        case velmora::StartupOutcome::Running:
            break;
    }
    if (window) {
        window->ShowAsPlaced();
    } else {
        // The start banner or the port error, a line at a time.
        const std::string& box = server.log.LogBoxText();
        for (size_t start = 0; start < box.size();) {
            size_t end = box.find("\r\n", start);
            if (end == std::string::npos) end = box.size();
            if (end > start) host.ShowLogLine(box.substr(start, end - start));
            start = end + 2;
        }
    }

    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) return 1;
    QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&] {
        char byte;
        [[maybe_unused]] ssize_t n = ::read(g_signalPipe[0], &byte, 1);
        // The end of the session is accepted in every window state; the window stores its
        // placement on the way out.
        if (window) {
            window->Unload();
        } else {
            Unload(server);
        }
        app.quit();
    });
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // Watchdog ticks arrive as key presses 160 and 161; show requests of a second copy find a
    // window to show only when there is one.
    server.OwnHandle = static_cast<int32_t>(::getpid());
    host.onMessage = [&](uint32_t message, int32_t wParam, int32_t lParam) {
        if (window) {
            window->OnHostMessage(message, wParam, lParam);
            return;
        }
        if (message == 258 && (wParam == 160 || wParam == 161) && server.WatchdogTick()) {
            Unload(server);
            app.quit();
        }
    };
    return app.exec();
}
