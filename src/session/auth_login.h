// AUTH LOGIN: the base64 prompts, the credential lines and the check against the user directory.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

struct SessionEngine;

// Decodes base64; any character outside the alphabet (before or after "=") gives "?".
std::string Base64Decode(std::string_view text);

class AuthLogin {
  public:
    explicit AuthLogin(SessionEngine& server) : server_(server) {}

    // The AUTH command in a session that may authenticate.
    std::string Auth(int slot, const std::string& arg);
    // A user name or password line; never logged.
    std::string CredentialLine(int slot, const std::string& line);

  private:
    SessionEngine& server_;
};

}  // namespace velmora
