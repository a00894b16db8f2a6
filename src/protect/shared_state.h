// Learned state several servers share: greylist entries, DoS strikes and blocks, block-list
// answers. The local tables stay the authority of last resort: a store that cannot answer within
// its bound answers nothing, and the caller judges from its own table as a lone server would.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velmora {

// Where the store is: SharedState=redis://HOST:PORT/DB or unix:PATH[?db=N].
struct SharedStateTarget {
    std::string host;  // empty with a socket path
    int port = 6379;
    std::string socketPath;
    int database = 0;
};

// The target of a SharedState text; none for an empty or malformed one (*error says why).
std::optional<SharedStateTarget> ParseSharedStateKey(const std::string& text, std::string* error);

// Block levels the store keeps for an address, as the DoS table counts them.
enum SharedBlock : int {
    SharedNotBlocked = 0,
    SharedBlockedNoticeDue = 9,  // the first server to see it spools the notice
    SharedBlocked = 10,
};

// What the fleet knows of a client when its MAIL FROM comes.
struct SharedPeerFacts {
    int block = SharedNotBlocked;
    std::optional<bool> listed;  // the block list's cached answer for the zone asked, if any
};

class SharedState {
  public:
    virtual ~SharedState() = default;

    // Each question is answered exactly once on the event thread, never within the call, and
    // within the store's time bound: nullopt when the store did not answer in time. A question
    // that returns false was not asked (the store is known to be away); its answer never comes.
    using GreyAnswer = std::function<void(std::optional<bool> known)>;
    using PeerAnswer = std::function<void(std::optional<SharedPeerFacts>)>;

    // A greylist combination met: known when it was there (it is confirmed now and kept for
    // confirmedSeconds), else stored pending for pendingSeconds. Atomic across servers.
    virtual bool MeetGrey(uint32_t key, int stamp, int64_t pendingSeconds, int64_t confirmedSeconds,
                          GreyAnswer done) = 0;
    // A combination this server met before and passes on its own: the fleet's entry is confirmed
    // too. Told without waiting; a store may leave out a repeat of one it was told of lately.
    virtual void ConfirmGrey(uint32_t key, int stamp, int64_t pendingSeconds,
                             int64_t confirmedSeconds) = 0;
    // The block and the zone's cached answer for peer; a notice that is due passes to the asker.
    virtual bool AskPeer(uint32_t peer, const std::string& zone, PeerAnswer done) = 0;

    // Changes told without waiting for an answer; a store that is away misses them.
    // A strike against peer; blockedHere: this server's own table blocked it (its notice is
    // this server's), else the fleet's strike count blocks it from kDosBlockedFrom on. Strikes
    // are forgotten strikeSeconds after the last, a block blockSeconds after it.
    virtual void NoteStrike(uint32_t peer, bool blockedHere, int64_t strikeSeconds,
                            int64_t blockSeconds) = 0;
    virtual void RemoveBlock(uint32_t peer) = 0;
    virtual void NoteListed(uint32_t peer, const std::string& zone, bool listed,
                            int64_t keepSeconds) = 0;
    // The dialog's Clear: every greylist entry; the cached listings (not the clean answers).
    virtual void ClearGrey() = 0;
    virtual void ClearListed() = 0;

    // Whether the store answered its last question (the health the operator watches).
    virtual bool Healthy() const = 0;
};

}  // namespace velmora
