// Entries are an address and a byte (listed or not, weekday of the answer), so their age is counted
// in weekdays; SMTP.RBL holds the same as text lines. A new answer takes an empty place or the
// oldest entry not listed, found by the same scan that looks the address up.
#include "protect/dnsbl_cache.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "base/durable_file.h"
#include "base/ipv4.h"
#include "base/text_util.h"
#include "base/whole_file.h"

namespace velmora {

namespace {

// Lines of the cache file are short; anything beyond this is junk and is not kept.
constexpr size_t kMaxLineLength = 255;

// One data line of the cache file, "192.0.2.7=-3"; false for lines the loader skips.
bool ParseCacheLine(const std::string& line, RblEntry* entry) {
    const size_t dot = line.find('.');
    if (dot == std::string::npos) return false;
    const size_t equals = line.find('=');
    // Positions counted from 1: "=" at 8 or later, "." at 2 or later.
    if (equals == std::string::npos || equals + 1 < 8 || dot + 1 < 2) return false;
    size_t pos = equals + 1;
    const bool listed = pos < line.size() && line[pos] == '-';
    ++pos;
    // The weekday is the leading number after the sign, 0 when there is none; one above 127
    // does not fit the entry.
    int weekday = 0;
    for (; pos < line.size() && line[pos] >= '0' && line[pos] <= '9'; ++pos) {
        weekday = weekday * 10 + (line[pos] - '0');
        if (weekday > 127) return false;
    }
    entry->address = InetAddr(std::string_view(line).substr(0, equals));
    entry->info = static_cast<uint8_t>(weekday + (listed ? kRblListed : 0));
    return true;
}

// Local seconds of a file's modification time, with the daylight shift when it is in effect.
int64_t ModifiedLocal(std::filesystem::file_time_type modified, const Clock& clock) {
    const auto utc =
        std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(modified));
    const ZoneInfo zone = clock.Zone();
    const int64_t biasMinutes =
        static_cast<int64_t>(zone.bias) + (zone.daylightInEffect ? zone.daylightBias : 0);
    return static_cast<int64_t>(utc.time_since_epoch().count()) - biasMinutes * 60;
}

}  // namespace

std::string DnsblQueryName(uint32_t address, const std::string& zone) {
    return std::to_string(address & 0xFF) + "." + std::to_string((address >> 8) & 0xFF) + "." +
           std::to_string((address >> 16) & 0xFF) + "." + std::to_string(address >> 24) + "." +
           zone;
}

void DnsblCache::Create() {
    ++generation_;
    entries_.assign(server_.settings.KestovaMode ? kRblCacheSizeKestova : kRblCacheSize,
                    RblEntry{});
}

DnsblAnswerClass ClassifyDnsblAnswer(const DnsAnswer& answer) {
    if (answer.kind != DnsAnswer::Kind::Addresses) return DnsblAnswerClass{false, true, 0};
    for (uint32_t a : answer.addresses) {
        const bool loopback = (a >> 24) == 127;
        const bool refusalBlock = (a & 0xFFFFFF00u) == 0x7FFFFF00u;
        if (!loopback || refusalBlock) return DnsblAnswerClass{false, false, a};
    }
    return DnsblAnswerClass{!answer.addresses.empty(), !answer.addresses.empty(), 0};
}

int DnsblCache::KeepDays() const {
    const std::string head = ToLowerAnsi(server_.smtp.RblZone.substr(0, 4));
    // Lists of dynamic addresses change slowly.
    return head == "dul." || head == "dial" ? 4 : 2;
}

DnsblCache::Scan DnsblCache::ScanFor(uint32_t peer, int today, int keepDays) {
    Scan scan;
    for (size_t i = 0; i < entries_.size(); ++i) {
        RblEntry& e = entries_[i];
        if (e.address == 0) {
            if (scan.score < 8) {
                scan.victim = i;
                scan.score = 8;
            }
            continue;
        }
        int age = today - (e.info & kRblWeekdayBits);
        if (age < 0) age += 7;
        const bool listed = (e.info & kRblListed) != 0;
        if (age > scan.score && !listed) {
            scan.victim = i;
            scan.score = age;
        }
        if (age < keepDays) {
            if (e.address == peer) {
                scan.hit = i;
                return scan;
            }
            ++scan.valid;
        } else {
            e.address = 0;
        }
    }
    return scan;
}

