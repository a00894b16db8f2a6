// AUTH LOGIN, and with TLS on AUTH PLAIN: the base64 prompts, the credential lines and the check
// against the user directory.
#pragma once

#include <string>
#include <string_view>

#include "base/settings.h"
#include "session/session.h"
#include "session/session_log.h"
#include "session/socket_port.h"
#include "state/smtp_keys.h"

namespace velmora {

// Decodes base64; any character outside the alphabet (before or after "=") gives "?".
std::string Base64Decode(std::string_view text);

class AuthLogin {
  public:
    AuthLogin(SocketPort& sockets, const Settings& settings, const SmtpSettings& smtp,
              SessionLog& log)
        : sockets_(sockets), settings_(settings), smtp_(smtp), log_(log) {}

    // The AUTH command in a session that may authenticate.
    std::string Auth(Session& s, const std::string& arg);
    // A user name or password line, or PLAIN's response line; never logged.
    std::string CredentialLine(Session& s, const std::string& line);

  private:
    // PLAIN's response: "authzid NUL authcid NUL password" in base64, or "*" to cancel.
    std::string PlainResponse(Session& s, const std::string& text);
    // The check both mechanisms end in; the session is Ready again either way.
    std::string Verify(Session& s, const std::string& user, const std::string& password);

    SocketPort& sockets_;
    const Settings& settings_;
    const SmtpSettings& smtp_;
    SessionLog& log_;
};

}  // namespace velmora
