// SIGTERM and SIGINT, the end of the session, delivered on the event loop: the handler only
// writes a byte to a socket pair that a notifier watches.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace velmora {

class StopSignals : public QObject {
    Q_OBJECT
  public:
    // Also ignores SIGPIPE: a peer that went away shows as a failed write.
    explicit StopSignals(std::function<void()> onStop);
    ~StopSignals() override;
    bool Ready() const { return notifier_ != nullptr; }

  private:
    std::function<void()> onStop_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace velmora
