#include "protect/dnsbl_cache.h"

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
#include "server/server.h"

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
    entries_.assign(server_.settings.KestovaMode ? kRblCacheSizeKestova : kRblCacheSize,
                    RblEntry{});
}

bool DnsblCache::Check(int slot) {
    const std::string& zone = server_.smtp.RblZone;
    const Session* session = server_.SessionAt(slot);
    if (zone.empty() || !server_.WinsockReady || server_.resolver == nullptr || session == nullptr)
        return false;
    if (entries_.empty()) Create();

    const uint32_t peer = session->PeerIp;
    const int64_t now = server_.clock.Now();
    const int today = BreakDown(now).weekday;
    const std::string head = ToLowerAnsi(zone.substr(0, 4));
    // Lists of dynamic addresses change slowly.
    const int keepDays = head == "dul." || head == "dial" ? 4 : 2;

    // One pass finds a cached answer, the entry to replace and the valid count, and expires.
    size_t victim = 0;
    int score = 0;
    int valid = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
        RblEntry& e = entries_[i];
        if (e.address == 0) {
            if (score < 8) {
                victim = i;
                score = 8;
            }
            continue;
        }
        int age = today - (e.info & kRblWeekdayBits);
        if (age < 0) age += 7;
        const bool listed = (e.info & kRblListed) != 0;
        if (age > score && !listed) {
            victim = i;
            score = age;
        }
        if (age < keepDays) {
            if (e.address == peer) {
                server_.stats.Raise(kStatRblCacheHits);
                return listed;
            }
            ++valid;
        } else {
            e.address = 0;
        }
    }
    if (score == 0) return false;

    // The lookup stalls every session; a client within the spacing goes unchecked.
    const int64_t since = now - lastQuery_;
    if (since == 0 || since == 1) return false;
    lastQuery_ = now;

    const bool listed = server_.resolver->Resolves(DnsblQueryName(peer, zone));

    const bool wasEmpty = entries_[victim].address == 0;
    entries_[victim] = RblEntry{peer, static_cast<uint8_t>(today + (listed ? kRblListed : 0))};
    count_ = valid + (wasEmpty ? 1 : 0);
    server_.stats.Set(kStatRblCacheSize, count_);
    server_.ShowStat();
    return listed;
}

void DnsblCache::Clear() {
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
