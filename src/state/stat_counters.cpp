// The report's rows are listed in display order, which differs from the counters' own order;
// counters saturate at the ends of 32 bits instead of wrapping.
#include "state/stat_counters.h"

#include <limits>

#include "base/clock.h"
#include "base/text_util.h"

namespace velmora {

namespace {

// Report rows in display order; "n:" names the counter, a bare label means its own position.
constexpr const char* kRowText =
    "Accepted mails,Blocked by IP,Invalid HELO,8:HTTP requests,3:Blocked sender,"
    "7:Relaying denied,6:User unknown,4:Blocked by RBL,14:Mail too long,13:Content blocked,"
    "5:Too many errors,12:Too many conns,9:RBL cache size,10:RBL cache hits,11:Greylisted";

// Report labels are cut or padded to this width so that the values line up in one column.
constexpr size_t kLabelWidth = 17;

bool ValidIndex(int index) {
    return index >= 0 && index < kStatCount;
}

struct Row {
    int index;
    std::string label;
};

// Built anew on each call from kRowText; the row at position pos names the counter it shows, so
// row 3 ("8:HTTP requests") shows counter 8, while row 0 ("Accepted mails") shows counter 0.
std::array<Row, kStatCount> Rows() {
    std::array<Row, kStatCount> rows{};
    const std::vector<std::string> items = SplitList(kRowText, ",", kStatCount);
    for (size_t pos = 0; pos < rows.size(); ++pos) {
        const std::string& item = items[pos];
        const size_t colon = item.find(':');
        if (colon == std::string::npos) {
            rows[pos] = {static_cast<int>(pos), item};
        } else {
            rows[pos] = {LeadingInt32(item.substr(0, colon)), item.substr(colon + 1)};
        }
    }
    return rows;
}

// "Blocked by IP" (13 characters) gets four blanks appended; a label longer than 17 characters is
// cut to 17.
std::string PaddedLabel(const std::string& label) {
    std::string out = label.substr(0, kLabelWidth);
    out.resize(kLabelWidth, ' ');
    return out;
}

}  // namespace

void StatCounters::Raise(int index, int32_t amount) {
    if (!ValidIndex(index)) return;
    // The sum is taken in 64 bits so it cannot overflow: with a counter at INT32_MAX, Raise(index)
    // leaves it there, and a large negative amount stops at INT32_MIN.
    int64_t sum = static_cast<int64_t>(Counters[static_cast<size_t>(index)]) + amount;
    if (sum > std::numeric_limits<int32_t>::max()) sum = std::numeric_limits<int32_t>::max();
    if (sum < std::numeric_limits<int32_t>::min()) sum = std::numeric_limits<int32_t>::min();
    Counters[static_cast<size_t>(index)] = static_cast<int32_t>(sum);
}

void StatCounters::Set(int index, int32_t value) {
    if (ValidIndex(index)) Counters[static_cast<size_t>(index)] = value;
}

int32_t StatCounters::Get(int index) const {
    return ValidIndex(index) ? Counters[static_cast<size_t>(index)] : 0;
}

// Only rows whose counter is not 0 appear, in display order. With code 211 every line reads
// "211-…"; with code 0 the heading is followed by an empty line. Each row begins with its own
// CRLF, so the text never ends with one.
std::string StatCounters::StatsReport(int code) const {
    const std::string prefix = code != 0 ? std::to_string(code) + "-" : std::string();
    std::string text;
    bool any = false;
    for (const Row& row : Rows()) {
        const int32_t value = Get(row.index);
        if (value == 0) continue;
        if (!any) {
            text = prefix + "Statistics since " + StatsSince;
            if (code == 0) text += "\r\n";
            any = true;
        }
        text += "\r\n" + prefix + PaddedLabel(row.label) + std::to_string(value);
    }
    // Also the result when every counter is 0, for example right after Reset with an empty RBL
    // cache.
    if (!any) text = prefix + "No data yet";
    return text;
}

void StatCounters::Reset(int64_t now) {
    for (int i = 0; i < kStatCount; ++i)
        if (i != kStatRblCacheSize) Counters[static_cast<size_t>(i)] = 0;
    StatsSince = MinuteStamp(now);
}

void StatCounters::Cap() {
    // Only values above kStatCap are lowered; negative values stay as they are.
    for (int32_t& value : Counters)
        if (value > kStatCap) value = kStatCap;
}

// With both counts non-zero this gives "RBL: 5  Grey: 2"; with only the greylist it gives "Grey:
// 2".
std::string ShowStatText(int rblCacheCount, int greyCount) {
    std::string text;
    if (rblCacheCount != 0) text = "RBL: " + std::to_string(rblCacheCount) + "  ";
    if (greyCount != 0) text += "Grey: " + std::to_string(greyCount);
    return text;
}

}  // namespace velmora
