// Where a RCPT TO address goes: through the alias tables to a local user, a list, a discard or
// another domain. The route is decided apart from the replies, so it can be read (and tested)
// as one decision.
#pragma once

#include <cstdint>
#include <string>

#include "address/address_env.h"
#include "address/user_directory.h"
#include "session/session.h"

namespace velmora {

constexpr int kMaxRecipients = 100;
constexpr int32_t kDiscardLimit = 25000;

struct RecipientRoute {
    std::string address;  // empty: no valid address
    RecipientKind kind = RecipientUnknown;
    int32_t limit = 0;    // the size limit of this recipient
    bool looked = false;  // the user directory was asked; lookup holds its answer
    LookupResult lookup{LookupNotFound, {}};
};

// The route of an address already stripped and checked; discard is the session's FlagDiscard.
RecipientRoute RouteRecipient(const AddressEnv& env, int slot, std::string address, bool discard);

}  // namespace velmora
