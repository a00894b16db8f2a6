// The socket component as the session engine sees it: a listener (index 0) and session sockets
// addressed by slot index, created on demand and kept.
#pragma once

#include <cstddef>
#include <string>

namespace velmora {

class SocketPort {
  public:
    virtual ~SocketPort() = default;
    virtual bool Listen() = 0;
    virtual bool IsListening() const = 0;
    // The listener's local address as dotted text.
    virtual std::string ListenerAddress() const = 0;
    virtual int ListenPort() const = 0;
    // The address of the connection waiting to be accepted, as dotted text; empty when none.
    virtual std::string PendingPeerAddress() const = 0;
    // Hands the pending connection to socket index; false with a description on failure.
    virtual bool AcceptPending(int index, std::string* error) = 0;
    virtual bool InUse(int index) const = 0;
    virtual std::string PeerAddress(int index) const = 0;
    virtual void Send(int index, const std::string& bytes) = 0;
    // Closes the connection after what was sent has gone out, also to a peer that finished
    // sending; no disconnect event follows.
    virtual void Close(int index) = 0;
    // Idle timer in milliseconds; 0 stops it.
    virtual void SetIdleTimer(int index, int milliseconds) = 0;
    // Bytes given to Send that the peer has not taken yet (still queued in this process).
    virtual size_t Unsent(int index) const = 0;
    // Stops reading from a slot until its unsent output has fallen to resumeAt bytes or less;
    // then reading goes on and the drained event reports it.
    virtual void HoldReading(int index, size_t resumeAt) = 0;
    // Stops reading from a slot whose session waits for an answer, so that its client is held
    // back by the socket's own buffers and its end of file is seen only after the reply; reading
    // goes on at ResumeReading.
    virtual void PauseReading(int index) = 0;
    virtual void ResumeReading(int index) = 0;
    // Whether a certificate is loaded, so a session can be offered TLS; a layer without TLS
    // never offers it.
    virtual bool TlsAvailable() const { return false; }
    // STARTTLS: what was sent so far leaves in clear, everything after goes through TLS; input
    // after this call is the handshake's. The outcome comes back as OnTlsReady or OnTlsFailed.
    virtual void StartTls(int /*index*/) {}
};

}  // namespace velmora
