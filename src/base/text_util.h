// Byte-string helpers shared by every subsystem. Texts hold one byte per character in the
// Windows-1252 code page; letter case follows that code page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Splits text at sep (one or more characters) into exactly `places` trimmed pieces; pieces
// beyond the last separator that still fits are dropped, unfilled places stay empty.
std::vector<std::string> SplitList(std::string_view text, std::string_view sep, size_t places);

char UpperAnsi(char c);
char LowerAnsi(char c);
std::string ToUpperAnsi(std::string_view text);
std::string ToLowerAnsi(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
bool EndsWithNoCase(std::string_view text, std::string_view suffix);
// Position of needle in text ignoring letter case, or npos.
size_t FindNoCase(std::string_view text, std::string_view needle, size_t from = 0);

// Removes blanks (spaces) at both ends.
std::string Trim(std::string_view text);
// The text with every control character (below 32) replaced by a blank, so that text from the
// network cannot end a log line or forge another.
std::string BlankControls(std::string_view text);

// The leading number of a text (blanks and tabs before it skipped, optional sign, digits,
// optional fraction); 0 when there is none.
double LeadingNumber(std::string_view text);
// Rounds half to even, as the settings tools do; nullopt when the value leaves the 32-bit range.
std::optional<int32_t> RoundToInt32(double value);
// LeadingNumber rounded into 32 bits; out-of-range values give `fallback`.
int32_t LeadingInt32(std::string_view text, int32_t fallback = 0);

}  // namespace velmora
