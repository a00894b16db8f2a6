// Each question that must come out the same for every server asking at once is one server-side
// script. hiredis's event hooks are answered with Qt notifiers; every question carries an id, so
// an answer that comes after its bound (already taken as "none") is dropped.
#include "platform/redis_shared_state.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <utility>

namespace velmora {

namespace {

// Time before Connect is tried again after a failure, a closed connection or a Drop.
constexpr int kRetryMs = 1000;
// A connection that has not answered its PING by then counts as away.
constexpr int kConnectBoundMs = 1000;
// Every key lies under this prefix, so the SCAN patterns in DeleteMatching reach only this
// program's keys.
constexpr const char* kPrefix = "velmora:";
// Passed to SCAN as COUNT, the hint for how many keys each step looks at.
constexpr int kScanBatch = 500;

// A combination already there is confirmed (kept longer); a new one is stored pending. One
// script, so two servers meeting the same new combination cannot both store it new.
// The answer carries the greylist's generation, which every Clear raises.
constexpr const char* kMeetGrey = R"(
local generation = tonumber(redis.call('GET', KEYS[2]) or '0') or 0
if redis.call('EXISTS', KEYS[1]) == 1 then
  redis.call('SET', KEYS[1], '0', 'EX', ARGV[3])
  return {1, generation}
end
redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2])
return {0, generation})";

// The block level of a peer, handing a due notice to the first asker, and the cached list
// answer when a zone is asked.
constexpr const char* kAskPeer = R"(
local level = tonumber(redis.call('GET', KEYS[1]) or '0') or 0
if level == 9 then redis.call('SET', KEYS[1], '10', 'KEEPTTL') end
local listed = -1
if #KEYS == 3 then
  if redis.call('EXISTS', KEYS[2]) == 1 then listed = 1
  elseif redis.call('EXISTS', KEYS[3]) == 1 then listed = 0 end
end
return {level, listed})";

// Strikes of the fleet counted together; a block lasts from the last strike.
constexpr const char* kStrike = R"(
local n = redis.call('INCR', KEYS[1])
redis.call('EXPIRE', KEYS[1], ARGV[2])
if redis.call('EXISTS', KEYS[2]) == 1 then
  redis.call('EXPIRE', KEYS[2], ARGV[3])
  return 2
end
if ARGV[1] == '1' then
  redis.call('SET', KEYS[2], '10', 'EX', ARGV[3])
  return 1
end
if n >= tonumber(ARGV[4]) then
  redis.call('SET', KEYS[2], '9', 'EX', ARGV[3])
  return 1
end
return 0)";

// Passed to kStrike as ARGV[4]: once the fleet's strikes reach it, the block key is set to level
// 9.
constexpr int kBlockFrom = SharedBlockedNoticeDue;

// A confirmed entry lives for weeks: telling it again within minutes adds nothing.
constexpr auto kConfirmRepeat = std::chrono::minutes(10);
// At this size the map is emptied whole. Forgetting an entry only lets one more confirmation
// through.
constexpr size_t kConfirmTrackedMax = 65536;

std::string Dotted(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Eight lowercase hex digits, highest nibble first and zero-padded: key 0x1F gives the suffix
// "0000001f".
std::string GreyKey(uint32_t key) {
    static const char digits[] = "0123456789abcdef";
    std::string text = std::string(kPrefix) + "grey:";
    for (int shift = 28; shift >= 0; shift -= 4) text.push_back(digits[(key >> shift) & 0xF]);
    return text;
}

std::string GreyGenerationKey() {
    return std::string(kPrefix) + "greygen";
}

std::string BlockKey(uint32_t peer) {
    return std::string(kPrefix) + "dos:block:" + Dotted(peer);
}
std::string StrikesKey(uint32_t peer) {
    return std::string(kPrefix) + "dos:strikes:" + Dotted(peer);
}
// The zone is part of the key, so each list has its own cached answers for a peer.
std::string ListedKey(const std::string& zone, uint32_t peer) {
    return std::string(kPrefix) + "rbl:listed:" + zone + ":" + Dotted(peer);
}
std::string CleanKey(const std::string& zone, uint32_t peer) {
    return std::string(kPrefix) + "rbl:clean:" + zone + ":" + Dotted(peer);
}

// context->data is set to this object in Connect, before any callback can come.
RedisSharedState* OwnerOf(const redisAsyncContext* context) {
    return static_cast<RedisSharedState*>(context->data);
}

// hiredis calls these C functions; each passes the event to the owner found through data or
// ev.data.
void ConnectCallback(const redisAsyncContext* context, int status) {
    OwnerOf(context)->OnConnect(status);
}
void DisconnectCallback(const redisAsyncContext* context, int) {
    OwnerOf(context)->OnDisconnect();
}
// The question's id travels as hiredis's private pointer and is turned back into a number here.
void ReplyCallback(redisAsyncContext* context, void* reply, void* id) {
    OwnerOf(context)->OnReply(reinterpret_cast<uintptr_t>(id), static_cast<redisReply*>(reply));
}
void AddRead(void* owner) {
    static_cast<RedisSharedState*>(owner)->AddNotifier(false);
}
void DelRead(void* owner) {
    static_cast<RedisSharedState*>(owner)->RemoveNotifier(false);
}
void AddWrite(void* owner) {
    static_cast<RedisSharedState*>(owner)->AddNotifier(true);
}
void DelWrite(void* owner) {
    static_cast<RedisSharedState*>(owner)->RemoveNotifier(true);
}
void CleanupCallback(void* owner) {
    static_cast<RedisSharedState*>(owner)->Cleanup();
}

// A null reply counts as an error; hiredis gives null to questions open when the connection goes.
bool IsError(const redisReply* reply) {
    return reply == nullptr || reply->type == REDIS_REPLY_ERROR;
}

}  // namespace

