// Greylisting: new sender, recipient and client-network combinations are deferred once.
//
// The table holds only a 32-bit hash of each combination and an hour stamp: 0 once the
// combination came back (confirmed), else the hour of day it was stored plus 1 (pending). A
// pending combination that does not come back within 12 hours is purged by the hourly aging; a
// confirmed one stays until a full table replaces it. The table is kept up to date even while
// the verdicts are switched off, so switching them on defers nothing already seen.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

class Clock;
struct Settings;

// Entries of the table: 5000, or 50000 in the second edition.
constexpr int kGreyEntries = 5000;
constexpr int kGreyEntriesKestova = 50000;
// A full table looks at most this many entries below its start for a confirmed one.
constexpr int kGreyReplaceSteps = 1000;
// Pending entries this many hours old or older go at the hourly aging.
constexpr int kGreyKeepHours = 12;
// A shared store has no full table to push confirmed entries out: one not met again for this
// long goes.
constexpr int64_t kGreyConfirmedSeconds = int64_t{35} * 86400;

// Answers of Greylist::Check.
enum GreyVerdict : int {
    GreyPass = 0,
    GreyDefer = 1,
    GreyRepeat = 2,  // the recipient deferred last in this session, asked again
};

class Greylist {
  public:
    // settings: the edition and SMTP.GRY; optionFlags: whether verdicts are on; countChanged:
    // the table's count moved (the window's status label).
    Greylist(const Settings& settings, const Clock& clock, const uint32_t& optionFlags,
             std::function<void()> countChanged)
        : settings_(settings),
          clock_(clock),
          optionFlags_(optionFlags),
          countChanged_(std::move(countChanged)) {}

    // TextHash: each character's low six bits, shifted by 0, 6, 12, 18, 24 bits in turn, all
    // XORed together.
    static uint32_t TextHash(std::string_view text);
    // The key of a combination: the hash of the upper-cased sender followed by the recipient as
    // given (its letter case counts), XOR the client's /24 network.
    static uint32_t Key(std::string_view sender, std::string_view recipient, uint32_t peerIp);

    // The verdict on a recipient of the transaction of sender from peerIp; lastGreyRcpt is the
    // session's memory of the recipient it deferred last, updated on a new deferral.
    GreyVerdict Check(std::string_view sender, const std::string& recipient, uint32_t peerIp,
                      std::string& lastGreyRcpt);
    // Check in its steps, for a caller that asks a shared store between them. Repeated: the
    // recipient deferred last in the session, with *verdict its answer. Meet: whether the table
    // knew key (a pending entry is confirmed now); a new one is stored pending. Verdict: the
    // answer on a combination known or not, remembering a deferred recipient.
    bool Repeated(const std::string& recipient, const std::string& lastGreyRcpt,
                  GreyVerdict* verdict) const;
    bool Meet(uint32_t key);
    GreyVerdict Verdict(bool known, const std::string& recipient, std::string& lastGreyRcpt) const;
    // The hour stamp an entry stored now gets, and the seconds left until the hourly aging that
    // purges it unless it comes back.
    uint8_t CurrentStamp() const;
    int64_t PendingSeconds() const;
    // The hourly purge of combinations that did not come back within 12 hours.
    void Age();
    // The dialog's "Clear".
    void Clear();
    int Count() const { return count_; }
    // SMTP.GRY: read at start-up (every key comes back pending; throws when the file exists but
    // cannot be read), written by every state save (the keys only). Save answers false when the
    // file could not be written.
    void Load();
    bool Save() const;

    // The table as it stands, for the dialog and the tests.
    int Capacity() const { return static_cast<int>(keys_.size()); }
    uint32_t KeyAt(int index) const { return keys_.at(static_cast<size_t>(index)); }
    uint8_t StampAt(int index) const { return stamps_.at(static_cast<size_t>(index)); }

  private:
    // Creates the table empty with the size of the edition.
    void Create();
    // The entry a new combination goes into; grows the count while there is room.
    size_t ChooseEntry();

    const Settings& settings_;
    const Clock& clock_;
    const uint32_t& optionFlags_;
    std::function<void()> countChanged_;
    std::vector<uint32_t> keys_;
    std::vector<uint8_t> stamps_;
    int count_ = 0;
};

}  // namespace velmora
