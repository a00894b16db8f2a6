// Readers of the configuration sources: registry stand-in, WIN.INI, VELMORA.INI [COMMON],
// TAVELKIN.INI [SMTP] and GATEWAY.INI.
#pragma once

#include <string>
#include <string_view>

#include "base/settings.h"

namespace velmora {

// Appends "/" unless the path already ends with "/" or "\".
std::string EnsureTrailingSlash(std::string_view path);

// The registry stand-in: an INI file whose sections are full key paths such as
// [HKEY_CURRENT_USER\SOFTWARE\Tavelkin\Velmora]. "Name=text" is a plain string value;
// "Name=expand:text" (expandable string) and "Name=dword:n" are values of other types.
struct RegistrySource {
    std::string registryFile;   // empty: no registry values exist
    std::string windowsFolder;  // WIN.INI lives here
};

// Registry value, else the WIN.INI key [subkey] valueName, else empty.
std::string ReadProductValue(const RegistrySource& source, std::string_view root,
                             std::string_view subkey, std::string_view valueName);

std::string ReadCommonKey(const Settings& settings, std::string_view key);
std::string ReadSmtpKey(const Settings& settings, std::string_view key);
// The most characters ReadSmtpKey gives back of a value.
inline constexpr size_t kSmtpKeyLength = 254;
// What ReadSmtpKey gives back for a value WriteSmtpKey stored.
std::string SmtpKeyAsRead(std::string_view written);
std::string ReadGatewayKey(const Settings& settings, std::string_view section,
                           std::string_view key);

// Writes key in [SMTP] of TAVELKIN.INI; false when the write failed.
bool WriteSmtpKey(const Settings& settings, std::string_view key, std::string_view value);

}  // namespace velmora
