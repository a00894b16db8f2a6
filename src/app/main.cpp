// Entry point: parse the command line, wire the platform stand-ins, the server, its lifecycle
// and its face (the window or the headless printer), run the event loop.
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/operator_window.h"
#include "app/platform_hooks.h"
#include "platform/display_probe.h"
#include "platform/qt_socket_port.h"
#include "platform/run_folder_host.h"
#include "platform/stop_signals.h"
#include "platform/system_clock.h"
#include "platform/threaded_spool_committer.h"
#include "server/headless_printer.h"
#include "server/lifecycle.h"
#include "server/server.h"

namespace {

// Exit status 0 for a second copy that handed over, 1 when start-up ended on an error.
int EndOfStartup(const velmora::StartupResult& result, bool windowed) {
    if (result.outcome == velmora::StartupOutcome::SecondCopy) return 0;
    std::fprintf(stderr, "%s\n", result.message.c_str());
    if (windowed) velmora::ShowStartupFailure(result.title, result.message);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto cl =
        velmora::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), &error);
    if (!cl) return velmora::Usage(error);
    const bool windowed = velmora::WindowBuiltIn() && !cl->headless && velmora::DisplayAvailable();
    const std::unique_ptr<QCoreApplication> app = velmora::MakeApplication(argc, argv, windowed);
    velmora::PlatformParts parts;
    if (!parts.Check(*cl)) return 2;

    velmora::SystemClock clock;
    velmora::RunFolderHost host(cl->runFolder.empty() ? velmora::DefaultRunFolder() : cl->runFolder,
                                !windowed);
    velmora::QtSocketPort sockets(parts.listenAddress, static_cast<quint16>(cl->port));
    // Made before the server and ended after it: its results run on this thread's event loop.
    velmora::ThreadedSpoolCommitter committer;
    velmora::Server server(clock, host, sockets, committer);
    sockets.Attach(&server);
    velmora::PlatformHooks hooks(host, server, parts.resolver);
    velmora::Lifecycle lifecycle(server, hooks);
    lifecycle.onEnded = [&app] { app->quit(); };

    // The face observes the server and goes before it.
    // Its lines leave once per pass of the event loop; what is held at the end is written by
    // the end of the run or the printer's destructor.
    velmora::HeadlessPrinter printer(
        [&app](std::function<void()> task) { QTimer::singleShot(0, app.get(), std::move(task)); });
    std::unique_ptr<velmora::OperatorWindow> window;
    if (windowed) {
        window = velmora::OpenOperatorWindow(lifecycle, host);
    } else {
        lifecycle.Attach(&printer);
    }

    const velmora::StartupResult result = lifecycle.Start(velmora::StartupInputOf(*cl));
    if (result.outcome != velmora::StartupOutcome::Running) return EndOfStartup(result, windowed);

    // The end of the session is accepted in every window state.
    velmora::StopSignals stop([&lifecycle] { lifecycle.Unload(); });
    if (!stop.Ready()) return 1;
    server.OwnHandle = static_cast<int32_t>(::getpid());
    host.onMessage = [&lifecycle](uint32_t message, int32_t wParam, int32_t lParam) {
        lifecycle.OnOwnMessage(message, wParam, lParam);
    };
    const int status = app->exec();
    host.onMessage = nullptr;
    host.onBeep = nullptr;
    return status;
}
