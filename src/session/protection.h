// Where the session engine asks the abuse defences: HELO and sender checks, greylisting, the
// denial-of-service policy and the content filter. Each answers in the engine's terms (flag
// bits, a reply text or a small code).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velmora {

struct SessionEngine;

// What the MAIL FROM checks ask of the DoS policy and the DNS block list.
struct MailFromDefences {
    // Sets *reply when the peer is blocked; counts and sends the notice itself.
    std::function<void(int slot, std::string* reply)> dosBlockTest;
    // True when the peer is listed.
    std::function<bool(int slot)> dnsblListed;
};

// The MAIL FROM checks in their fixed order: DoS block, early talker, sender checks, client
// checks. *reply may already hold the 552 of a SIZE parameter. True when the refusal ends the
// session (the engine closes it).
bool RunMailFromChecks(SessionEngine& server, int slot, bool skipSenderHelo, std::string* reply,
                       const MailFromDefences& defences);

class Protection {
  public:
    explicit Protection(SessionEngine& server) : server_(server) {}

    // The flag word after the HELO checks; may strip the brackets of an address literal.
    uint32_t HeloChecks(int slot, std::string& helo);
    // Under BusyMode a bad client is refused at HELO already; true when refused (the session
    // goes back to wait for another HELO).
    bool BusyRefusal(int slot, std::string* reply);
    // The MAIL FROM checks; they set *reply when the sender or client is refused, and answer
    // true when the refusal ends the session.
    bool MailFromChecks(int slot, bool skipSenderHelo, std::string* reply);
    // Counts an abuse event for the peer; true when the peer is blocked from now on.
    bool DosStrike(int slot);
    void InspectHeaderLine(int slot, std::string_view line);
    // Empty, or the reply that ends the message ("250 Discarded", a refusal).
    std::string ContentVerdict(int slot);

  private:
    SessionEngine& server_;
};

}  // namespace velmora
