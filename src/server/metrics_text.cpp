// A scrape reads the running server as it is; the refusal counters are one family labelled by
// reason, and as statistics counters they go back to zero on the operator's Clear.
#include "server/metrics_text.h"

#include <cstdio>
#include <utility>

#include "server/server.h"

namespace velmora {

namespace {

// The statistics counters that count refusals, with the label each is reported under.
constexpr std::pair<StatIndex, const char*> kRefusals[] = {
    {kStatBlockedByIp, "blocked_ip"},         {kStatInvalidHelo, "invalid_helo"},
    {kStatBlockedSender, "blocked_sender"},   {kStatBlockedByRbl, "dnsbl"},
    {kStatTooManyErrors, "too_many_errors"},  {kStatUserUnknown, "unknown_user"},
    {kStatRelayingDenied, "relaying_denied"}, {kStatHttpRequests, "http_request"},
    {kStatGreylisted, "greylisted"},          {kStatTooManyConns, "too_many_connections"},
    {kStatContentBlocked, "content_blocked"}, {kStatMailTooLong, "too_large"},
};

// %.9g keeps up to nine significant digits and drops trailing zeros, so a bound of 0.25 prints
// "0.25" and 1 prints "1".
std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// Writes the family's # HELP and # TYPE lines, which have to come before its samples; each family
// below gets its header once, then its samples.
void Family(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// name may already carry its {label} part; the value follows after one blank.
void Sample(std::string& out, const std::string& name, const std::string& value) {
    out += name + " " + value + "\n";
}

}  // namespace

std::string MetricsText(Server& server, bool sharedStateUp) {
    std::string out;
    int active = 0;
    // Slot 0 is left out; each other slot whose socket is in use adds one.
    for (int slot = 1; slot < kSlotCount; ++slot) active += server.sockets.InUse(slot) ? 1 : 0;
    Family(out, "velmora_smtp_sessions_active", "gauge", "SMTP connections being served now.");
    Sample(out, "velmora_smtp_sessions_active", std::to_string(active));

    Family(out, "velmora_smtp_messages_accepted_total", "counter",
           "Messages accepted into the spool since the start.");
    // Unlike the statistics families below, this count comes from reception, not from the stats
    // table that the Stats key restores at start-up.
    Sample(out, "velmora_smtp_messages_accepted_total",
           std::to_string(server.reception.MessagesAccepted()));

    // The statistics counters themselves: kept across restarts and set back by the operator's
    // Clear, which a scraper takes for a counter reset.
    Family(out, "velmora_smtp_recipients_accepted_total", "counter",
           "Recipients of accepted messages, as the statistics count them.");
    Sample(out, "velmora_smtp_recipients_accepted_total",
           std::to_string(server.stats.Get(kStatAcceptedMails)));
    Family(out, "velmora_smtp_refusals_total", "counter",
           "Refused connections, commands and messages by reason, as the statistics count them.");
    // All twelve reasons share the one HELP and TYPE header above and differ only by label, e.g.
    // velmora_smtp_refusals_total{reason="greylisted"} followed by its count.
    for (const auto& [index, reason] : kRefusals)
        Sample(out, std::string("velmora_smtp_refusals_total{reason=\"") + reason + "\"}",
               std::to_string(server.stats.Get(index)));
    Family(out, "velmora_smtp_dnsbl_cache_hits_total", "counter",
           "Block-list look-ups answered from the cache.");
    Sample(out, "velmora_smtp_dnsbl_cache_hits_total",
           std::to_string(server.stats.Get(kStatRblCacheHits)));

    const LatencyHistogram& latency = server.reception.DotToAccepted();
    const char* histogram = "velmora_smtp_dot_to_accepted_seconds";
    Family(out, histogram, "histogram",
           "Time from a message's final dot to its 250, the spool commit included.");
    // Cumulative is indexed in step with Bounds, so it needs at least as many entries; each bucket
    // line pairs a bound, printed through Number, with the entry at the same index.
    const std::vector<uint64_t> cumulative = latency.Cumulative();
    for (size_t i = 0; i < latency.Bounds().size(); ++i)
        Sample(out, std::string(histogram) + "_bucket{le=\"" + Number(latency.Bounds()[i]) + "\"}",
               std::to_string(cumulative[i]));
    // The +Inf bucket and _count both take Count, the total of observations: with bounds 0.5 and 1
    // and times of 0.2, 0.7 and 3 seconds, +Inf and _count read 3 and _sum reads 3.9.
    Sample(out, std::string(histogram) + "_bucket{le=\"+Inf\"}", std::to_string(latency.Count()));
    Sample(out, std::string(histogram) + "_sum", Number(latency.Sum()));
    Sample(out, std::string(histogram) + "_count", std::to_string(latency.Count()));

    Family(out, "velmora_smtp_greylist_entries", "gauge", "Entries in the greylist table.");
    // These gauges read the table sizes at the moment of the scrape, so they fall as well as rise,
    // for instance after the operator clears a table.
    Sample(out, "velmora_smtp_greylist_entries", std::to_string(server.GreyCount()));
    Family(out, "velmora_smtp_dnsbl_cache_entries", "gauge",
           "Addresses in the block-list result cache.");
    Sample(out, "velmora_smtp_dnsbl_cache_entries", std::to_string(server.RblCacheCount()));
    Family(out, "velmora_smtp_shared_state_up", "gauge",
           "1 while the shared state answers or none is configured, 0 while working alone.");
    // The flag comes from the caller; nothing here checks the shared state.
    Sample(out, "velmora_smtp_shared_state_up", sharedStateUp ? "1" : "0");
    return out;
}

}  // namespace velmora
