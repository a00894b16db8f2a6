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
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class Server;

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
        bool Blocked() const { return strikes >= kDosBlockedFrom; }
    };

    explicit DosPolicy(Server& server) : server_(server) {}

    // One strike for the session's peer; true when the peer is blocked from now on.
    bool Strike(int slot);
    // The first MAIL FROM check: "550 IP temporarily blocked" into *reply for a blocked peer.
    void BlockTest(int slot, std::string* reply);
    // Spools the notice to the postmaster.
    void Notice(int slot);
    // Run by the settings refresh.
    void Expire();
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

    Server& server_;
    std::array<Entry, kDosEntries> table_{};
};

}  // namespace velmora