// A blocking check with one second for the connect and for the reply. It returns empty on success,
// else the reason. SELECT shows both that the server answers and that the database index is
// accepted.
std::string ProbeSharedState(const SharedStateTarget& target) {
    const timeval bound{1, 0};
    redisContext* context = target.socketPath.empty()
                                ? redisConnectWithTimeout(target.host.c_str(), target.port, bound)
                                : redisConnectUnixWithTimeout(target.socketPath.c_str(), bound);
    if (context == nullptr) return "out of memory";
    std::string problem;
    // A failed connect still yields a context, with err set and errstr holding the reason.
    if (context->err != 0) {
        problem = context->errstr;
    } else {
        redisSetTimeout(context, bound);
        std::string select = "SELECT " + std::to_string(target.database);
        auto* reply = static_cast<redisReply*>(redisCommand(context, select.c_str()));
        if (reply == nullptr) {
            problem = context->errstr;
        } else if (reply->type == REDIS_REPLY_ERROR) {
            problem = std::string(reply->str, reply->len);
        }
        if (reply != nullptr) freeReplyObject(reply);
    }
    redisFree(context);
    return problem;
}

// Every timer and notifier connection here uses timers_ as its context, so pending callbacks die
// with this object.
RedisSharedState::RedisSharedState(SharedStateTarget target, std::string name, Log log,
                                   std::chrono::milliseconds bound)
    : target_(std::move(target)), name_(std::move(name)), log_(std::move(log)), bound_(bound) {
    retry_.setSingleShot(true);
    retry_.setInterval(kRetryMs);
    QObject::connect(&retry_, &QTimer::timeout, &timers_, [this] { Connect(); });
}

// open_ is emptied first, so the null answers hiredis gives open questions during redisAsyncFree
// find no handler. context_ is cleared before the free, so OnDisconnect sees no open connection
// and starts no retry. log_ is cleared so nothing is logged meanwhile.
RedisSharedState::~RedisSharedState() {
    // Nobody waits for the answers any more.
    open_.clear();
    log_ = nullptr;
    if (context_ != nullptr) {
        redisAsyncContext* context = context_;
        context_ = nullptr;
        redisAsyncFree(context);
    }
}

void RedisSharedState::Start() {
    Connect();
}