DnsblVerdict DnsblCache::Check(int slot, Later later) {
    const std::string& zone = server_.smtp.RblZone;
    const std::optional<uint32_t> peerIp = server_.peerOf(slot);
    if (zone.empty() || !server_.WinsockReady || server_.resolver == nullptr || !peerIp)
        return DnsblVerdict::NotListed;
    if (entries_.empty()) Create();

    const uint32_t peer = *peerIp;
    const int64_t now = server_.clock.Now();
    const Scan scan = ScanFor(peer, BreakDown(now).weekday, KeepDays());
    if (scan.hit) {
        server_.stats.Raise(kStatRblCacheHits);
        return (entries_[*scan.hit].info & kRblListed) != 0 ? DnsblVerdict::Listed
                                                            : DnsblVerdict::NotListed;
    }
    if (scan.score == 0) return DnsblVerdict::NotListed;

    // A slow list must not open the door: a client arriving while a lookup is out waits.
    if (lookupOut_ || !waiting_.empty()) return Wait(slot, peer, std::move(later));
    // Queries are spaced from the start of the last one: with none out, a client within the
    // spacing passes unchecked.
    const int64_t since = now - lastQuery_;
    if (since == 0 || since == 1) return DnsblVerdict::NotListed;

    bool listed = false;
    if (StartLookup(peer, scan, now, &listed))
        return listed ? DnsblVerdict::Listed : DnsblVerdict::NotListed;
    waiting_.push_front(Waiter{slot, peer, std::move(later)});
    return DnsblVerdict::Pending;
}

DnsblVerdict DnsblCache::Wait(int slot, uint32_t peer, Later later) {
    const auto samePeer = [peer](const Waiter& w) { return w.peer == peer; };
    const bool hasTurn =
        (lookupOut_ && peer == outPeer_) || std::any_of(waiting_.begin(), waiting_.end(), samePeer);
    if (!hasTurn) {
        std::vector<uint32_t> others;
        for (const Waiter& w : waiting_)
            if (!(lookupOut_ && w.peer == outPeer_) &&
                std::find(others.begin(), others.end(), w.peer) == others.end())
                others.push_back(w.peer);
        if (others.size() >= kDnsblWaitingPeers) return DnsblVerdict::Busy;
    }
    waiting_.push_back(Waiter{slot, peer, std::move(later)});
    return DnsblVerdict::Pending;
}

bool DnsblCache::StartLookup(uint32_t peer, const Scan& scan, int64_t now, bool* listed) {
    const std::string zone = server_.smtp.RblZone;
    lookupOut_ = true;
    outPeer_ = peer;
    lastQuery_ = now;
    outVictim_ = scan.victim;
    outVictimEmpty_ = entries_[scan.victim].address == 0;
    outValid_ = scan.valid;
    outGeneration_ = generation_;
    inLookup_ = true;
    answeredAtOnce_.reset();
    server_.resolver->Lookup(DnsblQueryName(peer, zone),
                             [this, peer, zone](const DnsAnswer& answer) {
                                 if (inLookup_) {
                                     answeredAtOnce_ = answer;
                                 } else {
                                     Answered(peer, zone, answer);
                                 }
                             });
    inLookup_ = false;
    if (!answeredAtOnce_) return false;
    *listed = Finish(peer, zone, *answeredAtOnce_);
    return true;
}

void DnsblCache::Answered(uint32_t peer, const std::string& zone, const DnsAnswer& answer) {
    const bool listed = Finish(peer, zone, answer);
    Deliver(peer, listed);
    NextTurn();
}

void DnsblCache::Deliver(uint32_t peer, bool listed) {
    // Taken out first: a verdict may let its session ask again or end at once.
    std::vector<Later> due;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->peer == peer) {
            due.push_back(std::move(it->later));
            it = waiting_.erase(it);
        } else {
            ++it;
        }
    }
    for (Later& later : due)
        if (later) later(listed);
}

void DnsblCache::NextTurn() {
    while (!lookupOut_ && !waiting_.empty()) {
        const uint32_t peer = waiting_.front().peer;
        if (server_.smtp.RblZone.empty() || !server_.WinsockReady || server_.resolver == nullptr) {
            Deliver(peer, false);
            continue;
        }
        if (entries_.empty()) Create();
        const int64_t now = server_.clock.Now();
        const Scan scan = ScanFor(peer, BreakDown(now).weekday, KeepDays());
        bool listed = false;
        if (scan.hit) {
            server_.stats.Raise(kStatRblCacheHits);
            listed = (entries_[*scan.hit].info & kRblListed) != 0;
        } else if (scan.score != 0 && !StartLookup(peer, scan, now, &listed)) {
            return;
        }
        Deliver(peer, listed);
    }
}

void DnsblCache::Withdraw(int slot) {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        it = it->slot == slot ? waiting_.erase(it) : std::next(it);
    }
}

