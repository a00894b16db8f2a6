// The picture of the RRD feed's database: the rrdtool arguments of a 24-hour graph of accepted,
// greylisted and refused messages. Only the arguments live here; who runs the tool decides how.
#pragma once

#include <string>
#include <vector>

namespace velmora {

// Arguments (after the program name) that make rrdtool draw the last 24 hours of database into
// image as PNG; image "-" writes the picture to standard output.
std::vector<std::string> RrdGraphArguments(const std::string& database, const std::string& image);

}  // namespace velmora