// Does nothing while a context exists, so a stray retry cannot open a second connection.
void RedisSharedState::Connect() {
    if (context_ != nullptr) return;
    redisAsyncContext* context = target_.socketPath.empty()
                                     ? redisAsyncConnect(target_.host.c_str(), target_.port)
                                     : redisAsyncConnectUnix(target_.socketPath.c_str());
    // The connect is asynchronous: only failures known at once show up here; the rest come through
    // OnConnect.
    if (context == nullptr) {
        GoneAway("out of memory");
        retry_.start();
        return;
    }
    if (context->err != 0) {
        const std::string why = context->errstr;
        redisAsyncFree(context);
        GoneAway(why);
        retry_.start();
        return;
    }
    // The event hooks are set before any command, so the write notifier is asked for as soon as
    // Send queues one.
    context_ = context;
    context->data = this;
    context->ev.data = this;
    context->ev.addRead = AddRead;
    context->ev.delRead = DelRead;
    context->ev.addWrite = AddWrite;
    context->ev.delWrite = DelWrite;
    context->ev.cleanup = CleanupCallback;
    redisAsyncSetConnectCallback(context, ConnectCallback);
    redisAsyncSetDisconnectCallback(context, DisconnectCallback);
    // hiredis sends commands in order, so PING and every later question run on the chosen
    // database.
    if (target_.database != 0)
        Send(
            {"SELECT", std::to_string(target_.database)}, [](const redisReply*) {}, false);
    // ready_ turns true only when PING is answered, and every public question checks ready_. So
    // nothing is asked over a connection that has not yet answered.
    Send(
        {"PING"},
        [this](const redisReply* reply) {
            if (IsError(reply)) return;
            ready_ = true;
            // Logs the first success, and a return only after an away line was logged.
            if (!everReady_ || awayLogged_) {
                if (log_)
                    log_("Shared state " + name_ + (everReady_ ? " answers again" : " in use"),
                         false);
            }
            everReady_ = true;
            awayLogged_ = false;
        },
        false);
    // The attempt number lets each bound skip later connects. The timer from attempt 3 sees
    // connects_ at 4 and does nothing.
    const uint64_t attempt = ++connects_;
    QTimer::singleShot(kConnectBoundMs, &timers_, [this, attempt] {
        if (connects_ == attempt && context_ != nullptr && !ready_) Drop("no answer to PING");
    });
}

void RedisSharedState::OnConnect(int status) {
    if (status == REDIS_OK) return;
    // hiredis frees a context whose connection failed once this returns.
    const std::string why = context_ != nullptr ? context_->errstr : "connection failed";
    context_ = nullptr;
    ready_ = false;
    GoneAway(why);
    retry_.start();
}

void RedisSharedState::OnDisconnect() {
    // hiredis frees the context once this returns; questions still open were answered nullptr.
    const bool wasOpen = context_ != nullptr;
    const std::string why =
        wasOpen && context_->errstr[0] != '\0' ? context_->errstr : "connection closed";
    context_ = nullptr;
    ready_ = false;
    // With context_ already cleared, Drop or the destructor freed it and has already dealt with
    // the retry.
    if (!wasOpen) return;
    GoneAway(why);
    retry_.start();
}

// awayLogged_ keeps it to one line per outage; the next PING answer resets it.
void RedisSharedState::GoneAway(const std::string& why) {
    ready_ = false;
    confirmedTold_.clear();  // the store may come back without what it was told
    if (awayLogged_) return;
    awayLogged_ = true;
    if (log_) log_("Shared state " + name_ + " away (" + why + "): the local tables answer", true);
}

// context_ is cleared before the free, so the OnDisconnect hiredis calls during it finds no open
// connection and does not start retry_ a second time.
void RedisSharedState::Drop(const std::string& why) {
    redisAsyncContext* context = context_;
    context_ = nullptr;
    ready_ = false;
    GoneAway(why);
    if (context != nullptr) redisAsyncFree(context);
    retry_.start();
}

// One notifier per direction, made on the context's socket the first time hiredis asks and then
// only enabled or disabled. The captured context makes a late activation after a reconnect do
// nothing.
void RedisSharedState::AddNotifier(bool write) {
    if (context_ == nullptr) return;
    std::unique_ptr<QSocketNotifier>& notifier = write ? writer_ : reader_;
    if (!notifier) {
        notifier = std::make_unique<QSocketNotifier>(
            context_->c.fd, write ? QSocketNotifier::Write : QSocketNotifier::Read);
        redisAsyncContext* context = context_;
        QObject::connect(notifier.get(), &QSocketNotifier::activated, &timers_,
                         [this, context, write] {
                             if (context_ != context) return;
                             if (write)
                                 redisAsyncHandleWrite(context);
                             else
                                 redisAsyncHandleRead(context);
                         });
    }
    notifier->setEnabled(true);
}

void RedisSharedState::RemoveNotifier(bool write) {
    std::unique_ptr<QSocketNotifier>& notifier = write ? writer_ : reader_;
    if (notifier) notifier->setEnabled(false);
}

// release hands the notifiers to deleteLater, so the unique_ptrs do not delete them while their
// signal may still be running.
void RedisSharedState::Cleanup() {
    // Possibly inside a notifier's own signal: they go once control is back in the loop.
    for (std::unique_ptr<QSocketNotifier>* notifier : {&reader_, &writer_}) {
        if (!*notifier) continue;
        (*notifier)->setEnabled(false);
        notifier->release()->deleteLater();
    }
}

