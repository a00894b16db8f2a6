// Stress: every session slot taken. It lasts while clients are still being turned away and for a
// while after; meanwhile sessions get short deadlines and budgets, and the one handed over to a
// new client is one doing nothing useful. The judgement of a session lives here, the table acts
// on it.
#pragma once

#include <cstdint>

#include "session/session.h"
#include "state/smtp_keys.h"

namespace velmora {

// DATA is judged against the rate floor only after this long, so that a sender is never cut
// before its first packet could arrive.
constexpr uint64_t kDataRateJudgedAfterMs = 1000;

class StressMode {
  public:
    // How a session stands when a new client needs its slot: Useful is never handed over; Idle
    // (no transaction, or past a budget) goes before Stalled (a transaction without progress).
    enum class Standing : uint8_t { Useful = 0, Stalled = 1, Idle = 2 };

    // Whether the rules of stress apply at nowMs.
    bool Active(const StressLimits& limits, uint64_t nowMs) const;
    // Every slot taken, or a client turned away under stress: stress begins or goes on. True
    // when it begins.
    bool Note(const StressLimits& limits, uint64_t nowMs);

    // How far a state is into a transaction: greeted 1, ready 2, transaction 3, DATA 4.
    static int Rank(SessionState state);
    // A new command of s counts against its budget; true when the budget is spent.
    static bool CountCommand(Session& s, const StressLimits& limits, uint64_t nowMs);
    static Standing Judge(const Session& s, const StressLimits& limits, uint64_t nowMs,
                          int64_t nowSeconds);
    // DATA, judged after at least afterMs, that carried less than the floor on average.
    static bool BelowDataRate(const Session& s, const StressLimits& limits, uint64_t nowMs,
                              uint64_t afterMs);

  private:
    bool seen_ = false;
    uint64_t lastMs_ = 0;
};

}  // namespace velmora
