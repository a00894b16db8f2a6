// The step between a connection's descriptor and the engine: what the wire carries in and out.
// Plain passes bytes through; a secured transport (TLS on memory buffers) takes its place when a
// connection asks for it.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

class StreamTransport {
  public:
    virtual ~StreamTransport() = default;
    // Bytes read from the descriptor: the engine's bytes they carry are appended to *plain, and
    // anything the transport must send in answer (a handshake record) to *reply. False when the
    // connection cannot go on.
    virtual bool FromWire(std::string_view wire, std::string* plain, std::string* reply) = 0;
    // The engine's bytes to send, appended to *wire as they are to go out.
    virtual bool ToWire(std::string_view plain, std::string* wire) = 0;
    // The connection closes once its output is out: a last record (a close notice) to *wire.
    virtual void Closing(std::string* /*wire*/) {}
    // The peer said within the stream that it sends nothing more; its end of file may not follow.
    virtual bool InputEnded() const { return false; }
};

class PlainTransport final : public StreamTransport {
  public:
    bool FromWire(std::string_view wire, std::string* plain, std::string*) override {
        plain->append(wire);
        return true;
    }
    bool ToWire(std::string_view plain, std::string* wire) override {
        wire->append(plain);
        return true;
    }
};

}  // namespace velmora
