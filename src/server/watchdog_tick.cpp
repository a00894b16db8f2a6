// The watchdog's tick: the busy count reported back, the idle accounting, the listener restart
// and the no-mail alarm. The messages that carry the tick are decoded by the lifecycle.
#include <algorithm>

#include "server/server.h"

namespace velmora {

namespace {
constexpr uint32_t kWatchdogMessage = 1028;
constexpr int kListenerRestartSeconds = 180;
}  // namespace

bool Server::WatchdogTick() {
    int busy = 0;
    const int last = std::min(run.SlotsLoaded, kSlotCount - 1);
    for (int i = 1; i <= last; ++i)
        if (table.At(i)->State != SessionState::Idle) ++busy;
    if (!(smtp.OptionFlags & OptAuth) && busy >= 10) {
        run.BusyMode = true;
    } else if (busy < 4) {
        run.BusyMode = false;
    }

    watchdog_.Post(kWatchdogMessage, OwnHandle, busy);

    const LocalTime t = BreakDown(clock.Now());
    const int now = t.hour * 3600 + t.minute * 60 + t.second;
    const int before = LastTickSeconds;
    LastTickSeconds = now;
    const int gap = now - before;
    if (gap < 1 || gap > 59) return false;
    run.IdleSeconds += gap;

    if (run.IdleSeconds > kListenerRestartSeconds && !sockets.IsListening()) sockets.Listen();

    if (settings.NoAlarmSeconds > 2 && run.IdleSeconds > settings.NoAlarmSeconds) {
        if (!settings.KestovaMode) return true;
        log.AppendErrorFile("No incoming mails");
        run.IdleSeconds = -3000;
    }
    return false;
}

}  // namespace velmora
