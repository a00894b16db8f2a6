// Each connection keeps its own request text and one timer: it bounds the request, and once the
// answer is written, how long the client takes to read it. Connections over the bound are closed
// unserved.
#include "platform/metrics_endpoint.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <memory>

#include "base/metrics_request.h"

namespace velmora {

namespace {
// A client that has not sent its request (or taken the answer) by then is dropped.
constexpr int kRequestMs = 5000;
// Connections served at once; more are closed at once, so a scanner cannot pile them up.
constexpr int kOpenMax = 16;
}  // namespace

MetricsEndpoint::MetricsEndpoint(std::function<std::string()> metrics,
                                 std::function<bool()> healthy)
    : metrics_(std::move(metrics)), healthy_(std::move(healthy)) {
    connect(&listener_, &QTcpServer::newConnection, this, [this] { OnConnection(); });
}

bool MetricsEndpoint::Listen(uint32_t address, uint16_t port, std::string* error) {
    if (listener_.listen(QHostAddress(address), port)) return true;
    *error = listener_.errorString().toStdString();
    return false;
}

int MetricsEndpoint::Port() const {
    return listener_.serverPort();
}

void MetricsEndpoint::OnConnection() {
    while (QTcpSocket* socket = listener_.nextPendingConnection()) {
        if (open_ >= kOpenMax) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++open_;
        auto request = std::make_shared<std::string>();
        auto answered = std::make_shared<bool>(false);
        auto* timer = new QTimer(socket);
        timer->setSingleShot(true);
        const auto answer = [socket, answered, timer](const std::string& response) {
            *answered = true;
            timer->start(kRequestMs);  // now bounds the time the client takes to read it
            socket->write(response.data(), static_cast<qint64>(response.size()));
            socket->disconnectFromHost();
        };
        connect(timer, &QTimer::timeout, socket, [socket, answered, answer] {
            if (*answered) {
                socket->abort();
                socket->deleteLater();
                return;
            }
            answer(HttpResponse(408, "request timeout\n"));
        });
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request, answered, answer] {
            if (*answered) {
                socket->readAll();
                return;
            }
            request->append(socket->read(kMetricsRequestMax).toStdString());
            switch (ReadMetricsRequest(*request)) {
                case MetricsRequest::Incomplete:
                    return;
                case MetricsRequest::Metrics:
                    answer(
                        HttpResponse(200, metrics_(), "text/plain; version=0.0.4; charset=utf-8"));
                    return;
                case MetricsRequest::Health:
                    answer(healthy_() ? HttpResponse(200, "ok\n")
                                      : HttpResponse(503, "not listening or spool not writable\n"));
                    return;
                case MetricsRequest::NotFound:
                    answer(HttpResponse(404, "not found\n"));
                    return;
                case MetricsRequest::NotAllowed:
                    answer(HttpResponse(405, "only GET\n"));
                    return;
                case MetricsRequest::Bad:
                    answer(HttpResponse(400, "bad request\n"));
                    return;
            }
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QObject::destroyed, this, [this] { --open_; });
        timer->start(kRequestMs);
    }
}

}  // namespace velmora
