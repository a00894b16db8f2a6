// The events of the socket component, as the platform reports them to the engine; the
// platform sees only this, never the owner that implements it.
#pragma once

#include <string>

namespace velmora {

class SocketEvents {
  public:
    virtual ~SocketEvents() = default;
    virtual void OnAcceptRequest() = 0;
    virtual void OnConnected(int slot) = 0;
    virtual void OnReadable(int slot, const std::string& data) = 0;
    virtual void OnIdleTimeout(int slot) = 0;
    // The peer finished sending (end of file, after every byte before it was reported) or the
    // connection broke; what the engine sent before still goes out where the connection allows.
    virtual void OnDisconnected(int slot) = 0;
    // A slot held by HoldReading has sent enough of its output to go on.
    virtual void OnDrained(int slot) = 0;
    // A slot's TLS handshake (after STARTTLS, or on the implicit-TLS port) has ended: secured
    // with this protocol version and suite, or failed for the reason given.
    virtual void OnTlsReady(int slot, const std::string& version, const std::string& cipher) = 0;
    virtual void OnTlsFailed(int slot, const std::string& reason) = 0;
};

}  // namespace velmora
