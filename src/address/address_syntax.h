// Pure text checks on addresses and domain names, the unwrapping of signed sender addresses
// (SRS, BATV) and the look-alike folding used by the subject table.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Leaves an acceptable address exactly as it is (letter case included) and returns true; empties
// an unacceptable one and returns false. Strict mode allows only "." "-" "_" besides letters and
// digits in the local part; lenient mode also "!&#*=%+~".
bool CheckAddress(std::string& address, bool strict);

// True when a domain name is not acceptable (syntax, label lengths, top-level label).
bool IsBadDomain(std::string_view name);

// Upper-cases the text and folds look-alike characters ("l", "1", "!" to "I", "0" to "O", "@" to
// "AT", the German letters to two letters); every other character that is not a capital letter
// or a digit is dropped.
std::string Transliterate(std::string_view text);

// Each replaces a wrapped sender address by the plain address behind it and returns true, or
// leaves it unchanged and returns false. The caller has already seen the prefix ("srs",
// "prvs=", "btv1==", in any letter case).
bool UnwrapSrs(std::string& address);
bool UnwrapPrvs(std::string& address);
bool UnwrapBtv1(std::string& address);

// True when every character is a hexadecimal digit; the empty text qualifies.
bool IsHexTag(std::string_view text);

}  // namespace velmora
