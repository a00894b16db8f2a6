// The reply step: every reply passes here, so error counting, DoS strikes, the protocol log and
// the footer are decided in one place and replies leave in the order the lines came.
#include <string>
#include <string_view>

#include "base/text_util.h"
#include "session/command_interpreter.h"

namespace velmora {

namespace {
int ReplyCode(std::string_view reply) {
    if (reply.size() < 3) return 0;
    int code = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (reply[i] < '0' || reply[i] > '9') return 0;
        code = code * 10 + (reply[i] - '0');
    }
    return code;
}
}  // namespace

std::string LastLine(std::string_view reply) {
    const size_t lf = reply.rfind('\n');
    return std::string(lf == std::string_view::npos ? reply : reply.substr(lf + 1));
}

void CommandInterpreter::SendReply(Session& s, std::string reply) {
    const int code = ReplyCode(reply);
    if (s.State != SessionState::Idle) {
        if (code >= 500 && code <= 539) {
            s.ErrorCount += 1;
        } else if (code == 550 || code == 553) {
            if (s.State > SessionState::Ready) {
                if ((smtp_.OptionFlags & OptDosCheck) &&
                    !s.Has(FlagTrusted | FlagNoFilter | FlagSpecialIp) &&
                    protection_.DosStrike(s)) {
                    reply = "421 IP temporarily blocked";
                    EnterState(s, SessionState::Idle, smtp_.StateTrace, log_);
                }
            } else if (s.State == SessionState::Greeted || s.State == SessionState::Ready) {
                s.ErrorCount += 1;
            }
        } else if (code == 552 && s.State == SessionState::InTransaction) {
            reply[2] = '0';
        }
        if (s.ErrorCount > 2) {
            reply = "421 Too many errors";
            EnterState(s, SessionState::Idle, smtp_.StateTrace, log_);
        }
    }
    std::string last = LastLine(reply);
    if (!maskedWord_.empty()) {
        // A masked line's first word, echoed by a 500, stays out of the logs as well.
        for (size_t at = FindNoCase(last, maskedWord_); at != std::string::npos;
             at = FindNoCase(last, maskedWord_, at + kMask.size()))
            last.replace(at, maskedWord_.size(), kMask);
    }
    if (code != 334) log_.LogLine(s.slot, "> " + last);
    if (code > 399 && code != 503 && !(code == 554 && s.State == SessionState::InTransaction)) {
        log_.LogOutcome(s.slot, last);
        if (code > 499) log_.RrdCounters[kRrdErrors] += 1;
    }
    if (code > 549) reply += settings_.ReplyFooter;
    reply += "\r\n";
    sockets_.Send(s.slot, reply);
}

}  // namespace velmora
