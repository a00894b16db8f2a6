// What the server thinks of a client's IPv4 address: the Trusted list, the special IP file
// SMTP_IP.TXT and the entry syntax both share (address, low-high range, base/prefix).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ipv4.h"
#include "base/log_sink.h"

namespace velmora {

// Answers of TrustedLookup.
inline constexpr int kTrustedNoMatch = 0;
inline constexpr int kTrustedYes = 1;
inline constexpr int kTrustedBlocked = 2;

// Answers of SpecialIpFile::CheckIP.
inline constexpr int kSpecialIpNoMatch = 0;
inline constexpr int kSpecialIpBlocked = 1;
inline constexpr int kSpecialIpSpecial = 2;

// The n highest bits set for n from 1 to 31; all bits for any other n, so that a prefix length
// out of range compares the whole address.
uint32_t PrefixMask(int n);

// Whether address (host byte order) lies in entry: "a.b.c.d", "low-high" or "base/n". An entry
// part that does not convert matches nothing.
bool MatchIpEntry(uint32_t address, std::string_view entry);

// 0 no entry matches, 1 trusted, 2 blocked ("-" entry). Only the first 25 blank-separated pieces
// count, and the first matching one decides.
int TrustedLookup(std::string_view trustedText, uint32_t address);

// Whether address lies in a list of the Trusted list's entries separated by blanks (ProxyFrom):
// the first matching entry decides, and a "-" entry excludes. An empty list holds nobody.
bool InAddressList(std::string_view listText, uint32_t address);
// The entries of such a list that match no address at all (typing errors), for --check.
std::vector<std::string> UnusableAddressEntries(std::string_view listText);

// A bare dotted address such as a literal HELO name: only digits and dots, exactly three dots
// and 4 to 12 digits.
bool IsDottedQuad(std::string_view text);

// The operator's special IP file: "-" lines block an address, "+" lines make it special. The file
// is read on demand; the last answer is kept until the address or the file's time changes.
class SpecialIpFile {
  public:
    SpecialIpFile(std::string path, LogSink& log, std::function<void()> beep);

    // 0 no line matches (or no file), 1 blocked, 2 special.
    int CheckIP(uint32_t address);

  private:
    struct Memory {
        bool valid = false;
        uint32_t address = 0;
        int result = kSpecialIpNoMatch;
        std::filesystem::file_time_type modified{};
    };

    int Fail(const std::string& description, int result);

    std::string path_;
    LogSink& log_;
    std::function<void()> beep_;
    Memory memory_;
};

}  // namespace velmora
