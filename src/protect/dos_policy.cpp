// The DoS table and its notice. It judges the client handed to it (peer, HELO name, sender) and
// spools through the spool folder it was given; it never sees a session.
#include "protect/dos_policy.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "address/domain_aliases.h"
#include "base/clock.h"
#include "base/config_readers.h"
#include "base/ipv4.h"
#include "base/log_sink.h"
#include "base/rfc_time.h"
#include "base/spool_file.h"
#include "state/smtp_keys.h"

namespace velmora {

namespace {
constexpr const char* kBlockedText = " IP temporarily blocked";

// Whole minutes of local time, so that differences count minute boundaries.
int64_t MinuteOf(int64_t seconds) {
    // Rounds toward minus infinity, so a difference of two results counts the minute boundaries
    // crossed between the two times: 59 gives 0, 60 gives 1, -1 gives -1 and -61 gives -2.
    return seconds >= 0 ? seconds / 60 : -((-seconds + 59) / 60);
}
}  // namespace

// For example, "mx.mail.example.org" gives "example.org", while "example.org" and ".org" come back
// whole. The check for last == 0 keeps last - 1 from wrapping around below zero.
std::string LastTwoLabels(std::string_view name) {
    const size_t last = name.rfind('.');
    if (last == std::string_view::npos || last == 0) return std::string(name);
    const size_t second = name.rfind('.', last - 1);
    if (second == std::string_view::npos) return std::string(name);
    return std::string(name.substr(second + 1));
}

// Only strikes == 0 marks an entry as free, and lastEvent is kept. Restore zeroes lastEvent
// itself.
void DosPolicy::Free(Entry& entry) {
    entry.address = 0;
    entry.strikes = 0;
    entry.helo.clear();
    entry.learned = false;
}

// Downwards: the client's own entry ends the scan; otherwise the lowest free entry, or, with none
// free, the entry of the oldest strike (the higher index among equal times).
DosPolicy::Entry& DosPolicy::EntryFor(uint32_t peer, bool* own) {
    // Scanning downwards, the last free entry seen is the lowest one. Once a free entry is seen,
    // the oldest-strike choice stops. Only entries in use can match peer.
    size_t chosen = 0;
    bool freeSeen = false;
    for (size_t i = kDosEntries; i-- > 0;) {
        Entry& e = table_[i];
        if (e.strikes == 0) {
            chosen = i;
            freeSeen = true;
        } else if (e.address == peer) {
            *own = true;
            return e;
        } else if (!freeSeen && e.lastEvent < table_[chosen].lastEvent) {
            chosen = i;
        }
    }
    *own = false;
    return table_[chosen];
}

bool DosPolicy::IsBlocked(uint32_t address) const {
    // The first entry in use for the address decides.
    for (const Entry& e : table_)
        if (e.address == address && e.strikes != 0) return e.Blocked();
    return false;
}

void DosPolicy::LearnBlock(uint32_t address, bool noticeDue) {
    // Address 0 is ignored.
    if (address == 0) return;
    bool own = false;
    Entry& e = EntryFor(address, &own);
    if (!own) {
        e.address = address;
        e.helo.clear();
        e.strikes = 0;
    }
    // This runs before the blocked test, so an existing block is kept with its level and learned
    // flag, and its expiry starts again from now.
    e.lastEvent = clock_.Now();
    if (e.Blocked()) return;
    // Level 9 leaves the notice to the next BlockTest here, while level 10 means no notice will be
    // sent.
    e.strikes = noticeDue ? kDosBlockedFrom : kDosNoticeSent;
    e.learned = true;
}

void DosPolicy::ForgetLearned(uint32_t address) {
    for (Entry& e : table_) {
        // Only the first entry in use for the address is looked at. A block earned by local
        // strikes stays.
        if (e.address == address && e.strikes != 0) {
            if (e.learned) Free(e);
            return;
        }
    }
}

int64_t DosPolicy::BlockSeconds() const {
    // For example, 61 * 60 = 3660 seconds, or 361 * 60 = 21660 with the six-hour option.
    return ((smtp_.OptionFlags & OptDos6h) != 0 ? kDosMinutes6h + 1 : kDosMinutes + 1) * 60;
}

bool DosPolicy::Strike(const DosClient& client) {
    const uint32_t peer = client.peer;
    const int64_t now = clock_.Now();

    bool known = false;
    Entry* own = &EntryFor(peer, &known);
    if (!known) {
        own->strikes = 0;
        own->address = peer;
        own->helo = std::string(client.helo);
    } else if (own->helo.empty()) {
        own->helo = std::string(client.helo);
    } else if (own->strikes < kDosBlockedFrom &&
               LastTwoLabels(std::string(client.helo)) != LastTwoLabels(own->helo)) {
        // Back with a HELO of another domain: blocked at this strike.
        own->strikes = kDosBlockedFrom;
    }
    own->lastEvent = now;
    // The blocked test comes before the increment. So the call that raises strikes from 8 to 9
    // still returns false, and the next one returns true. A HELO change to another domain sets
    // level 9 and returns true at once.
    if (own->Blocked()) return true;
    own->strikes += 1;
    return false;
}

void DosPolicy::BlockTest(const DosClient& client, std::string* reply) {
    for (Entry& e : table_) {
        // Only the first entry with the peer's address is checked.
        if (e.address != client.peer) continue;
        if (!e.Blocked()) return;
        *reply = std::string("550") + kBlockedText;
        stats_.Raise(kStatTooManyErrors);
        // Level 9 drops to 10 before the notice is spooled, so each block sends at most one
        // notice, even when spooling fails.
        if (e.strikes == kDosBlockedFrom) {
            e.strikes = kDosNoticeSent;
            Notice(client);
        }
        return;
    }
}

void DosPolicy::Notice(const DosClient& client) {
    const Settings& settings = settings_;
    const std::string inform = ReadGatewayKey(settings, "Start", "DoSPolicyInform");
    const size_t at = inform.find('@');
    // Without an "@" in DoSPolicyInform, no notice is sent.
    if (at == std::string::npos) return;
    try {
        const DomainKind kind = CheckLocalDomain(AddressEnv{settings_, log_, smtp_.MaxMailSize},
                                                 std::string_view(inform).substr(at + 1));
        const std::string ip = DottedQuad(client.peer);
        std::string text = "From: Postmaster@" + settings.ServerName + "\r\n";
        text += "To: " + inform + "\r\n";
        text += "Subject: SMTP DoS policy activated for " + ip + "\r\n";
        text += "Date: " + RfcTime(clock_) + "\r\n";
        text += "X-Mailer: " + settings.ProductTag + " " + kVersion + "\r\n";
        text += "\r\n";
        text += "Apparent spam or virus attack\r\n";
        text += "IP:   " + ip + "\r\n";
        if (!client.helo.empty()) text += "HELO: " + std::string(client.helo) + "\r\n";
        if (!client.sender.empty()) text += "FROM: " + std::string(client.sender) + "\r\n";

        // Written like a received message: synced, renamed, the folder synced. A failure
        // closes the file and leaves it under its temporary name.
        SpoolFile file;
        file.Create(spool_.TempName(client.slot));
        file.Write(text);
        // The part after "@" picks the folder: "IN" for a local domain, which also calls
        // inboundSpooled_, and "OUT" otherwise.
        const bool inbound = kind == LocalDomain;
        spool_.CommitUnderFreeName(file, inbound ? "IN" : "OUT");
        if (inbound) inboundSpooled_();
    } catch (const std::exception& e) {
        const std::string line = std::string("DoS: ") + e.what();
        log_.LogOutcome(client.slot, line);
        log_.LogLine(client.slot, line);
    }
}

void DosPolicy::Expire() {
    const int64_t now = MinuteOf(clock_.Now());
    const bool sixHours = (smtp_.OptionFlags & OptDos6h) != 0;
    for (Entry& e : table_) {
        if (e.strikes == 0) continue;
        // Only blocked entries get the six-hour limit; counting entries always use 60. Example: a
        // last strike at 10:00:30, checked at 11:01:05, gives 61 - 0 = 61 > 60, so the entry is
        // freed.
        const int64_t limit = e.Blocked() && sixHours ? kDosMinutes6h : kDosMinutes;
        if (now - MinuteOf(e.lastEvent) > limit) Free(e);
    }
}

void DosPolicy::Restore(const std::string& keyText) {
    for (Entry& e : table_) {
        Free(e);
        e.lastEvent = 0;
    }
    const std::array<uint32_t, kDosKeyPlaces> addresses = ParseDosKey(keyText);
    for (size_t i = 0; i < addresses.size(); ++i) {
        if (addresses[i] == 0) continue;
        // Key places map by index onto table entries. Each restored address comes back at level
        // 10, so no second notice is sent, and its expiry counts from StartTime.
        Entry& e = table_[i];
        e.address = addresses[i];
        e.strikes = kDosNoticeSent;
        e.lastEvent = settings_.StartTime;
    }
}

std::string DosPolicy::KeyText() const {
    std::vector<uint32_t> blocked;
    for (const Entry& e : table_)
        if (e.Blocked()) blocked.push_back(e.address);
    return FormatDosKey(blocked);
}

std::vector<uint32_t> DosPolicy::BlockedAddresses() const {
    std::vector<std::pair<std::string, uint32_t>> items;
    for (const Entry& e : table_)
        if (e.Blocked()) items.emplace_back(DottedQuad(e.address), e.address);
    std::sort(items.begin(), items.end());
    std::vector<uint32_t> addresses;
    for (const auto& item : items) addresses.push_back(item.second);
    return addresses;
}

std::vector<std::string> DosPolicy::BlockedList() const {
    std::vector<std::string> texts;
    for (uint32_t address : BlockedAddresses()) texts.push_back(DottedQuad(address));
    return texts;
}

void DosPolicy::Remove(uint32_t address) {
    if (address == 0) return;
    for (Entry& e : table_) {
        if (e.address == address) {
            Free(e);
            return;
        }
    }
}

void DosPolicy::RemoveText(const std::string& selected) {
    if (selected.size() <= 6) return;
    Remove(InetAddr(selected));
}

}  // namespace velmora
