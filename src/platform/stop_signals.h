// SIGTERM and SIGINT, the end of the session, and SIGHUP, the settings reload, delivered on the
// event loop: the handler only writes the signal's number to a socket pair a notifier watches.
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
    // Without onReload, SIGHUP keeps its default action.
    explicit StopSignals(std::function<void()> onStop, std::function<void()> onReload = nullptr);
    ~StopSignals() override;
    bool Ready() const { return notifier_ != nullptr; }

  private:
    std::function<void()> onStop_;
    std::function<void()> onReload_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace velmora
