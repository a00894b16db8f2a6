// Where a RCPT TO address goes, decided apart from the replies: the alias tables, the local
// domains and the user directory, in that order.
#include "session/recipient_verdict.h"

#include <algorithm>

#include "address/address_syntax.h"
#include "address/domain_aliases.h"
#include "base/text_util.h"

namespace velmora {

namespace {

// An alias value that decides the route by itself; false when the address goes on.
bool RouteByAlias(const std::string& value, int32_t maxSize, RecipientRoute* route) {
    const std::string upper = ToUpperAnsi(value);
    if (value.find(':') != std::string::npos || upper == "NOSPAM") {
        route->kind = RecipientInbound, route->limit = maxSize;
        return true;
    }
    if (upper == "SPAM" || upper == "NULL") {
        route->kind = RecipientInbound, route->limit = kDiscardLimit;
        return true;
    }
    return false;
}

}  // namespace

RecipientRoute RouteRecipient(const AddressEnv& env, int slot, std::string a, bool discard) {
    RecipientRoute route;
    const int32_t maxSize = env.maxMailSize;
    if (a.empty()) return route;
    const std::string v = ResolveToAlias(env, a);
    if (!v.empty()) {
        if (v.find('@') != std::string::npos) {
            a = v;
        } else if (RouteByAlias(v, maxSize, &route)) {
            route.address = a;
            return route;
        } else if (ToUpperAnsi(v) == "REJECT") {
            return route;
        } else {
            a = v + "@" + env.settings.ServerName;
        }
    }
    route.address = a;
    const size_t at = a.find('@');
    const std::string local = a.substr(0, at);
    const std::string domain = at == std::string::npos ? "" : a.substr(at + 1);
    if (CheckLocalDomain(env, domain) == OutsideDomain) {
        if (!env.settings.KestovaMode) route.kind = RecipientRelay, route.limit = maxSize;
    } else if (discard) {
        route.kind = RecipientInbound, route.limit = kDiscardLimit;
    } else {
        route.lookup = LookupRecipient(env, slot, local);
        route.looked = true;
        if (route.lookup.result > LookupMessage)
            route.kind = RecipientInbound,
            route.limit = std::min<int32_t>(route.lookup.result, maxSize);
    }
    return route;
}

}  // namespace velmora
