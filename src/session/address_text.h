// Address texts of the session engine, apart from the engine so that the content filter and the
// recipient verdict use the same forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

// The bare address of a MAIL FROM or RCPT TO argument or of a header value.
std::string StripAddress(std::string_view text);
// Removes quoted texts and parenthesised comments from a header value.
std::string RemoveQuoted(std::string_view text);
// Adds an address to a folded recipient list.
void AppendRecipient(std::string& list, std::string_view address);
// A byte count as the 552 replies give it.
std::string SizeText(int64_t bytes);

}  // namespace velmora
