// The few values the server and the session table share between events. Each has one writer,
// named beside it, so a reader knows where a change came from.
#pragma once

namespace velmora {

struct RunState {
    int SlotsLoaded = 0;          // the table: the highest slot a connection has taken
    bool InboundPending = false;  // the table: a local message waits for the router's notice
    int LastSaveHour = -1;        // the table: the hour an idle table last saved the state
    bool BusyMode = false;        // the watchdog tick: bad clients are refused at HELO
    int IdleSeconds = 0;          // the server: seconds since the last MAIL command
};

}  // namespace velmora
