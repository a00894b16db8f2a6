// The unload runs from an exit handler, since Qt calls exit() itself from inside the event loop;
// only a broken X connection counts, so any other exit passes through untouched.
#include "ui/display_loss.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>

namespace velmora {

namespace {

// exit() runs its handlers without unwinding main, so the window and server it unloads are
// still there; the guard's destructor disarms the handler before they go.
std::function<void()>* g_unload = nullptr;

bool DisplayConnectionBroken() {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                                   : nullptr;
    return x11 != nullptr && x11->connection() != nullptr &&
           xcb_connection_has_error(x11->connection()) != 0;
}

void AtExit() {
    if (g_unload == nullptr || !DisplayConnectionBroken()) return;
    const std::function<void()> unload = std::move(*g_unload);
    delete g_unload;
    g_unload = nullptr;
    unload();
    std::fflush(nullptr);
    ::_exit(0);
}

}  // namespace

DisplayLossGuard::DisplayLossGuard(std::function<void()> unload) {
    static const bool registered = std::atexit(AtExit) == 0;
    if (registered) g_unload = new std::function<void()>(std::move(unload));
}

DisplayLossGuard::~DisplayLossGuard() {
    delete g_unload;
    g_unload = nullptr;
}

}  // namespace velmora