// Arguments go with explicit lengths, so keys and script text are sent byte for byte. False means
// not sent, and the handler is never called.
bool RedisSharedState::Send(const std::vector<std::string>& args, Handler handler, bool bounded) {
    if (context_ == nullptr) return false;
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const std::string& arg : args) {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    // Ids only increase, so a late answer cannot reach the handler of a newer question.
    const uint64_t id = ++lastId_;
    // The handler is stored before the command goes out, so the reply finds it; it is removed
    // again if queuing fails.
    open_.emplace(id, std::move(handler));
    if (redisAsyncCommandArgv(context_, ReplyCallback, reinterpret_cast<void*>(id),
                              static_cast<int>(argv.size()), argv.data(),
                              lengths.data()) != REDIS_OK) {
        open_.erase(id);
        return false;
    }
    // When the bound passes first, the handler gets null and the entry goes, so the real reply
    // finds nothing in OnReply.
    if (bounded) {
        QTimer::singleShot(bound_, &timers_, [this, id] {
            auto it = open_.find(id);
            if (it == open_.end()) return;
            Handler late = std::move(it->second);
            open_.erase(it);
            late(nullptr);
            // A store that does not answer in time would hold every session up to the bound:
            // it is left until it answers a PING again.
            Drop("no answer within " + std::to_string(bound_.count()) + " ms");
        });
    }
    return true;
}

// The handler is taken out and erased before it runs, so it can Send again, as DeleteMatching
// does. A question sent with a null handler is just forgotten.
void RedisSharedState::OnReply(uint64_t id, redisReply* reply) {
    auto it = open_.find(id);
    if (it == open_.end()) return;
    Handler handler = std::move(it->second);
    open_.erase(it);
    if (handler) handler(reply);
}

// False means nothing was asked and the caller decides alone. done gets true for a combination
// already stored, false for a new one, and nullopt for a missing or malformed answer.
bool RedisSharedState::MeetGrey(uint32_t key, int stamp, int64_t pendingSeconds,
                                int64_t confirmedSeconds, GreyAnswer done) {
    if (!ready_) return false;
    return Send(
        {"EVAL", kMeetGrey, "2", GreyKey(key), GreyGenerationKey(), std::to_string(stamp),
         std::to_string(pendingSeconds), std::to_string(confirmedSeconds)},
        [this, done = std::move(done)](const redisReply* reply) {
            if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
                reply->element[0]->type != REDIS_REPLY_INTEGER ||
                reply->element[1]->type != REDIS_REPLY_INTEGER) {
                done(std::nullopt);
                return;
            }
            NoteGreyGeneration(reply->element[1]->integer);
            done(reply->element[0]->integer == 1);
        },
        true);
}

// Uses the same script, so an existing entry is kept as confirmed. Each key is sent at most once
// per kConfirmRepeat: told at minute 0, skipped at minute 5, sent again at minute 11.
void RedisSharedState::ConfirmGrey(uint32_t key, int stamp, int64_t pendingSeconds,
                                   int64_t confirmedSeconds) {
    if (!ready_) return;
    const auto now = std::chrono::steady_clock::now();
    auto told = confirmedTold_.find(key);
    if (told != confirmedTold_.end() && now - told->second < kConfirmRepeat) return;
    if (confirmedTold_.size() >= kConfirmTrackedMax) confirmedTold_.clear();
    confirmedTold_[key] = now;
    Send(
        {"EVAL", kMeetGrey, "2", GreyKey(key), GreyGenerationKey(), std::to_string(stamp),
         std::to_string(pendingSeconds), std::to_string(confirmedSeconds)},
        [this](const redisReply* reply) {
            if (reply != nullptr && reply->type == REDIS_REPLY_ARRAY && reply->elements == 2 &&
                reply->element[1]->type == REDIS_REPLY_INTEGER)
                NoteGreyGeneration(reply->element[1]->integer);
        },
        false);
}

// The key count, 1 or 3, matches the #KEYS test in the script. A listed value of -1 (no zone or
// nothing cached) leaves facts.listed empty.
bool RedisSharedState::AskPeer(uint32_t peer, const std::string& zone, PeerAnswer done) {
    if (!ready_) return false;
    std::vector<std::string> args{"EVAL", kAskPeer, zone.empty() ? "1" : "3", BlockKey(peer)};
    if (!zone.empty()) {
        args.push_back(ListedKey(zone, peer));
        args.push_back(CleanKey(zone, peer));
    }
    return Send(
        args,
        [done = std::move(done)](const redisReply* reply) {
            if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
                reply->element[0]->type != REDIS_REPLY_INTEGER ||
                reply->element[1]->type != REDIS_REPLY_INTEGER) {
                done(std::nullopt);
                return;
            }
            SharedPeerFacts facts;
            facts.block = static_cast<int>(reply->element[0]->integer);
            if (reply->element[1]->integer >= 0) facts.listed = reply->element[1]->integer == 1;
            done(facts);
        },
        true);
}

