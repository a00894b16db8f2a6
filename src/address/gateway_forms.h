// The gateway's service addresses (name.LIST, number.SMS, number.FAX) and the sub-addresses of
// second-edition accounts, kept in the account's subscription file LIST.DIR/<account>.SUB.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/settings.h"

namespace velmora {

enum GatewayForm : int {
    NotGatewayForm = 0,
    MalformedGatewayForm = 1,
    ValidGatewayForm = 2,
};

// Classifies an upper-case name: a list whose definition exists (any list in the second
// edition), or a telephone number of 8 to 20 characters with a leading "+" or "0".
GatewayForm ClassifyGatewayForm(const Settings& settings, std::string_view name);

// Results of LookupSubAddress besides a size limit.
inline constexpr int32_t SubAddressUnknown = 0;        // no such sub-address, or refused (option L)
inline constexpr int32_t SubAddressOwnLimit = 1;       // the account's own limit applies
inline constexpr int32_t SubAddressInactive = 2;       // option X
inline constexpr int32_t SubAddressTextLimit = 27640;  // option T

// The size limit of sub-address `sub` of `account`, or one of the codes above. Subscription
// files are named after the account in upper case.
int32_t LookupSubAddress(const Settings& settings, std::string_view account, std::string_view sub);

// The sub-address of `account` onto which the outside address is mapped, or empty text.
std::string FindSubscriber(const Settings& settings, std::string_view account,
                           std::string_view address);

}  // namespace velmora
