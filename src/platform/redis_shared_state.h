// The shared state in Redis through hiredis's asynchronous API on Qt's event loop: socket
// notifiers drive the connection, a timer bounds every question. A question without an answer
// in time is answered "none", and the connection is dropped and made again in the background,
// so no session waits on a Redis that is down or stalled; until it answers a PING again every
// question is refused at once and the local tables judge.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "protect/shared_state.h"

struct redisAsyncContext;
struct redisReply;

namespace velmora {

// --check's question: whether the store answers a PING within a second; empty when it does, else
// why not.
std::string ProbeSharedState(const SharedStateTarget& target);

class RedisSharedState : public SharedState {
  public:
    // log gets a line when the store goes away (trouble set) and when it answers again, once
    // each.
    using Log = std::function<void(const std::string& line, bool trouble)>;
    RedisSharedState(SharedStateTarget target, std::string name, Log log,
                     std::chrono::milliseconds bound = std::chrono::milliseconds(150));
    ~RedisSharedState() override;
    RedisSharedState(const RedisSharedState&) = delete;
    RedisSharedState& operator=(const RedisSharedState&) = delete;

    // The first connection; later ones are made by the store itself.
    void Start();

    bool MeetGrey(uint32_t key, int stamp, int64_t pendingSeconds, int64_t confirmedSeconds,
                  GreyAnswer done) override;
    void ConfirmGrey(uint32_t key, int stamp, int64_t pendingSeconds,
                     int64_t confirmedSeconds) override;
    bool AskPeer(uint32_t peer, const std::string& zone, PeerAnswer done) override;
    void NoteStrike(uint32_t peer, bool blockedHere, int64_t strikeSeconds,
                    int64_t blockSeconds) override;
    void RemoveBlock(uint32_t peer) override;
    void NoteListed(uint32_t peer, const std::string& zone, bool listed,
                    int64_t keepSeconds) override;
    void ClearGrey() override;
    void ClearListed() override;
    bool Healthy() const override { return ready_; }

    // The greylist was cleared at another server: this server's table goes too.
    std::function<void()> greyCleared;

    // Called by hiredis through its callbacks; not for other callers.
    void OnConnect(int status);
    void OnDisconnect();
    void OnReply(uint64_t id, redisReply* reply);
    void AddNotifier(bool write);
    void RemoveNotifier(bool write);
    void Cleanup();

  private:
    using Handler = std::function<void(const redisReply*)>;
    // Sends a command; bounded: the handler gets nullptr when no answer came within the bound.
    // False when the command could not be sent.
    bool Send(const std::vector<std::string>& args, Handler handler, bool bounded);
    void Connect();
    // Drops the connection (its open questions answered nullptr) and tries again later.
    void Drop(const std::string& why);
    void GoneAway(const std::string& why);
    // Deletes the keys matching pattern, a batch a step.
    void DeleteMatching(const std::string& pattern, const std::string& cursor);
    void NoteGreyGeneration(long long generation);

    SharedStateTarget target_;
    std::string name_;
    Log log_;
    std::chrono::milliseconds bound_;
    redisAsyncContext* context_ = nullptr;
    bool ready_ = false;       // connected and answered its PING
    bool awayLogged_ = false;  // the last line logged said the store was away
    bool everReady_ = false;
    std::unique_ptr<QSocketNotifier> reader_;
    std::unique_ptr<QSocketNotifier> writer_;
    QTimer retry_;
    QObject timers_;  // context of the questions' time bounds
    uint64_t lastId_ = 0;
    uint64_t connects_ = 0;
    std::map<uint64_t, Handler> open_;
    std::optional<long long> greyGeneration_;  // as last seen; none before the first answer
    // When each combination confirmed here was last told, so that a combination met at every
    // message costs the store one script a while, not one per recipient.
    std::unordered_map<uint32_t, std::chrono::steady_clock::time_point> confirmedTold_;
};

}  // namespace velmora