bool DnsblCache::Finish(uint32_t peer, const std::string& zone, const DnsAnswer& answer) {
    lookupOut_ = false;
    const int64_t now = server_.clock.Now();
    const DnsblAnswerClass verdict = ClassifyDnsblAnswer(answer);

    if (verdict.refusal != 0) {
        auto logged = refusalLogged_.find(zone);
        if (logged == refusalLogged_.end() || now - logged->second >= 3600 ||
            now < logged->second) {
            refusalLogged_[zone] = now;
            const std::string text = "RBL: " + zone + " answered " + DottedQuad(verdict.refusal) +
                                     ": the list refused the query";
            server_.log.LogLine(-1, text);
            server_.log.LogOutcome(-1, text);
        }
    }
    // An answer for a zone the operator has since replaced belongs to no cache.
    if (!verdict.cached || zone != server_.smtp.RblZone) return verdict.listed;
    if (entries_.empty()) Create();  // unloaded meanwhile

    const int today = BreakDown(now).weekday;
    size_t at = outVictim_;
    bool wasEmpty = outVictimEmpty_;
    int valid = outValid_;
    if (outGeneration_ != generation_) {
        const Scan scan = ScanFor(peer, today, KeepDays());
        if (scan.hit) {
            at = *scan.hit;
            wasEmpty = false;
            valid = count_;
        } else {
            if (scan.score == 0) return verdict.listed;
            at = scan.victim;
            wasEmpty = entries_[at].address == 0;
            valid = scan.valid;
        }
    }
    entries_[at] = RblEntry{peer, static_cast<uint8_t>(today + (verdict.listed ? kRblListed : 0))};
    count_ = valid + (wasEmpty ? 1 : 0);
    server_.stats.Set(kStatRblCacheSize, count_);
    server_.ShowStat();
    if (server_.shared != nullptr)
        server_.shared->NoteListed(peer, zone, verdict.listed, KeepSeconds());
    return verdict.listed;
}

int64_t DnsblCache::KeepSeconds() const {
    // An answer stays while fewer than KeepDays day boundaries have passed since it came.
    const LocalTime t = BreakDown(server_.clock.Now());
    const int64_t intoDay = t.hour * 3600 + t.minute * 60 + t.second;
    return int64_t{KeepDays()} * 86400 - intoDay;
}

void DnsblCache::Learn(uint32_t peer, bool listed) {
    if (server_.smtp.RblZone.empty() || peer == 0) return;
    if (entries_.empty()) Create();
    const int today = BreakDown(server_.clock.Now()).weekday;
    const Scan scan = ScanFor(peer, today, KeepDays());
    if (scan.hit || scan.score == 0) return;
    const bool wasEmpty = entries_[scan.victim].address == 0;
    ++generation_;  // a lookup that is out scanned the table before this entry
    entries_[scan.victim] = RblEntry{peer, static_cast<uint8_t>(today + (listed ? kRblListed : 0))};
    count_ = scan.valid + (wasEmpty ? 1 : 0);
    server_.stats.Set(kStatRblCacheSize, count_);
    server_.ShowStat();
}

void DnsblCache::Cancel() {
    waiting_.clear();
    if (!lookupOut_) return;
    lookupOut_ = false;
    if (server_.resolver != nullptr) server_.resolver->Cancel();
}

void DnsblCache::Clear() {
    ++generation_;
    int left = 0;
    for (RblEntry& e : entries_) {
        if ((e.info & kRblListed) != 0) {
            e = RblEntry{};
        } else if (e.address != 0) {
            ++left;
        }
    }
    count_ = left;
    server_.ShowStat();
}

void DnsblCache::ChangeZone(const std::string& zone) {
    if (zone == server_.smtp.RblZone) return;
    Create();
    server_.smtp.RblZone = zone;
    count_ = 0;
    server_.ShowStat();
}

void DnsblCache::Load() {
    Create();
    count_ = 0;
    server_.stats.Set(kStatRblCacheSize, 0);

    const std::string& path = server_.settings.RblCacheFile;
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(path, ec)) return;
    const auto modified = std::filesystem::last_write_time(path, ec);
    if (ec) throw std::runtime_error(path + ": " + ec.message());
    const int64_t now = server_.clock.Now();
    if (DayNumber(now) - DayNumber(ModifiedLocal(modified, server_.clock)) >= 4) return;

    std::string content;
    std::string error;
    if (ReadWholeFile(path, &content, &error) != FileRead::Read)
        throw std::runtime_error(path + ": " + error);
    size_t filled = 0;
    for (std::string& line : SplitLines(content)) {
        if (filled >= entries_.size()) break;
        if (line.size() > kMaxLineLength) line.resize(kMaxLineLength);
        RblEntry entry;
        if (!ParseCacheLine(line, &entry) || entry.address == 0) continue;
        entries_[filled++] = entry;
    }
    count_ = static_cast<int>(filled);
    server_.stats.Set(kStatRblCacheSize, count_);
}

bool DnsblCache::Save() const {
    const std::string& path = server_.settings.RblCacheFile;
    if (path.empty()) return false;
    if (server_.smtp.RblZone.empty()) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return !ec;
    }
    // Never deleted first: the rename replaces it, so a kill during the save leaves the old file
    // or the new one, never none.
    std::string text = server_.settings.ProductTag + " RBL Cache File. Do not edit.\r\n";
    for (const RblEntry& e : entries_) {
        if (e.address == 0) continue;
        text += DottedQuad(e.address) + "=" + ((e.info & kRblListed) != 0 ? "-" : "+") +
                std::to_string(e.info & kRblWeekdayBits) + "\r\n";
    }
    return WriteFileAtomically(path, text);
}

}  // namespace velmora