// blockedHere makes the script set level 10 at once. Otherwise level 9 is set when the count
// reaches kBlockFrom. Each strike renews the strikes key's lifetime.
void RedisSharedState::NoteStrike(uint32_t peer, bool blockedHere, int64_t strikeSeconds,
                                  int64_t blockSeconds) {
    if (!ready_) return;
    Send({"EVAL", kStrike, "2", StrikesKey(peer), BlockKey(peer), blockedHere ? "1" : "0",
          std::to_string(strikeSeconds), std::to_string(blockSeconds), std::to_string(kBlockFrom)},
         nullptr, false);
}

// The strikes go too, so the next strike counts from 1.
void RedisSharedState::RemoveBlock(uint32_t peer) {
    if (!ready_) return;
    Send({"DEL", BlockKey(peer), StrikesKey(peer)}, nullptr, false);
}

// Both commands run in order on one connection. Afterwards the pair has only the key for the
// latest answer, kept for keepSeconds.
void RedisSharedState::NoteListed(uint32_t peer, const std::string& zone, bool listed,
                                  int64_t keepSeconds) {
    if (!ready_ || zone.empty() || keepSeconds <= 0) return;
    const std::string set = listed ? ListedKey(zone, peer) : CleanKey(zone, peer);
    const std::string other = listed ? CleanKey(zone, peer) : ListedKey(zone, peer);
    Send({"DEL", other}, nullptr, false);
    Send({"SET", set, "1", "EX", std::to_string(keepSeconds)}, nullptr, false);
}

// Raising the generation lets other servers notice the clear in their next MeetGrey or ConfirmGrey
// answer. This server records the new value itself, so its own clear does not call greyCleared.
void RedisSharedState::ClearGrey() {
    if (!ready_) {
        if (log_)
            log_("Shared state " + name_ + " away: only this server's greylist is cleared", true);
        return;
    }
    confirmedTold_.clear();
    Send(
        {"INCR", GreyGenerationKey()},
        [this](const redisReply* reply) {
            if (reply != nullptr && reply->type == REDIS_REPLY_INTEGER)
                greyGeneration_ = reply->integer;
        },
        false);
    DeleteMatching(std::string(kPrefix) + "grey:*", "0");
}

// Only the first answer records without comparing. With 4 recorded, an answer of 5 calls
// greyCleared; an answer of 0 after a restart only empties confirmedTold_.
void RedisSharedState::NoteGreyGeneration(long long generation) {
    // A lower one: Redis lost its data and counts afresh.
    const bool cleared = greyGeneration_ && generation > *greyGeneration_;
    // Either way the store no longer holds what it was told.
    if (greyGeneration_ && generation != *greyGeneration_) confirmedTold_.clear();
    greyGeneration_ = generation;
    if (cleared && greyCleared) greyCleared();
}

// Only listed entries are deleted; cached clean answers stay.
void RedisSharedState::ClearListed() {
    if (!ready_) {
        if (log_)
            log_("Shared state " + name_ + " away: only this server's RBL cache is cleared", true);
        return;
    }
    DeleteMatching(std::string(kPrefix) + "rbl:listed:*", "0");
}

// One SCAN step per call. Each step UNLINKs its keys and sends the next step from its reply, until
// the cursor comes back "0". A step may return no keys while the cursor goes on. A missing or
// malformed reply ends the sweep where it is.
void RedisSharedState::DeleteMatching(const std::string& pattern, const std::string& cursor) {
    Send(
        {"SCAN", cursor, "MATCH", pattern, "COUNT", std::to_string(kScanBatch)},
        [this, pattern](const redisReply* reply) {
            if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements != 2)
                return;
            const redisReply* next = reply->element[0];
            const redisReply* keys = reply->element[1];
            if (keys->type == REDIS_REPLY_ARRAY && keys->elements > 0) {
                std::vector<std::string> args{"UNLINK"};
                for (size_t i = 0; i < keys->elements; ++i)
                    args.emplace_back(keys->element[i]->str, keys->element[i]->len);
                Send(args, nullptr, false);
            }
            const std::string following(next->str, next->len);
            if (following != "0") DeleteMatching(pattern, following);
        },
        false);
}

}  // namespace velmora
