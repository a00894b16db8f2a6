// Entry point: parse the command line, wire the platform stand-ins, the server, its lifecycle
// and its face (the window or the headless printer), run the event loop.
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/operator_window.h"
#include "app/platform_hooks.h"
#include "base/ipv4.h"
#include "platform/display_probe.h"
#include "platform/metrics_endpoint.h"
#include "platform/port_probe.h"
#include "platform/redis_shared_state.h"
#include "platform/run_folder_host.h"
#include "platform/sd_notify.h"
#include "platform/stop_signals.h"
#include "platform/system_clock.h"
#include "platform/tcp_socket_port.h"
#include "platform/threaded_spool_committer.h"
#include "platform/tls_context.h"
#include "protect/ip_lists.h"
#include "server/config_check.h"
#include "server/headless_printer.h"
#include "server/journal_printer.h"
#include "server/lifecycle.h"
#include "server/metrics_text.h"
#include "server/server.h"

namespace {

// The exit status of a start-up ended by the settings or the folders, which no restart mends
// (EX_CONFIG of sysexits.h); the packaged unit does not restart on it.
constexpr int kConfigErrorStatus = 78;

// Start-up's own errors, at priority err when standard error is the journal.
void PrintStartupError(const std::string& text) {
    const char* prefix = velmora::DescriptorIsJournal(STDERR_FILENO) ? "<3>" : "";
    std::fprintf(stderr, "%s%s\n", prefix, text.c_str());
}

// Exit status 0 for a second copy that handed over, else that of the failure.
int EndOfStartup(const velmora::StartupResult& result, bool windowed) {
    if (result.outcome == velmora::StartupOutcome::SecondCopy) {
        velmora::PrintError(result.title +
                            " is already running with this run folder; handed over to it");
        return 0;
    }
    PrintStartupError(result.detail.empty() ? result.message
                                            : result.message + ": " + result.detail);
    if (windowed) velmora::ShowStartupFailure(result.title, result.message);
    return result.outcome == velmora::StartupOutcome::ConfigError ? kConfigErrorStatus : 1;
}

// The port part of --check: a running copy on this run folder holds the port (and as the
// service's own user the probe would only meet the missing capability), so it is not probed.
void CheckPort(const velmora::CommandLine& cl, const std::string& runFolder,
               const velmora::TlsKeys& tls, const velmora::MetricsListen& metrics,
               std::vector<velmora::CheckFinding>& findings) {
    const std::string where = "port " + std::to_string(cl.port) + " on " + cl.listenAddress;
    for (const char* title : {"Velmora-SMTP", "Kestova-SMTP"}) {
        if (velmora::EndpointListening(runFolder + "/" + title)) {
            findings.push_back({false, where + " not probed: " + title +
                                           " is running with run folder " + runFolder});
            return;
        }
    }
    const std::string port = velmora::ProbeListen(cl.listenAddress, cl.port);
    if (!port.empty()) findings.push_back({true, where + " cannot be opened: " + port});
    // The server runs without its metrics endpoint: only a warning.
    if (metrics.Usable()) {
        const std::string problem =
            velmora::ProbeListen(velmora::DottedQuad(metrics.address), metrics.port);
        if (!problem.empty())
            findings.push_back(
                {false, "MetricsListen=" + metrics.text + " cannot be opened: " + problem});
    }
    if (!tls.On() || tls.port == 0) return;
    const std::string tlsPort = velmora::ProbeListen(cl.listenAddress, tls.port);
    if (!tlsPort.empty())
        findings.push_back({true, "TlsPort " + std::to_string(tls.port) + " on " +
                                      cl.listenAddress + " cannot be opened: " + tlsPort});
}

// --check: one line a finding; 1 when the server could not run.
int CheckOnly(const velmora::CommandLine& cl) {
    const velmora::StartupInput input = velmora::StartupInputOf(cl);
    const std::string runFolder = cl.runFolder.empty() ? velmora::DefaultRunFolder() : cl.runFolder;
    std::vector<velmora::CheckFinding> findings =
        velmora::CheckConfiguration(input, runFolder, !cl.runFolder.empty());
    const velmora::TlsKeys tls = velmora::TlsKeysToCheck(input);
    if (tls.On()) {
        for (const velmora::TlsFinding& f :
             velmora::CheckTlsFiles(tls.certificate, tls.key, std::time(nullptr)))
            findings.push_back({f.fatal, f.text});
    }
    std::string sharedText;
    if (const auto shared = velmora::SharedStateToCheck(input, &sharedText)) {
        const std::string problem = velmora::ProbeSharedState(*shared);
        if (!problem.empty())
            findings.push_back({false, "SharedState " + sharedText + " does not answer (" +
                                           problem + "): the local tables would answer alone"});
    }
    if (cl.portCheck) CheckPort(cl, runFolder, tls, velmora::MetricsListenToCheck(input), findings);
    bool fatal = false;
    for (const velmora::CheckFinding& f : findings) {
        std::printf("%s: %s\n", f.fatal ? "error" : "warning", f.text.c_str());
        fatal = fatal || f.fatal;
    }
    if (findings.empty()) std::printf("ok: %s\n", input.programFolder.c_str());
    return fatal ? 1 : 0;
}

std::string ReloadingState() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const auto cl =
        velmora::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), &error);
    if (!cl) return velmora::Usage(error);
    if (cl->help || cl->version) {
        std::fputs((cl->help ? velmora::UsageText() : velmora::VersionText()).c_str(), stdout);
        return 0;
    }
    const bool windowed =
        velmora::WindowBuiltIn() && !cl->headless && !cl->check && velmora::DisplayAvailable();
    const std::unique_ptr<QCoreApplication> app = velmora::MakeApplication(argc, argv, windowed);
    velmora::PlatformParts parts;
    if (!parts.Check(*cl)) return 2;
    if (cl->check) return CheckOnly(*cl);

    // Whoever can plant an endpoint in the run folder can make this copy hand over and end.
    std::string runFolder;
    if (std::string refusal = velmora::ClaimRunFolder(cl->runFolder, &runFolder); !refusal.empty())
        return EndOfStartup({velmora::StartupOutcome::ConfigError, std::move(refusal), {}, {}},
                            windowed);

    velmora::SystemClock clock;
    velmora::RunFolderHost host(runFolder, !windowed);
    velmora::TcpSocketPort sockets(parts.listenAddress.toIPv4Address(),
                                   static_cast<uint16_t>(cl->port));
    // Made before the server and ended after it: its results run on this thread's event loop.
    velmora::ThreadedSpoolCommitter committer;
    velmora::Server server(clock, host, sockets, committer);
    sockets.Attach(&server);
    sockets.proxyRole = [&server](uint32_t address) {
        if (server.smtp.ProxyFrom.empty()) return velmora::ProxyRole::None;
        return velmora::InAddressList(server.smtp.ProxyFrom, address) ? velmora::ProxyRole::Proxy
                                                                      : velmora::ProxyRole::Other;
    };
    sockets.onProxyRefusal = [&server](const std::string& text) { server.log.LogLine(-1, text); };
    velmora::PlatformHooks hooks(host, server, parts,
                                 [&sockets](velmora::TlsContext& context, int port) {
                                     sockets.UseTls(&context, static_cast<uint16_t>(port));
                                 });
    velmora::Lifecycle lifecycle(server, hooks);
    lifecycle.onUnloading = [] { velmora::NotifyServiceManager("STOPPING=1"); };
    // Every reply queued before the unload goes out; a client that does not read is not waited for
    // longer than this.
    constexpr int kUnloadWriteMs = 2000;
    lifecycle.onEnded = [&app, &sockets] {
        sockets.FinishAll(kUnloadWriteMs);
        app->quit();
    };

    // The face observes the server and goes before it. Under systemd standard output may be the
    // journal, which gets operator events instead of the transcript. The transcript's lines leave
    // once per pass of the event loop; what is held at the end is written by the end of the run
    // or the printer's destructor.
    velmora::HeadlessPrinter printer(
        [&app](std::function<void()> task) { QTimer::singleShot(0, app.get(), std::move(task)); });
    velmora::JournalPrinter journal(velmora::ParseSwitches(cl->switchText).debug,
                                    !velmora::DescriptorIsJournal(STDERR_FILENO));
    std::unique_ptr<velmora::OperatorWindow> window;
    if (windowed) {
        window = velmora::OpenOperatorWindow(lifecycle, host);
    } else if (velmora::DescriptorIsJournal(STDOUT_FILENO)) {
        lifecycle.Attach(&journal);
    } else {
        lifecycle.Attach(&printer);
    }

    const velmora::StartupResult result = lifecycle.Start(velmora::StartupInputOf(*cl));
    if (result.outcome != velmora::StartupOutcome::Running) return EndOfStartup(result, windowed);
    if (sockets.IsListening()) {
        velmora::NotifyServiceManager("READY=1\nSTATUS=Listening on " + cl->listenAddress + ":" +
                                      std::to_string(cl->port));
    } else {
        const std::string reason =
            "Error opening port " + std::to_string(cl->port) + ": " + sockets.ListenErrorText();
        server.log.LogError(-1, reason);
        velmora::NotifyServiceManager("STATUS=" + reason);
        // A service manager would wait for READY=1 until its start time-out: the run ends in
        // order instead, so that the failure shows (and a restart may follow) within seconds.
        // Run by hand, it goes on without a listener, as it always did.
        if (velmora::ServiceManagerWaits()) {
            lifecycle.Unload();
            return 1;
        }
    }

    if (sockets.ImplicitTlsWanted()) {
        const std::string port = std::to_string(sockets.TlsListenPort());
        if (sockets.TlsListening()) {
            server.log.LogLine(-1, "Implicit TLS on port " + port);
        } else {
            server.log.LogError(
                -1, "Error opening TLS port " + port + ": " + sockets.TlsListenErrorText());
        }
    }

    // MetricsListen= is read at the start only. The shared state's health is 1 while its store
    // answers, and while the server keeps its tables alone by design (no SharedState).
    std::function<bool()> sharedStateUp = [&server] {
        return server.SharedStore() == nullptr || server.SharedStore()->Healthy();
    };
    velmora::MetricsEndpoint metrics(
        [&server, &sharedStateUp] { return velmora::MetricsText(server, sharedStateUp()); },
        [&server, &sockets] {
            return sockets.IsListening() &&
                   velmora::SpoolFolderProblem(server.settings.TransferFolder + "SPOOL.DIR/")
                       .empty();
        });
    if (const velmora::MetricsListen where =
            velmora::MetricsListenFromKey(velmora::ReadSmtpKey(server.settings, "MetricsListen"));
        !where.text.empty()) {
        std::string metricsError = "not an IPv4 address and a port";
        if (where.Usable() &&
            metrics.Listen(where.address, static_cast<uint16_t>(where.port), &metricsError)) {
            server.log.LogLine(-1, "Metrics on http://" + where.text + "/metrics");
        } else {
            server.log.LogError(
                -1, "MetricsListen=" + where.text + ": " + metricsError + ": no metrics endpoint");
        }
    }

    // The end of the session is accepted in every window state; SIGHUP reads the settings again.
    // A run without a listener never said it was ready and does not start to say so here.
    velmora::StopSignals stop([&lifecycle] { lifecycle.Unload(); },
                              [&lifecycle, &sockets] {
                                  const bool ready = sockets.IsListening();
                                  if (ready) velmora::NotifyServiceManager(ReloadingState());
                                  lifecycle.Reload();
                                  if (ready) velmora::NotifyServiceManager("READY=1");
                              });
    if (!stop.Ready()) return 1;
    server.SetWatchdogHandle(static_cast<int32_t>(::getpid()));
    host.onMessage = [&lifecycle](uint32_t message, int32_t wParam, int32_t lParam) {
        lifecycle.OnOwnMessage(message, wParam, lParam);
    };
    const int status = app->exec();
    host.onMessage = nullptr;
    host.onBeep = nullptr;
    return status;
}
