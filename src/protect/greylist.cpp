// The greylist table and SMTP.GRY. It judges a sender, recipient and peer handed to it and keeps
// nothing of the session but what the caller passes in.
#include "protect/greylist.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "base/clock.h"
#include "base/durable_file.h"
#include "base/settings.h"
#include "base/text_util.h"
#include "base/whole_file.h"
#include "state/smtp_keys.h"

namespace velmora {

uint32_t Greylist::TextHash(std::string_view text) {
    uint32_t h = 0;
    uint32_t m = 1;
    for (char c : text) {
        h ^= m * (static_cast<unsigned char>(c) & 63u);
        m = m > 0xFFFFFFu ? 1 : m * 64;
    }
    return h;
}

uint32_t Greylist::Key(std::string_view sender, std::string_view recipient, uint32_t peerIp) {
    // Only the sender is folded; the recipient keeps the letters the client gave.
    std::string combination = ToUpperAnsi(sender);
    combination.append(recipient);
    return TextHash(combination) ^ (peerIp & 0xFFFFFF00u);
}

void Greylist::Create() {
    const size_t entries = settings_.KestovaMode ? kGreyEntriesKestova : kGreyEntries;
    keys_.assign(entries, 0);
    stamps_.assign(entries, 0);
    count_ = 0;
}

uint8_t Greylist::CurrentStamp() const {
    return static_cast<uint8_t>(BreakDown(clock_.Now()).hour + 1);
}

size_t Greylist::ChooseEntry() {
    const size_t entries = keys_.size();
    if (static_cast<size_t>(count_) < entries) {
        const size_t index = static_cast<size_t>(count_);
        count_ += 1;
        countChanged_();
        return index;
    }
    // Full: from a point picked by the tick, walk down past pending entries to a confirmed one,
    // giving up after a bounded walk. The start is taken modulo M - 1, so index M - 1 never is one.
    size_t index = static_cast<size_t>((clock_.TickMs() & 0x7FFFFFFFu) % (entries - 1));
    for (int steps = 0; steps < kGreyReplaceSteps && stamps_[index] != 0; ++steps)
        index = index == 0 ? entries - 1 : index - 1;
    return index;
}

bool Greylist::Repeated(const std::string& recipient, const std::string& lastGreyRcpt,
                        GreyVerdict* verdict) const {
    if (recipient != lastGreyRcpt) return false;
    *verdict = (optionFlags_ & OptGreylist) != 0 ? GreyRepeat : GreyPass;
    return true;
}

bool Greylist::Meet(uint32_t key) {
    if (keys_.empty()) Create();
    for (int i = 0; i < count_; ++i) {
        if (keys_[static_cast<size_t>(i)] == key) {
            stamps_[static_cast<size_t>(i)] = 0;
            return true;
        }
    }
    const size_t index = ChooseEntry();
    keys_[index] = key;
    stamps_[index] = CurrentStamp();
    return false;
}

GreyVerdict Greylist::Verdict(bool known, const std::string& recipient,
                              std::string& lastGreyRcpt) const {
    if (known) return GreyPass;
    lastGreyRcpt = recipient;
    return (optionFlags_ & OptGreylist) != 0 ? GreyDefer : GreyPass;
}

int64_t Greylist::PendingSeconds() const {
    // The aging at the first refresh of an hour purges what was stored kGreyKeepHours hour
    // stamps earlier, so an entry lives until that hour begins.
    const LocalTime t = BreakDown(clock_.Now());
    return int64_t{kGreyKeepHours} * 3600 - (t.minute * 60 + t.second);
}

GreyVerdict Greylist::Check(std::string_view sender, const std::string& recipient, uint32_t peerIp,
                            std::string& lastGreyRcpt) {
    GreyVerdict verdict = GreyPass;
    if (Repeated(recipient, lastGreyRcpt, &verdict)) return verdict;
    return Verdict(Meet(Key(sender, recipient, peerIp)), recipient, lastGreyRcpt);
}

void Greylist::Age() {
    const int mark = BreakDown(clock_.Now()).hour + 1;
    int kept = 0;
    for (int i = 0; i < count_; ++i) {
        const int stamp = stamps_[static_cast<size_t>(i)];
        int age = 0;
        if (stamp != 0) {
            age = mark - stamp;
            if (age < 0) age += 24;
        }
        if (age >= kGreyKeepHours) continue;
        keys_[static_cast<size_t>(kept)] = keys_[static_cast<size_t>(i)];
        stamps_[static_cast<size_t>(kept)] = static_cast<uint8_t>(stamp);
        ++kept;
    }
    count_ = kept;
    countChanged_();
}

void Greylist::Clear() {
    count_ = 0;
    countChanged_();
}

void Greylist::Load() {
    Create();
    const std::string& path = settings_.GreylistFile;
    if (path.empty()) return;
    std::string bytes;
    std::string error;
    const FileRead read = ReadWholeFile(path, &bytes, &error);
    if (read == FileRead::Missing) return;
    // A file that is there but cannot be read is a start-up failure, not an empty table.
    if (read == FileRead::Unreadable) throw std::runtime_error(path + ": " + error);
    const uint8_t stamp = CurrentStamp();
    // A key is read wherever the read position is still inside the file; the bytes a short last
    // key lacks count as 0, as a binary read past the end gives.
    for (size_t pos = 0; pos < bytes.size() && static_cast<size_t>(count_) < keys_.size();
         pos += 4) {
        uint32_t key = 0;
        for (size_t b = 0; b < 4 && pos + b < bytes.size(); ++b)
            key |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[pos + b])) << (8 * b);
        keys_[static_cast<size_t>(count_)] = key;
        stamps_[static_cast<size_t>(count_)] = stamp;
        ++count_;
    }
}

bool Greylist::Save() const {
    const std::string& path = settings_.GreylistFile;
    if (path.empty()) return false;
    std::string bytes;
    bytes.reserve(static_cast<size_t>(count_) * 4);
    for (int i = 0; i < count_; ++i) {
        const uint32_t key = keys_[static_cast<size_t>(i)];
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((key >> (8 * b)) & 0xFF));
    }
    // The file is replaced whole: a crash leaves the old table or the new one, never half.
    return WriteFileAtomically(path, bytes);
}

}  // namespace velmora
