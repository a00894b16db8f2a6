// The denial-of-service policy: strikes for refused recipients, blocks and the postmaster notice.
//
// Every 550 or 553 reply after an accepted MAIL FROM is a strike against the client's address
// (the reply step of the command interpreter asks Strike). Nine strikes block the address: its
// next MAIL FROM is refused (BlockTest), which also spools one notice to the postmaster, and a
// tenth strike ends the session. A client that comes back with a HELO name of another domain
// while it has strikes is blocked at its next strike (inside Strike). Blocks end 1 or 6 hours
// after the last strike (Expire); blocked addresses survive a restart through the DoS key.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

class Clock;
class LogSink;
class SpoolFolder;
class StatCounters;
struct Settings;
struct SmtpSettings;

// What the policy reads of the client a verdict is about.
struct DosClient {
    int slot;
    uint32_t peer;
    std::string_view helo;
    std::string_view sender;  // named in the notice
};

constexpr int kDosEntries = 256;
// Strike levels: 1..8 counting, 9 blocked with the notice still due, 10 blocked.
constexpr int kDosBlockedFrom = 9;
constexpr int kDosNoticeSent = 10;
// Minute boundaries after the last strike that an entry outlives.
constexpr int64_t kDosMinutes = 60;
constexpr int64_t kDosMinutes6h = 360;

// The text after the second-last "." of a name; the whole name when it has fewer than two.
std::string LastTwoLabels(std::string_view name);

class DosPolicy {
  public:
    struct Entry {
        uint32_t address = 0;
        uint8_t strikes = 0;    // 0: free
        std::string helo;       // HELO name of the session that created the entry
        int64_t lastEvent = 0;  // local seconds of the last strike
        bool learned = false;   // blocked by the fleet, not by strikes here
        bool Blocked() const { return strikes >= kDosBlockedFrom; }
    };

    // The notice is spooled through spool and reported through log; inboundSpooled is told when
    // it went to a local postmaster.
    DosPolicy(const Settings& settings, const SmtpSettings& smtp, const Clock& clock, LogSink& log,
              SpoolFolder& spool, StatCounters& stats, std::function<void()> inboundSpooled)
        : settings_(settings),
          smtp_(smtp),
          clock_(clock),
          log_(log),
          spool_(spool),
          stats_(stats),
          inboundSpooled_(std::move(inboundSpooled)) {}

    // One strike for the client; true when the peer is blocked from now on.
    bool Strike(const DosClient& client);
    // The first MAIL FROM check: "550 IP temporarily blocked" into *reply for a blocked peer.
    void BlockTest(const DosClient& client, std::string* reply);
    // Spools the notice to the postmaster.
    void Notice(const DosClient& client);
    // Run by the settings refresh.
    void Expire();
    // Whether the address is blocked here; a block another server of the fleet holds, taken into
    // the table (its notice is this server's to send only when noticeDue).
    bool IsBlocked(uint32_t address) const;
    void LearnBlock(uint32_t address, bool noticeDue);
    // The fleet no longer blocks the address (its block was removed or ran out): a block that
    // came from the fleet goes too.
    void ForgetLearned(uint32_t address);
    // Seconds the fleet keeps strikes and blocks after the last strike: the minute boundaries
    // Expire counts, and the one begun.
    static int64_t StrikeSeconds() { return (kDosMinutes + 1) * 60; }
    int64_t BlockSeconds() const;
    // The DoS key: restored at start-up, written by every state save.
    void Restore(const std::string& keyText);
    std::string KeyText() const;
    // Dialog operations: the blocked addresses, ordered as their dotted texts sort (the order
    // of the dialog's sorted list); removal of the first entry of an address.
    std::vector<uint32_t> BlockedAddresses() const;
    std::vector<std::string> BlockedList() const;
    void Remove(uint32_t address);
    // The dialog's "Remove" with the selected text: texts of 6 characters or fewer do nothing.
    void RemoveText(const std::string& selected);

    const Entry& At(int index) const { return table_.at(static_cast<size_t>(index)); }

  private:
    static void Free(Entry& entry);
    // The entry of peer, or the one a new peer takes: the lowest free, else the oldest strike.
    Entry& EntryFor(uint32_t peer, bool* own);

    const Settings& settings_;
    const SmtpSettings& smtp_;
    const Clock& clock_;
    LogSink& log_;
    SpoolFolder& spool_;
    StatCounters& stats_;
    std::function<void()> inboundSpooled_;
    std::array<Entry, kDosEntries> table_{};
};

}  // namespace velmora
