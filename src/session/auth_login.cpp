// AUTH's steps: the command, the lines that answer its prompts and the check against the user
// directory. A failed check leaves no user behind; a good one makes the session trusted.
#include "session/auth_login.h"

#include "address/user_directory.h"
#include "base/text_util.h"

namespace velmora {

namespace {
int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

// A character outside the alphabet, a blank or line end among them, turns the whole result into
// "?". After "=" the rest is still checked but adds nothing. Two values give one byte and three
// give two: "QQ==" gives 16*4+16/16 = 65, "A". Empty input gives an empty string.
std::string Base64Decode(std::string_view text) {
    std::string out;
    int values[4];
    int count = 0;
    bool ended = false;
    for (unsigned char c : text) {
        if (c == '=') {
            ended = true;
            continue;
        }
        const int v = Base64Value(c);
        if (v < 0) return "?";
        if (ended) continue;
        values[count++] = v;
        if (count == 2) out += static_cast<char>(values[0] * 4 + values[1] / 16);
        if (count == 3) out += static_cast<char>((values[1] % 16) * 16 + values[2] / 4);
        if (count == 4) {
            out += static_cast<char>((values[2] % 4) * 64 + values[3]);
            count = 0;
        }
    }
    return out;
}

std::string AuthLogin::Auth(Session& s, const std::string& arg) {
    // AUTH is taken only in Ready and only while no user is stored, so a second AUTH after success
    // gets 503.
    if (s.State != SessionState::Ready || !s.AuthUser.empty()) return "503 Bad sequence";
    const size_t blank = arg.find(' ');
    const std::string mechanism = ToUpperAnsi(arg.substr(0, blank));
    const size_t start = blank == std::string::npos ? blank : arg.find_first_not_of(' ', blank);
    // PLAIN is offered only beside TLS; without a certificate AUTH stays as it always was.
    if (mechanism == "PLAIN" && sockets_.TlsAvailable()) {
        if (start != std::string::npos) return PlainResponse(s, arg.substr(start));
        EnterState(s, SessionState::AuthWaitPlain, smtp_.StateTrace, log_);
        return "334 ";
    }
    if (mechanism != "LOGIN") return "504 Unrecognized authentication type";
    // blank is 5 only for "LOGIN " with an initial response. That user name is upper-cased, unlike
    // the one from AuthWaitUser.
    if (blank == 5) {
        s.AuthUser = ToUpperAnsi(
            Base64Decode(start == std::string::npos ? std::string_view() : arg.substr(start)));
        EnterState(s, SessionState::AuthWaitPassword, smtp_.StateTrace, log_);
        return "334 UGFzc3dvcmQ6";
    }
    EnterState(s, SessionState::AuthWaitUser, smtp_.StateTrace, log_);
    return "334 VXNlcm5hbWU6";
}

std::string AuthLogin::CredentialLine(Session& s, const std::string& line) {
    // Any state other than these two is taken as the password answer, checked against the AuthUser
    // stored at the earlier step.
    if (s.State == SessionState::AuthWaitPlain) return PlainResponse(s, line);
    if (s.State == SessionState::AuthWaitUser) {
        s.AuthUser = Base64Decode(line);
        EnterState(s, SessionState::AuthWaitPassword, smtp_.StateTrace, log_);
        return "334 UGFzc3dvcmQ6";
    }
    return Verify(s, s.AuthUser, Base64Decode(line));
}

std::string AuthLogin::PlainResponse(Session& s, const std::string& text) {
    if (text == "*") {
        EnterState(s, SessionState::Ready, smtp_.StateTrace, log_);
        return "501 Authentication cancelled";
    }
    const std::string decoded = Base64Decode(text);
    const size_t first = decoded.find('\0');
    const size_t second = first == std::string::npos ? first : decoded.find('\0', first + 1);
    std::string user;
    std::string password;
    // Acting for another identity (an authzid of its own) is nothing this directory grants.
    if (second != std::string::npos && decoded.find('\0', second + 1) == std::string::npos) {
        const std::string authzid = decoded.substr(0, first);
        user = decoded.substr(first + 1, second - first - 1);
        if (authzid.empty() || EqualsNoCase(authzid, user)) password = decoded.substr(second + 1);
    }
    return Verify(s, user, password);
}

std::string AuthLogin::Verify(Session& s, const std::string& user, const std::string& password) {
    s.AuthUser = user;
    LookupResult found{LookupRefused, {}};
    // ".NAME" is no account's own name: the password is handed back for that alone.
    if (user.size() >= 2 && user[0] != '.' && password.size() >= 4 && !EqualsNoCase(password, user))
        found = LookupUser(AddressEnv{settings_, log_, smtp_.MaxMailSize}, s.slot, user);
    EnterState(s, SessionState::Ready, smtp_.StateTrace, log_);
    // Success needs a result above LookupMessage and a text equal to the password ignoring case.
    // The session is back in Ready either way.
    if (found.result <= LookupMessage || !EqualsNoCase(found.text, password)) {
        s.AuthUser.clear();
        return "535 Authentication failed";
    }
    s.SessionFlags |= FlagTrusted;
    return "235 Authenticated";
}

}  // namespace velmora
