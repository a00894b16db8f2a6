#include "protect/dos_policy.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "address/domain_aliases.h"
#include "base/config_readers.h"
#include "base/ipv4.h"
#include "base/rfc_time.h"
#include "base/spool_file.h"
#include "server/server.h"
#include "state/smtp_keys.h"

namespace velmora {

bool Protection::DosStrike(int slot) {
    return server_.dos.Strike(slot);
}

namespace {
constexpr const char* kBlockedText = " IP temporarily blocked";

// Whole minutes of local time, so that differences count minute boundaries.
int64_t MinuteOf(int64_t seconds) {
    return seconds >= 0 ? seconds / 60 : -((-seconds + 59) / 60);
}
}  // namespace

std::string LastTwoLabels(std::string_view name) {
    const size_t last = name.rfind('.');
    if (last == std::string_view::npos || last == 0) return std::string(name);
    const size_t second = name.rfind('.', last - 1);
    if (second == std::string_view::npos) return std::string(name);
    return std::string(name.substr(second + 1));
}

void DosPolicy::Free(Entry& entry) {
    entry.address = 0;
    entry.strikes = 0;
    entry.helo.clear();
}

bool DosPolicy::Strike(int slot) {
    const Session* s = server_.SessionAt(slot);
    if (s == nullptr) return false;
    const uint32_t peer = s->PeerIp;
    const int64_t now = server_.clock.Now();

    // Downwards: the client's own entry ends the scan; otherwise the lowest free entry, or,
    // with none free, the entry of the oldest strike (the higher index among equal times).
    size_t chosen = 0;
    bool freeSeen = false;
    Entry* own = nullptr;
    for (size_t i = kDosEntries; i-- > 0;) {
        Entry& e = table_[i];
        if (e.strikes == 0) {
            chosen = i;
            freeSeen = true;
        } else if (e.address == peer) {
            own = &e;
            if (e.helo.empty()) {
                e.helo = s->HeloName;
            } else if (e.strikes < kDosBlockedFrom &&
                       LastTwoLabels(s->HeloName) != LastTwoLabels(e.helo)) {
                // Back with a HELO of another domain: blocked at this strike.
                e.strikes = kDosBlockedFrom;
            }
            break;
        } else if (!freeSeen && e.lastEvent < table_[chosen].lastEvent) {
            chosen = i;
        }
    }
    if (own == nullptr) {
        own = &table_[chosen];
        own->strikes = 0;
        own->address = peer;
        own->helo = s->HeloName;
    }
    own->lastEvent = now;
    if (own->Blocked()) return true;
    own->strikes += 1;
    return false;
}

void DosPolicy::BlockTest(int slot, std::string* reply) {
    const Session* s = server_.SessionAt(slot);
    if (s == nullptr) return;
    for (Entry& e : table_) {
        if (e.address != s->PeerIp) continue;
        if (!e.Blocked()) return;
        *reply = std::string("550") + kBlockedText;
        server_.stats.Raise(kStatTooManyErrors);
        if (e.strikes == kDosBlockedFrom) {
            e.strikes = kDosNoticeSent;
            Notice(slot);
        }
        return;
    }
}

void DosPolicy::Notice(int slot) {
    const Session* s = server_.SessionAt(slot);
    if (s == nullptr) return;
    const Settings& settings = server_.settings;
    const std::string inform = ReadGatewayKey(settings, "Start", "DoSPolicyInform");
    const size_t at = inform.find('@');
    if (at == std::string::npos) return;
    try {
        const DomainKind kind =
            CheckLocalDomain(server_.AddressEnvironment(), std::string_view(inform).substr(at + 1));
        const std::string ip = DottedQuad(s->PeerIp);
        std::string text = "From: Postmaster@" + settings.ServerName + "\r\n";
        text += "To: " + inform + "\r\n";
        text += "Subject: SMTP DoS policy activated for " + ip + "\r\n";
        text += "Date: " + RfcTime(server_.clock) + "\r\n";
        text += "X-Mailer: " + settings.ProductTag + " " + kVersion + "\r\n";
        text += "\r\n";
        text += "Apparent spam or virus attack\r\n";
        text += "IP:   " + ip + "\r\n";
        if (!s->HeloName.empty()) text += "HELO: " + s->HeloName + "\r\n";
        if (!s->tx.Sender.empty()) text += "FROM: " + s->tx.Sender + "\r\n";

        // Written like a received message: synced, renamed, the folder synced. A failure
        // closes the file and leaves it under its temporary name.
        SpoolFile file;
        file.Create(server_.spool.TempName(slot));
        file.Write(text);
        const bool inbound = kind == LocalDomain;
        server_.spool.CommitUnderFreeName(file, inbound ? "IN" : "OUT");
        if (inbound) server_.InboundPending = true;
    } catch (const std::exception& e) {
        const std::string line = std::string("DoS: ") + e.what();
        server_.log.LogOutcome(slot, line);
        server_.log.LogLine(slot, line);
    }
}

void DosPolicy::Expire() {
    const int64_t now = MinuteOf(server_.clock.Now());
    const bool sixHours = (server_.smtp.OptionFlags & OptDos6h) != 0;
    for (Entry& e : table_) {
        if (e.strikes == 0) continue;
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
        Entry& e = table_[i];
        e.address = addresses[i];
        e.strikes = kDosNoticeSent;
        e.lastEvent = server_.settings.StartTime;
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
