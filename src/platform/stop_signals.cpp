// The signal handler may only do async-signal-safe work, hence the self-pipe; there is one run
// a process, so the pipe lives in this file.
#include "platform/stop_signals.h"

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <utility>

namespace velmora {

namespace {

// The socket pair's ends: the handler writes to [1] and the event loop reads [0]. Both stay -1 if
// the constructor's socketpair fails.
int g_signalPipe[2] = {-1, -1};

void OnSignal(int number) {
    const char byte = static_cast<char>(number);
    // One byte per signal, and write is async-signal-safe; a failed write loses only that signal.
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

}  // namespace

StopSignals::StopSignals(std::function<void()> onStop, std::function<void()> onReload)
    : onStop_(std::move(onStop)), onReload_(std::move(onReload)) {
    // On failure notifier_ stays null, so Ready() is false and no handler is installed.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) return;
    notifier_ = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        // One byte per notification; bytes still unread make the notifier fire again.
        if (::read(g_signalPipe[0], &byte, 1) != 1) return;
        // Every byte but SIGHUP means stop.
        if (byte == SIGHUP) {
            if (onReload_) onReload_();
        } else if (onStop_) {
            onStop_();
        }
    });
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    // Interrupted calls elsewhere resume instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    if (onReload_) sigaction(SIGHUP, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

StopSignals::~StopSignals() {
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    // Mirrors the constructor: SIGHUP was only taken when onReload was given.
    if (onReload_) std::signal(SIGHUP, SIG_DFL);
}

}  // namespace velmora
