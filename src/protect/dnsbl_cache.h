// The DNS block list check with its result cache and query spacing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/settings.h"
#include "protect/resolver.h"
#include "state/smtp_keys.h"
#include "state/stat_counters.h"

namespace velmora {

// One remembered answer; address 0 marks an empty entry.
struct RblEntry {
    uint32_t address = 0;
    uint8_t info = 0;  // weekday of the answer in bits 0-2, kRblListed when listed
};

constexpr uint8_t kRblListed = 0x80;
constexpr uint8_t kRblWeekdayBits = 0x07;
constexpr size_t kRblCacheSize = 1000;
constexpr size_t kRblCacheSizeKestova = 20000;

// The name asked of the DNS: the address's octets in reverse order, then the zone.
std::string DnsblQueryName(uint32_t address, const std::string& zone);

// What the cache works with, handed over by the server once.
struct DnsblEnv {
    const Settings& settings;
    SmtpSettings& smtp;  // RblZone; the dialog's zone change writes it
    const Clock& clock;
    StatCounters& stats;
    const bool& WinsockReady;
    Resolver* const& resolver;  // none until the resolver started
    // The peer address of a session slot; none for a slot out of range.
    std::function<std::optional<uint32_t>(int slot)> peerOf;
    // The cache's count changed (the status label shows it).
    std::function<void()> ShowStat;
};

class DnsblCache {
  public:
    explicit DnsblCache(DnsblEnv env) : server_(std::move(env)) {}

    // True when the session's peer is listed in RblZone. Without a zone or a resolver, with no
    // entry to replace, or within two seconds of the last query the answer is false.
    bool Check(int slot);
    // Valid entries after the last query (or after loading, clearing).
    int Count() const { return count_; }
    // The dialog's "Clear cache": forgets the listed answers only.
    void Clear();
    // The dialog's OK with another zone: an empty cache for the new RblZone.
    void ChangeZone(const std::string& zone);
    // SMTP.RBL: read at start-up (throws when the file exists but cannot be read), written by a
    // full state save (false when the writing failed).
    void Load();
    bool Save() const;

    const std::vector<RblEntry>& Entries() const { return entries_; }

  private:
    void Create();

    DnsblEnv server_;
    std::vector<RblEntry> entries_;
    int count_ = 0;
    int64_t lastQuery_ = 0;  // local seconds of the last real query; 0: never
};

}  // namespace velmora
