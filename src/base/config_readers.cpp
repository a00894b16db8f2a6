// Each source is read with the buffer size its writers use: a longer value is cut, except in the
// registry stand-in, where a value too long for its buffer falls through to WIN.INI.
#include "base/config_readers.h"

#include "base/ini_profile.h"

namespace velmora {

std::string EnsureTrailingSlash(std::string_view path) {
    std::string out(path);
    if (out.empty() || (out.back() != '/' && out.back() != '\\')) out += '/';
    return out;
}

std::string ReadProductValue(const RegistrySource& source, std::string_view root,
                             std::string_view subkey, std::string_view valueName) {
    constexpr size_t kBuffer = 256;
    if (!source.registryFile.empty()) {
        const std::string keyPath =
            std::string(root) + "\\SOFTWARE\\Tavelkin\\" + std::string(subkey);
        // Read one byte more than the buffer so that an overlong value is recognised.
        std::string value = ProfileRead(source.registryFile, keyPath, valueName, kBuffer + 1);
        const bool plainString = value.rfind("expand:", 0) != 0 && value.rfind("dword:", 0) != 0;
        // The stored size counts the terminating zero: a value must fit 255 characters.
        if (plainString && !value.empty() && value.size() < kBuffer) return value;
    }
    if (source.windowsFolder.empty()) return {};
    return ProfileRead(EnsureTrailingSlash(source.windowsFolder) + "WIN.INI", subkey, valueName,
                       kBuffer);
}

std::string ReadCommonKey(const Settings& settings, std::string_view key) {
    return ProfileRead(settings.VelmoraIni(), "COMMON", key, 255);
}

std::string ReadSmtpKey(const Settings& settings, std::string_view key) {
    return ProfileRead(settings.TavelkinIni(), "SMTP", key, kSmtpKeyLength + 1);
}

std::string SmtpKeyAsRead(std::string_view written) {
    return ProfileValueAsRead(written, kSmtpKeyLength + 1);
}

std::string ReadGatewayKey(const Settings& settings, std::string_view section,
                           std::string_view key) {
    return ProfileRead(settings.GatewayIni(), section, key, 128);
}

bool WriteSmtpKey(const Settings& settings, std::string_view key, std::string_view value) {
    return ProfileWrite(settings.TavelkinIni(), "SMTP", key, value);
}

}  // namespace velmora
