// STARTTLS: the command, the switch of the connection once its 220 has gone out in clear, and the
// fresh start after the handshake. Nothing the client sent in clear behind the command survives.
#include <string>

#include "protect/ip_lists.h"
#include "session/command_interpreter.h"

namespace velmora {

bool CommandInterpreter::MayAuthenticate(const Session& s) const {
    return !sockets_.TlsAvailable() || s.Secure() || smtp_.AuthWithoutTls;
}

std::string CommandInterpreter::StartTls(Session& s, const std::string& word,
                                         const std::string& arg) {
    // Without a certificate the command stays as unknown as it always was.
    if (!sockets_.TlsAvailable()) return "500 Syntax error: " + word;
    if (!arg.empty()) return "501 Syntax error (no parameters allowed)";
    if (s.Secure()) return "503 TLS already active";
    if (s.State != SessionState::Greeted && s.State != SessionState::Ready)
        return "503 Bad sequence";
    s.Waiting = WaitKind::TlsHandshake;
    return "220 Ready to start TLS";
}

void CommandInterpreter::BeginTls(Session& s) {
    // Commands pipelined behind STARTTLS were sent before any protection existed: executing them
    // inside TLS would let whoever injected them act for the client.
    if (!s.InputBuffer.empty())
        log_.LogLine(s.slot, "Discarded " + std::to_string(s.InputBuffer.size()) +
                                 " bytes sent in clear behind STARTTLS");
    s.InputBuffer.clear();
    s.LineSince = -1;
    // The handshake has its own time-out in the socket layer.
    sockets_.SetIdleTimer(s.slot, 0);
    sockets_.StartTls(s.slot);
}

void CommandInterpreter::TlsReady(int slot, const std::string& version, const std::string& cipher) {
    Session* session = table_.At(slot);
    if (slot < 1 || session == nullptr || session->State == SessionState::Idle ||
        !sockets_.InUse(slot))
        return;
    Session& s = *session;
    s.TlsVersion = version;
    s.TlsCipher = cipher;
    log_.LogLine(s.slot, "TLS " + version + " " + cipher);
    if (s.Waiting != WaitKind::TlsHandshake) return;  // the implicit-TLS port: nothing to forget
    // Everything learned from the client in clear is forgotten; what the connection itself says
    // (its address, a trusted network, an early talker) stays.
    table_.ResetTransaction(s);
    s.InputBuffer.clear();
    s.HeloName.clear();
    s.AuthUser.clear();
    s.LastGreyRcpt.clear();
    s.MaskedLines = 0;
    s.LineSince = -1;
    s.DataWindowStart = -1;
    uint32_t flags = s.SessionFlags & FlagEarlyTalker;
    if (TrustedLookup(smtp_.Trusted, s.PeerIp) == kTrustedYes) flags |= FlagTrusted;
    s.SessionFlags = flags;
    s.Waiting = WaitKind::None;
    Enter(s, SessionState::Greeted);
    sockets_.SetIdleTimer(s.slot, table_.IdleMs());
}

void CommandInterpreter::TlsFailed(int slot, const std::string& reason) {
    Session* s = table_.At(slot);
    if (slot < 1 || s == nullptr || !sockets_.InUse(slot)) return;
    log_.LogLine(slot, "TLS handshake failed: " + reason);
    table_.CloseSession(*s);
    log_.LogLine(slot, "Disconnected");
}

}  // namespace velmora
