// Address and domain syntax, look-alike folding and the unwrapping of signed senders, as tables
// of texts and what each becomes.
#include "address/address_syntax.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

// One expected verdict for each mode, since strict and lenient checking disagree on some
// characters.
struct AddressCase {
    std::string address;
    bool strictOk;
    bool lenientOk;
};

TEST(AddressSyntaxTest, CheckAddressKeepsGoodAddressesAndEmptiesBadOnes) {
    // Strict mode allows only letters, digits, ".", "_" and "-" before the "@". Lenient mode also
    // takes "+!&#*=%~" but never "$". Both refuse a dot at either end of the local part, doubled
    // dots, a missing part, a second "@", a domain that IsBadDomain refuses and bytes above 127.
    const std::vector<AddressCase> cases = {
        {"John.Doe@Example.COM", true, true},
        {"a@example.com", true, true},
        {"us_er-x.9@mail.example.com", true, true},
        {"user+tag@example.com", false, true},
        {"a!b&c#d*e=f%g~h@example.com", false, true},
        {"user$x@example.com", false, false},
        {".user@example.com", false, false},
        {"user.@example.com", false, false},
        {"us..er@example.com", false, false},
        {"user@example..com", false, false},
        {"@example.com", false, false},
        {"user", false, false},
        {"user@", false, false},
        {"a@b@example.com", false, false},
        {"user@localhost", false, false},
        {"user@host.c0m", false, false},
        {"user@my_host.dom", false, false},
        {"j\xf6rg@example.com", false, false},
        {"J\xd6RG@example.com", false, false},
        {"", false, false},
    };
    for (const AddressCase& c : cases) {
        for (bool strict : {true, false}) {
            // Each mode works on a fresh copy, because CheckAddress empties the string it refuses.
            std::string address = c.address;
            const bool expected = strict ? c.strictOk : c.lenientOk;
            EXPECT_EQ(CheckAddress(address, strict), expected) << c.address << " strict=" << strict;
            // An accepted address comes back unchanged, letter case included.
            EXPECT_EQ(address, expected ? c.address : "") << c.address << " strict=" << strict;
        }
    }
}

TEST(AddressSyntaxTest, IsBadDomainAppliesEveryRule) {
    // 63 characters is the longest label accepted; label63 + "a" is refused.
    const std::string label63(63, 'a');
    // The last label must be 2 to 20 letters, so "x.c", 21 letters and "c0m" fail, and an
    // all-numeric name fails too. A hyphen may sit inside a label ("a--b") but not at its start or
    // end. Underscores, blanks, bytes above 127, a single label, and a leading, trailing or
    // doubled dot are all refused, as is the empty name.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"example.com", false},    {"EXAMPLE.Com", false}, {"123.host.dom", false},
        {"a--b.com", false},       {"x.co", false},        {"x." + std::string(20, 'z'), false},
        {label63 + ".com", false}, {"x.c", true},          {"x." + std::string(21, 'z'), true},
        {label63 + "a.com", true}, {"host.c0m", true},     {"1.2.3.4", true},
        {"-a.com", true},          {"a-.com", true},       {"a.-b.com", true},
        {"a.com-", true},          {"my_host.dom", true},  {"exa mple.com", true},
        {"ex\xe4mple.com", true},  {"localhost", true},    {".example.com", true},
        {"example..com", true},    {"example.com.", true}, {"", true},
    };
    for (const auto& [name, bad] : cases) EXPECT_EQ(IsBadDomain(name), bad) << name;
}

TEST(AddressSyntaxTest, TransliterateFoldsLookAlikes) {
    // Letters are upper-cased first, then "l", "1" and "!" become I, "0" becomes O and "@" becomes
    // AT. Blanks, "%" and "-" vanish. In "Sale @ 50%" that yields S-A-I-E, AT, 5, O.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Hello World!", "HEIIOWORIDI"},
        {"Sale @ 50%", "SAIEAT5O"},
        {"M0NEY", "MONEY"},
        {"money", "MONEY"},
        {"l1!L", "IIII"},
        {"\xe4\xf6\xfc\xdf", "AEOEUESS"},  // lower-case umlauts upper-case first
        {"\xc4\xd6\xdc", "AEOEUE"},
        {"\xe9t\xe9", "T"},  // other letters fold to nothing
        {"-----", ""},
        {"", ""},
    };
    for (const auto& [text, folded] : cases) EXPECT_EQ(Transliterate(text), folded) << text;
}

struct UnwrapCase {
    std::string address;
    bool unwrapped;
    // Compared only when the unwrap succeeds; on failure the address must stay as it was.
    std::string result;  // the address afterwards
};

