// The data sources are the three values the feed's "update" hands over, in its order.
#include "server/rrd_graph.h"

namespace velmora {

namespace {

// A colon separates the fields of a DEF: one inside the path must be escaped.
std::string EscapeColons(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == ':') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::vector<std::string> RrdGraphArguments(const std::string& database, const std::string& image) {
    const std::string db = EscapeColons(database);
    return {"graph",
            image,
            "--imgformat",
            "PNG",
            "--start",
            "end-24h",
            "--end",
            "now",
            "--width",
            "420",
            "--height",
            "120",
            "--title",
            "Last 24 hours",
            "--vertical-label",
            "per 5 minutes",
            "DEF:accepted=" + db + ":accepted:AVERAGE",
            "DEF:greylisted=" + db + ":greylisted:AVERAGE",
            "DEF:refused=" + db + ":errors:AVERAGE",
            "LINE2:accepted#1E8C1E:Accepted",
            "LINE2:greylisted#C89600:Greylisted",
            "LINE2:refused#C81E1E:Refused"};
}

}  // namespace velmora
