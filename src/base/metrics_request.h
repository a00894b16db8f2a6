// The few requests the metrics endpoint answers, read from the head of an HTTP request, and the
// responses it sends (each closes the connection).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

enum class MetricsRequest {
    Incomplete,  // the head has not ended yet
    Metrics,     // GET /metrics
    Health,      // GET /healthz
    NotFound,
    NotAllowed,  // another method
    Bad,         // no HTTP request, or a head over kMetricsRequestMax
};

// A request head longer than this is refused.
inline constexpr size_t kMetricsRequestMax = 4096;

MetricsRequest ReadMetricsRequest(std::string_view bytes);

// A complete response with its status line, the length and "Connection: close".
std::string HttpResponse(int status, std::string_view body,
                         std::string_view contentType = "text/plain; charset=utf-8");

}  // namespace velmora
