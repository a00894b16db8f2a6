// Where the session engine asks the abuse defences: HELO and sender checks, greylisting, the
// denial-of-service policy and the content filter. Each answers in the engine's terms (flag
// bits, a reply text or a small code).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velmora {

class Server;
enum class MailFromOutcome : uint8_t;

class Protection {
  public:
    explicit Protection(Server& server) : server_(server) {}

    // The flag word after the HELO checks; may strip the brackets of an address literal.
    uint32_t HeloChecks(int slot, std::string& helo);
    // Under BusyMode a bad client is refused at HELO already; true when refused (the session
    // goes back to wait for another HELO).
    bool BusyRefusal(int slot, std::string* reply);
    // The MAIL FROM checks; they set *reply when the sender or client is refused. When the
    // block list answers later, later gets its verdict and DnsblVerdictIn ends the checks.
    MailFromOutcome MailFromChecks(int slot, bool skipSenderHelo, std::string* reply,
                                   std::function<void(bool listed)> later);
    void DnsblVerdictIn(int slot, bool listed, std::string* reply);
    // Counts an abuse event for the peer; true when the peer is blocked from now on.
    bool DosStrike(int slot);
    void InspectHeaderLine(int slot, std::string_view line);
    // Empty, or the reply that ends the message ("250 Discarded", a refusal).
    std::string ContentVerdict(int slot);

  private:
    Server& server_;
};

}  // namespace velmora
