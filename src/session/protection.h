// Where the session engine asks the abuse defences: HELO and sender checks, greylisting, the
// denial-of-service policy and the content filter. Each answers in the engine's terms (flag
// bits, a reply text or a small code).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "protect/dnsbl_cache.h"
#include "protect/shared_state.h"

namespace velmora {

struct SessionEngine;
struct Session;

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

// The MAIL FROM checks in their fixed order: DoS block, early talker, sender checks, client
// checks. *reply may already hold the 552 of a SIZE parameter.
MailFromOutcome RunMailFromChecks(SessionEngine& server, Session& s, bool skipSenderHelo,
                                  std::string* reply, const MailFromDefences& defences);

// The last step of the checks, once the block list's verdict is in: counted, then a warning
// mark or the refusal in *reply.
void ApplyDnsblVerdict(SessionEngine& server, Session& s, bool listed, std::string* reply);

class Protection {
  public:
    explicit Protection(SessionEngine& server) : server_(server) {}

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

  private:
    SessionEngine& server_;
};

}  // namespace velmora