// A plain function pointer lets one loop drive UnwrapSrs, UnwrapPrvs and UnwrapBtv1, which share
// the signature bool(std::string&).
void RunUnwrapCases(bool (*unwrap)(std::string&), const std::vector<UnwrapCase>& cases) {
    for (const UnwrapCase& c : cases) {
        std::string address = c.address;
        EXPECT_EQ(unwrap(address), c.unwrapped) << c.address;
        EXPECT_EQ(address, c.unwrapped ? c.result : c.address) << c.address;
    }
}

// The original sender's domain is the piece before the last separator.
TEST(AddressSyntaxTest, UnwrapSrsRebuildsTheOriginalSender) {
    // The prefix is matched without regard to case and may be followed by "=", "+" or "-", but not
    // "*". SRS1 needs "==" after the forwarding hop, and an "=" inside the local part survives.
    // Too few fields, a missing "@", or SRS2 and SRSX are refused.
    RunUnwrapCases(UnwrapSrs, {
                                  {"SRS0=HHH=TT=orig.dom=user@example.com", true, "user@orig.dom"},
                                  {"SRS0+HHH=TT=orig.dom=user@example.com", true, "user@orig.dom"},
                                  {"srs0-HHH=TT=orig.dom=user@example.com", true, "user@orig.dom"},
                                  {"SRS1=HHH=fwd1.dom==HHH=TT=orig.dom=user@example.com", true,
                                   "user@orig.dom"},
                                  {"SRS0=HHH=TT=orig.dom=a=b@example.com", true, "a=b@orig.dom"},
                                  {"SRS2=HHH=TT=orig.dom=user@example.com", false, ""},
                                  {"SRSX=HHH=TT=orig.dom=user@example.com", false, ""},
                                  {"SRS0*HHH=TT=orig.dom=user@example.com", false, ""},
                                  {"SRS0=HHH=TT=user@example.com", false, ""},
                                  {"SRS1=HHH=fwd1.dom=HHH=TT=orig.dom=user@example.com", false, ""},
                                  {"SRS0=HHH=TT=orig.dom=user.example.com", false, ""},
                                  {"SRS0", false, ""},
                                  {"srs", false, ""},
                              });
}

TEST(AddressSyntaxTest, UnwrapPrvsTakesTheFieldThatIsNotTheTag) {
    // The tag may come before or after the user part, joined by "=" or "/", and the prefix ignores
    // case. The tag must be 8 to 11 hex digits: 7 or 12 digits, a "g" or a "/" inside it, or a
    // missing "@" refuse the address.
    RunUnwrapCases(UnwrapPrvs, {
                                   {"prvs=0123456789=user@dom.example", true, "user@dom.example"},
                                   {"prvs=user=0123456789@dom.example", true, "user@dom.example"},
                                   {"prvs=0123456789/user@dom.example", true, "user@dom.example"},
                                   {"PRVS=user/abcdefABCD@dom.example", true, "user@dom.example"},
                                   {"prvs=01234567=user@dom.example", true, "user@dom.example"},
                                   {"prvs=0123456789a=user@dom.example", true, "user@dom.example"},
                                   {"prvs=0123456=user@dom.example", false, ""},
                                   {"prvs=0123456789ab=user@dom.example", false, ""},
                                   {"prvs=012345678g=user@dom.example", false, ""},
                                   {"prvs=01234/6789=user@dom.example", false, ""},
                                   {"prvs=0123456789=userdom.example", false, ""},
                                   {"prvs=user@dom.example", false, ""},
                                   {"prvs=", false, ""},
                               });
}

TEST(AddressSyntaxTest, UnwrapBtv1NeedsAHexTag) {
    // The tag sits between "btv1==" and the next "==" and may be empty; a non-hex character or a
    // single "=" before the user refuses it.
    RunUnwrapCases(UnwrapBtv1, {
                                   {"btv1====user@dom", true, "user@dom"},
                                   {"btv1==0a1B==user@dom", true, "user@dom"},
                                   {"BTV1==0a1g==user@dom", false, ""},
                                   {"btv1==0a1b=user@dom", false, ""},
                                   {"btv1==", false, ""},
                               });
}

TEST(AddressSyntaxTest, IsHexTag) {
    // An empty tag counts as hex, which is what lets "btv1====user@dom" unwrap.
    EXPECT_TRUE(IsHexTag(""));
    EXPECT_TRUE(IsHexTag("0123456789abcdefABCDEF"));
    EXPECT_FALSE(IsHexTag("12g4"));
    EXPECT_FALSE(IsHexTag("12 4"));
    EXPECT_FALSE(IsHexTag("12/4"));
}

}  // namespace
}  // namespace velmora
