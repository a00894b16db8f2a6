// The key setting is a decimal or 0x number from 128 to 255, anything else gives the default key.
// Scrambling is its own inverse, so the same exclusive or undoes it.
#include "address/password_scrambling.h"

#include "base/config_readers.h"
#include "base/text_util.h"

namespace velmora {

// Parses the PasswordKey text digit by digit and scrambles or unscrambles passwords with a
// byte-wise exclusive or. The running value is rejected as soon as it passes 255, so it never
// grows large. ReadPasswordKey passes the VELMORA.INI text through ParsePasswordKey, which falls
// back to 0xA5.
std::optional<uint8_t> TryParsePasswordKey(std::string_view text) {
    const std::string value = Trim(text);
    int base = 10;
    size_t i = 0;
    // "0x" alone is too short to be hexadecimal; it is read as decimal and its "x" rejects it.
    if (value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
        base = 16;
        i = 2;
    }
    // Empty text, after trimming, is rejected here.
    if (i >= value.size()) return std::nullopt;
    int key = 0;
    for (; i < value.size(); ++i) {
        const char c = value[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        key = key * base + digit;
        if (key > 255) return std::nullopt;
    }
    // For example, "127" or "0x7F" falls back to the default key in ParsePasswordKey, while
    // "00165" gives 165.
    if (key < 128) return std::nullopt;
    return static_cast<uint8_t>(key);
}

uint8_t ParsePasswordKey(std::string_view text) {
    return TryParsePasswordKey(text).value_or(DefaultPasswordKey);
}

uint8_t ReadPasswordKey(const Settings& settings) {
    return ParsePasswordKey(ReadCommonKey(settings, "PasswordKey"));
}

std::string UnscramblePassword(std::string_view stored, uint8_t key) {
    // Empty text stays empty.
    if (stored.empty() || static_cast<unsigned char>(stored.front()) < 128) {
        return std::string(stored);
    }
    return ScramblePassword(stored, key);
}

std::string ScramblePassword(std::string_view plain, uint8_t key) {
    std::string out(plain);
    for (char& c : out) c = static_cast<char>(static_cast<unsigned char>(c) ^ key);
    return out;
}

}  // namespace velmora
