// The one place a session's state changes; the trace tells why a session took the path it did.
#include "session/session.h"

namespace velmora {

// Returns the names as the trace prints them; "?" covers a value outside the enum.
std::string_view StateName(SessionState state) {
    switch (state) {
        case SessionState::Idle:
            return "Idle";
        case SessionState::Greeted:
            return "Greeted";
        case SessionState::Ready:
            return "Ready";
        case SessionState::InTransaction:
            return "InTransaction";
        case SessionState::ReceivingData:
            return "ReceivingData";
        case SessionState::AuthWaitUser:
            return "AuthWaitUser";
        case SessionState::AuthWaitPassword:
            return "AuthWaitPassword";
        case SessionState::TarpitWait:
            return "TarpitWait";
        case SessionState::AuthWaitPlain:
            return "AuthWaitPlain";
    }
    return "?";
}

// Only a real change is traced, for example Greeted to Ready gives "State Greeted -> Ready".
// Entering the current state logs nothing but still assigns it.
void EnterState(Session& s, SessionState next, bool trace, LogSink& log) {
    if (trace && next != s.State)
        log.TraceLine(s.slot, "State " + std::string(StateName(s.State)) + " -> " +
                                  std::string(StateName(next)));
    s.State = next;
}

}  // namespace velmora
