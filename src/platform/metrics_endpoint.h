// The HTTP endpoint a metrics scraper and a load balancer's health check ask, on the event loop:
// GET /metrics and GET /healthz, one request a connection, each bounded in size and time.
#pragma once

#include <QObject>
#include <QTcpServer>
#include <cstdint>
#include <functional>
#include <string>

namespace velmora {

class MetricsEndpoint : public QObject {
    Q_OBJECT
  public:
    // metrics renders the scrape; healthy answers the health check.
    MetricsEndpoint(std::function<std::string()> metrics, std::function<bool()> healthy);
    // address in host byte order. False with the system's reason.
    bool Listen(uint32_t address, uint16_t port, std::string* error);
    int Port() const;

  private:
    void OnConnection();

    std::function<std::string()> metrics_;
    std::function<bool()> healthy_;
    QTcpServer listener_;
    int open_ = 0;
};

}  // namespace velmora
