// Sessions are ranked by how far they got, so the hand-over takes one that did least; a session
// waiting for its commit or the block list's answer always counts as useful.
#include "session/stress_mode.h"

namespace velmora {

bool StressMode::Active(const StressLimits& limits, uint64_t nowMs) const {
    return limits.on && seen_ &&
           nowMs - lastMs_ <= static_cast<uint64_t>(limits.lingerSeconds) * 1000;
}

bool StressMode::Note(const StressLimits& limits, uint64_t nowMs) {
    const bool began = !Active(limits, nowMs);
    seen_ = true;
    lastMs_ = nowMs;
    return began && limits.on;
}

int StressMode::Rank(SessionState state) {
    switch (state) {
        case SessionState::Idle:
            return 0;
        case SessionState::Greeted:
            return 1;
        case SessionState::InTransaction:
        case SessionState::TarpitWait:
            return 3;
        case SessionState::ReceivingData:
            return 4;
        default:
            return 2;
    }
}

bool StressMode::CountCommand(Session& s, const StressLimits& limits, uint64_t nowMs) {
    if (Rank(s.State) <= 2 && s.LooseCommands < UINT16_MAX) ++s.LooseCommands;
    return s.LooseCommands > limits.commands ||
           nowMs - s.ConnectedMs > static_cast<uint64_t>(limits.ageSeconds) * 1000;
}

bool StressMode::BelowDataRate(const Session& s, const StressLimits& limits, uint64_t nowMs,
                               uint64_t afterMs) {
    if (s.State != SessionState::ReceivingData) return false;
    const uint64_t elapsed = nowMs - s.DataSinceMs;
    return elapsed >= afterMs && static_cast<uint64_t>(s.DataReceived) * 1000 <
                                     static_cast<uint64_t>(limits.dataRate) * elapsed;
}

StressMode::Standing StressMode::Judge(const Session& s, const StressLimits& limits, uint64_t nowMs,
                                       int64_t nowSeconds) {
    // Waiting for its commit or the block list's answer: the reply is due from this side.
    if (s.State == SessionState::Idle || s.Waiting != WaitKind::None) return Standing::Useful;
    if (Rank(s.State) <= 2 || s.LooseCommands > limits.commands ||
        nowMs - s.ConnectedMs > static_cast<uint64_t>(limits.ageSeconds) * 1000)
        return Standing::Idle;
    if (s.LineSince >= 0 && nowSeconds - s.LineSince >= limits.deadlineSeconds)
        return Standing::Stalled;
    if (s.State == SessionState::ReceivingData)
        return BelowDataRate(s, limits, nowMs, kDataRateJudgedAfterMs) ? Standing::Stalled
                                                                       : Standing::Useful;
    return nowMs - s.ProgressMs >= static_cast<uint64_t>(limits.deadlineSeconds) * 1000
               ? Standing::Stalled
               : Standing::Useful;
}

}  // namespace velmora
