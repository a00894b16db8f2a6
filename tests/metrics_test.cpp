// What the metrics endpoint answers: the requests it routes, and the scrape of a server that
// accepted, refused and waited on its spool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/metrics_request.h"
#include "server/metrics_text.h"
#include "server/server.h"
#include "state/latency_histogram.h"
#include "support/engine_harness.h"

namespace velmora {
namespace {

TEST(MetricsRequestTest, RoutesOnlyGetOfTheTwoPaths) {
    using R = MetricsRequest;
    // A query string still routes to Metrics, bare LF line ends are accepted, and paths must match
    // exactly. Only upper-case GET is routed; other methods are NotAllowed and a lower-case method
    // is Bad. A request without a blank line is Incomplete unless it passes kMetricsRequestMax,
    // which makes it Bad whether it is complete or not.
    const std::vector<std::pair<std::string, R>> cases = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n", R::Metrics},
        {"GET /metrics?name[]=x HTTP/1.1\r\n\r\n", R::Metrics},
        {"GET /healthz HTTP/1.0\r\n\r\n", R::Health},
        {"GET /healthz HTTP/1.0\n\n", R::Health},
        {"GET / HTTP/1.1\r\n\r\n", R::NotFound},
        {"GET /metricsx HTTP/1.1\r\n\r\n", R::NotFound},
        {"GET /healthz/ HTTP/1.1\r\n\r\n", R::NotFound},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", R::NotAllowed},
        {"HEAD /healthz HTTP/1.1\r\n\r\n", R::NotAllowed},
        {"get /metrics HTTP/1.1\r\n\r\n", R::Bad},
        {"GET /metrics\r\n\r\n", R::Bad},
        {"GET /metrics SMTP/1.0\r\n\r\n", R::Bad},
        {"EHLO x\r\n\r\n", R::Bad},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n", R::Incomplete},
        {"", R::Incomplete},
        {"GET /metrics HTTP/1.1\r\nX: " + std::string(kMetricsRequestMax, 'y'), R::Bad},
        {"GET /metrics HTTP/1.1\r\nX: " + std::string(kMetricsRequestMax, 'y') + "\r\n\r\n",
         R::Bad},
    };
    for (const auto& [request, route] : cases)
        EXPECT_EQ(ReadMetricsRequest(request), route) << request.substr(0, 60);
}

TEST(MetricsRequestTest, ResponsesCloseAndCarryTheirLength) {
    EXPECT_EQ(HttpResponse(200, "ok\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
              "Connection: close\r\n\r\nok\n");
    // A 405 names GET as the one allowed method.
    EXPECT_NE(HttpResponse(405, "").find("\r\nAllow: GET\r\n"), std::string::npos);
    EXPECT_EQ(HttpResponse(503, "").rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u);
}

TEST(LatencyHistogramTest, BucketsAreCumulativeAndBoundsInclusive) {
    // The bounds 0.1 and 1 give three buckets, the last without a bound.
    LatencyHistogram h({0.1, 1});
    for (double s : {0.0, 0.1, 0.5, 1.0, 7.0, -1.0}) h.Observe(s);
    // The values 0.0, 0.1 and -1.0 fall in the first bucket, so a bound includes its own value.
    // 0.5 and 1.0 bring the count to 5, and 7.0 brings it to 6.
    EXPECT_EQ(h.Cumulative(), (std::vector<uint64_t>{3, 5, 6}));
    EXPECT_EQ(h.Count(), 6u);
    // 8.6 is the sum of the five values that are not negative, so -1.0 is counted in the first
    // bucket but adds nothing to the sum.
    EXPECT_DOUBLE_EQ(h.Sum(), 8.6);
}

// Returns the value after the first line that starts with name and a space, or "missing". Labels
// must be part of name, written exactly.
std::string Line(const std::string& text, const std::string& name) {
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        if (line.rfind(name + " ", 0) == 0) return line.substr(name.size() + 1);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return "missing";
}

TEST(MetricsTextTest, ScrapeOfAcceptedRefusedAndWaitingSessions) {
    EngineHarness h;
    h.folder.write("TAVELKIN.INI", "[SMTP]\r\nOpts=96,5,-,\r\n");
    ASSERT_EQ(h.Start().outcome, StartupOutcome::Running);
    // With autoCommit off, the end of data waits for the committer, so the 250 comes only after
    // CompleteNext.
    h.autoCommit = false;
    const int slot = h.OpenTransaction("s@example.org", "192.0.2.5");
    h.Feed(slot, "RCPT TO:<user@example.test>\r\n");
    h.Feed(slot, "RCPT TO:<postmaster@example.test>\r\n");
    ASSERT_EQ(h.Feed(slot, "DATA\r\n"), "354 OK End with <CRLF>.<CRLF>\r\n");
    ASSERT_EQ(h.Feed(slot, "Subject: t\r\n\r\n" + std::string(90, 'x') + "\r\n.\r\n"), "");
    // The spool takes 300 ms to make the message durable.
    h.clock.AdvanceTick(300);
    h.committer.CompleteNext();
    ASSERT_EQ(h.sockets.connections[slot].sent.substr(h.sockets.connections[slot].sent.size() - 14),
              "250 Accepted\r\n");
    const int web = h.Connect("198.51.100.7");
    // An HTTP request on the SMTP connection is what the http_request refusal counts.
    h.Feed(web, "GET / HTTP/1.0\r\n");

    const std::string text = MetricsText(h.server, false);
    EXPECT_EQ(Line(text, "velmora_smtp_sessions_active"), "1");
    EXPECT_EQ(Line(text, "velmora_smtp_messages_accepted_total"), "1");
    EXPECT_EQ(Line(text, "velmora_smtp_recipients_accepted_total"), "2");
    EXPECT_EQ(Line(text, "velmora_smtp_refusals_total{reason=\"http_request\"}"), "1");
    EXPECT_EQ(Line(text, "velmora_smtp_refusals_total{reason=\"dnsbl\"}"), "0");
    EXPECT_EQ(Line(text, "velmora_smtp_dot_to_accepted_seconds_bucket{le=\"0.25\"}"), "0");
    EXPECT_EQ(Line(text, "velmora_smtp_dot_to_accepted_seconds_bucket{le=\"0.5\"}"), "1");
    EXPECT_EQ(Line(text, "velmora_smtp_dot_to_accepted_seconds_bucket{le=\"+Inf\"}"), "1");
    EXPECT_EQ(Line(text, "velmora_smtp_dot_to_accepted_seconds_sum"), "0.3");
    EXPECT_EQ(Line(text, "velmora_smtp_shared_state_up"), "0");
    // Each recipient's combination is remembered, deferred or not.
    ASSERT_GT(h.server.GreyCount(), 0);
    EXPECT_EQ(Line(text, "velmora_smtp_greylist_entries"), std::to_string(h.server.GreyCount()));
    // Every family is announced once, before its samples.
    EXPECT_NE(text.find("# TYPE velmora_smtp_refusals_total counter\nvelmora_smtp_refusals_total"),
              std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace velmora
