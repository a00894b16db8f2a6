#include "protect/protection.h"

#include "host/server.h"

namespace velmora {

// Until the HELO, sender, greylisting, DoS and content defences are in place, every client
// passes them: the flags keep only what a repeated HELO keeps, nothing is deferred or refused.

uint32_t Protection::HeloChecks(int slot, std::string& /*helo*/) {
    return server_.slots[static_cast<size_t>(slot)].SessionFlags & (FlagTrusted | FlagEarlyTalker);
}

void Protection::BusyRefusal(int /*slot*/, std::string* /*reply*/) {}

void Protection::MailFromChecks(int /*slot*/, bool /*skipSenderHelo*/, std::string* /*reply*/) {}

int Protection::GreylistCheck(int /*slot*/, const std::string& /*recipient*/) {
    return 0;
}

bool Protection::DosStrike(int /*slot*/) {
    return false;
}

void Protection::InspectHeaderLine(int /*slot*/, std::string_view /*line*/) {}

std::string Protection::ContentVerdict(int /*slot*/) {
    return {};
}

}  // namespace velmora
