// The DNS block list lookup through c-ares on the event loop: socket notifiers for the channel's
// sockets, a timer for its retries and one for the time bound. One query is out at a time.
#pragma once

#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protect/resolver.h"

struct ares_channeldata;

namespace velmora {

class CaresResolver : public Resolver {
  public:
    // server: "ADDR:PORT" (or a bare ADDR for port 53) to ask instead of the system's resolvers.
    explicit CaresResolver(const std::string& server = "",
                           std::chrono::milliseconds timeBound = std::chrono::milliseconds(3000));
    ~CaresResolver() override;
    CaresResolver(const CaresResolver&) = delete;
    CaresResolver& operator=(const CaresResolver&) = delete;

    // False when c-ares could not be set up or the server text is not an address and port;
    // such a resolver answers every name with Failed.
    bool Ready() const { return channel_ != nullptr; }
    // The answer comes within the time bound: an unreachable or silent server is TimedOut, a
    // garbled answer Failed. A lookup asked while another is out is Failed at once.
    void Lookup(const std::string& hostName, Done done) override;
    void Cancel() override;

    // Called by c-ares (through the channel's callbacks); not for other callers.
    void OnSocketState(int socket, bool readable, bool writable);
    void OnAnswer(int status, unsigned char* answer, int length);

  private:
    // Lets c-ares work on a socket (or on its time-outs) and re-arms the retry timer.
    void Process(int readable, int writable);
    void ArmRetryTimer();
    void Deliver(const DnsAnswer& answer);

    ares_channeldata* channel_ = nullptr;
    bool libraryStarted_ = false;
    std::chrono::milliseconds timeBound_;
    Done done_;
    bool boundPassed_ = false;
    QTimer retryTimer_;
    QTimer boundTimer_;
    struct Watch {
        std::unique_ptr<QSocketNotifier> read;
        std::unique_ptr<QSocketNotifier> write;
    };
    std::map<int, Watch> watched_;
    std::vector<std::unique_ptr<QSocketNotifier>> retired_;
};

}  // namespace velmora
