// The DNS block list check with its result cache and query spacing.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log_sink.h"
#include "base/settings.h"
#include "protect/resolver.h"
#include "protect/shared_state.h"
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

// What a lookup's answer means for the client.
struct DnsblAnswerClass {
    bool listed = false;
    bool cached = false;
    // The address of an answer that is no listing but the list refusing the query; 0 otherwise.
    uint32_t refusal = 0;
};
// Only a listing code (127.0.0.0/8 outside 127.255.255.0/24) lists; an answer outside those is
// the list refusing to answer, which says nothing about the client and is not kept. Misses,
// failures and time-outs are kept as "not listed".
DnsblAnswerClass ClassifyDnsblAnswer(const DnsAnswer& answer);

// Busy: the client could not be given a turn soon enough; it is told to try again later rather
// than let through unchecked.
enum class DnsblVerdict : uint8_t { NotListed, Listed, Pending, Busy };

// Clients of other addresses that may wait for their turn behind the lookup that is out. Each turn
// lasts at most the resolver's time bound, so this bounds the wait of the last one.
constexpr size_t kDnsblWaitingPeers = 2;
constexpr const char* kDnsblBusyReply = "451 RBL check busy, try again later";

// What the cache works with, handed over by the server once.
struct DnsblEnv {
    const Settings& settings;
    SmtpSettings& smtp;  // RblZone; the dialog's zone change writes it
    const Clock& clock;
    StatCounters& stats;
    LogSink& log;  // a list refusing the queries is reported here
    const bool& WinsockReady;
    Resolver* const& resolver;  // none until the resolver started
    // The peer address of a session slot; none for a slot out of range.
    std::function<std::optional<uint32_t>(int slot)> peerOf;
    // The cache's count changed (the status label shows it).
    std::function<void()> ShowStat;
    // The fleet's cache, told of every answer cached here; none without SharedState.
    SharedState* const& shared;
};

class DnsblCache {
  public:
    explicit DnsblCache(DnsblEnv env) : server_(std::move(env)) {}

    using Later = std::function<void(bool listed)>;
    // Whether the session's peer is listed in RblZone. Without a zone or a resolver, with no
    // entry to replace, or within two seconds of the start of the last lookup while none is out,
    // the answer is NotListed. Pending: later gets the verdict, from the lookup that is out for
    // the same address or from the client's own turn once the lookups before it have ended
    // (queried one at a time). Busy: too many other addresses wait already.
    DnsblVerdict Check(int slot, Later later);
    // The session of the slot ended: its verdict is no longer wanted. A lookup already out for
    // it goes on and its answer is cached.
    void Withdraw(int slot);
    // Drops the lookup that is out and every waiting client (shutdown): no verdict comes,
    // nothing is cached.
    void Cancel();
    bool LookupOut() const { return lookupOut_; }
    // Valid entries after the last query (or after loading, clearing).
    int Count() const { return count_; }
    // An answer another server of the fleet cached for the zone in use, taken in as if asked here.
    void Learn(uint32_t peer, bool listed);
    // Seconds until an answer cached now is too old for the zone in use.
    int64_t KeepSeconds() const;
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
    struct Scan {
        std::optional<size_t> hit;
        size_t victim = 0;
        int score = 0;  // 0: no entry may be replaced
        int valid = 0;
    };
    // One pass finds a cached answer, the entry to replace and the valid count, and expires.
    Scan ScanFor(uint32_t peer, int today, int keepDays);
    int KeepDays() const;
    // Asks the resolver for peer, whose scan found no answer: true with *listed when the answer
    // came at once, else the lookup is out and its answer goes to Answered.
    bool StartLookup(uint32_t peer, const Scan& scan, int64_t now, bool* listed);
    void Answered(uint32_t peer, const std::string& zone, const DnsAnswer& answer);
    // Queues the client behind the lookup that is out; Busy when it would wait too long.
    DnsblVerdict Wait(int slot, uint32_t peer, Later later);
    // The answer of the lookup that was out: cached and logged as its class says.
    bool Finish(uint32_t peer, const std::string& zone, const DnsAnswer& answer);
    // Gives the turn to the first waiting client whose address is still unanswered; those the
    // cache (or a full cache) answers now get their verdict at once.
    void NextTurn();
    // Hands the verdict to every waiting client of the address.
    void Deliver(uint32_t peer, bool listed);

    DnsblEnv server_;
    std::vector<RblEntry> entries_;
    int count_ = 0;
    int64_t lastQuery_ = 0;  // local seconds of the start of the last real query; 0: never
    bool lookupOut_ = false;
    uint32_t outPeer_ = 0;
    bool inLookup_ = false;  // inside Resolver::Lookup: an answer there is the verdict at once
    std::optional<DnsAnswer> answeredAtOnce_;
    struct Waiter {
        int slot;
        uint32_t peer;
        Later later;
    };
    // Sessions waiting for a verdict, in arrival order: those of the address out first.
    std::deque<Waiter> waiting_;
    // Where the answer of the lookup that is out goes, as its scan found: the entry, whether it
    // was empty, the valid count. Clearing, a new zone or loading makes it stale.
    size_t outVictim_ = 0;
    bool outVictimEmpty_ = false;
    int outValid_ = 0;
    int generation_ = 0;
    int outGeneration_ = 0;
    std::map<std::string, int64_t> refusalLogged_;  // zone: when its refusal was last logged
};

}  // namespace velmora
