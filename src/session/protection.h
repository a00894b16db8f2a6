// Where the session engine asks the abuse defences: HELO and sender checks, greylisting, the
// denial-of-service policy and the content filter. Each answers in the engine's terms (flag
// bits, a reply text or a small code).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "address/address_env.h"
#include "base/settings.h"
#include "protect/dnsbl_cache.h"
#include "protect/dos_policy.h"
#include "protect/ip_lists.h"
#include "protect/shared_state.h"
#include "session/run_state.h"
#include "session/session.h"
#include "session/session_log.h"
#include "state/smtp_keys.h"
#include "state/stat_counters.h"

namespace velmora {

// What the MAIL FROM checks ask of the DoS policy and the DNS block list.
struct MailFromDefences {
    // Sets *reply when the peer is blocked; counts and sends the notice itself.
    std::function<void(const Session& s, std::string* reply)> dosBlockTest;
    // Listed or not; Pending when the verdict comes later, Busy when the client gets no turn.
    std::function<DnsblVerdict(const Session& s)> dnsblCheck;
};

enum class MailFromOutcome : uint8_t {
    Decided,     // *reply holds the refusal, or is empty when the sender passes
    EndSession,  // the refusal in *reply ends the session (the engine closes it)
    AwaitDnsbl,  // the DNS block list answers later: ApplyDnsblVerdict then ends the checks
};

class Protection {
  public:
    // The special IP file and the fleet's store are formed at start-up, after the parts.
    Protection(const Settings& settings, const SmtpSettings& smtp, StatCounters& stats,
               SessionLog& log, const RunState& run, DosPolicy& dos, DnsblCache& dnsbl,
               SharedState* const& shared, const std::unique_ptr<SpecialIpFile>& specialIp)
        : settings_(settings),
          smtp_(smtp),
          stats_(stats),
          log_(log),
          run_(run),
          dos_(dos),
          dnsbl_(dnsbl),
          shared_(shared),
          specialIp_(specialIp) {}

    // The flag word after the HELO checks; may strip the brackets of an address literal.
    uint32_t HeloChecks(const Session& s, std::string& helo);
    // Under BusyMode a bad client is refused at HELO already; true when refused (the session
    // goes back to wait for another HELO).
    bool BusyRefusal(const Session& s, std::string* reply);
    // The MAIL FROM checks; they set *reply when the sender or client is refused. When the
    // block list answers later, later gets its verdict and DnsblVerdictIn ends the checks.
    MailFromOutcome MailFromChecks(Session& s, bool skipSenderHelo, std::string* reply,
                                   std::function<void(bool listed)> later);
    void DnsblVerdictIn(Session& s, bool listed, std::string* reply);
    // Counts an abuse event for the peer (the fleet's count too); true when the peer is blocked
    // from now on.
    bool DosStrike(const Session& s);
    // Asks the fleet what it knows of the session's client before the MAIL FROM checks; false
    // when it cannot be asked (no store, or away) or need not be (a trusted client).
    bool AskFleet(const Session& s, SharedState::PeerAnswer done);
    // The fleet's answer into the local tables, where the checks find it.
    void LearnFromFleet(const Session& s, const SharedPeerFacts& facts);
    void InspectHeaderLine(Session& s, std::string_view line);
    // Empty, or the reply that ends the message ("250 Discarded", a refusal).
    std::string ContentVerdict(const Session& s);

    // The MAIL FROM checks in their fixed order: DoS block, early talker, sender checks, client
    // checks. *reply may already hold the 552 of a SIZE parameter.
    MailFromOutcome RunMailFromChecks(Session& s, bool skipSenderHelo, std::string* reply,
                                      const MailFromDefences& defences);

  private:
    AddressEnv Addresses() const { return AddressEnv{settings_, log_, smtp_.MaxMailSize}; }
    // The last step of the checks, once the block list's verdict is in: counted, then a warning
    // mark or the refusal in *reply.
    void ApplyDnsblVerdict(Session& s, bool listed, std::string* reply);
    // The sender checks of a non-empty sender; the refusal, or empty text when it passes.
    std::string SenderRefusal(Session& s, const std::string& sender, bool skipSenderHelo);
    // The verdict bits of one complete header.
    void EvaluateHeader(Session& s, const std::string& header);

    const Settings& settings_;
    const SmtpSettings& smtp_;
    StatCounters& stats_;
    SessionLog& log_;
    const RunState& run_;
    DosPolicy& dos_;
    DnsblCache& dnsbl_;
    SharedState* const& shared_;
    const std::unique_ptr<SpecialIpFile>& specialIp_;
};

}  // namespace velmora
