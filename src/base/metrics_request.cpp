// Only the request line is judged: the headers are skipped, a query string is ignored, and a head
// that has not ended within the size bound is a bad request.
#include "base/metrics_request.h"

namespace velmora {

namespace {

// Any status not listed here still gets a reason phrase, "Error", so the status line always has
// three parts.
std::string_view Reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

// A method must be one or more ASCII capital letters; "get" or "M-SEARCH" make the request Bad,
// not NotAllowed.
bool IsToken(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < 'A' || c > 'Z') return false;
    return true;
}

}  // namespace

MetricsRequest ReadMetricsRequest(std::string_view bytes) {
    // The head ends at the first blank line, CRLF CRLF or bare LF LF, whichever comes first.
    size_t end = bytes.find("\r\n\r\n");
    const size_t bare = bytes.find("\n\n");
    if (bare != std::string_view::npos && (end == std::string_view::npos || bare < end)) end = bare;
    // With no end yet, the head stays Incomplete until 4096 bytes have arrived, then it is Bad.
    if (end == std::string_view::npos)
        return bytes.size() >= kMetricsRequestMax ? MetricsRequest::Bad
                                                  : MetricsRequest::Incomplete;
    // A head that did end is still refused when its end lies at or past the bound.
    if (end >= kMetricsRequestMax) return MetricsRequest::Bad;
    std::string_view line = bytes.substr(0, bytes.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The request line splits at its first two spaces: "GET /metrics?x=1 HTTP/1.1" gives method
    // "GET", target "/metrics?x=1" and version "HTTP/1.1".
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) return MetricsRequest::Bad;
    const std::string_view method = line.substr(0, first);
    std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    if (!IsToken(method) || target.empty() || version.substr(0, 5) != "HTTP/" ||
        version.find(' ') != std::string_view::npos)
        return MetricsRequest::Bad;
    // The method is judged only after the line proved well formed, so a malformed line answers Bad
    // before NotAllowed.
    if (method != "GET") return MetricsRequest::NotAllowed;
    // The query is cut off: "/metrics?x=1" becomes "/metrics".
    target = target.substr(0, target.find('?'));
    if (target == "/metrics") return MetricsRequest::Metrics;
    if (target == "/healthz") return MetricsRequest::Health;
    return MetricsRequest::NotFound;
}

std::string HttpResponse(int status, std::string_view body, std::string_view contentType) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(Reason(status)) +
                      "\r\nContent-Type: " + std::string(contentType) +
                      "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n";
    if (status == 405) out += "Allow: GET\r\n";
    out += "\r\n";
    out += body;
    return out;
}

}  // namespace velmora
