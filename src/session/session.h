// One slot of the session table: the connection fields and the mail transaction of a client.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

enum class SessionState : uint8_t {
    Idle = 0,
    Greeted = 1,
    Ready = 2,
    InTransaction = 3,
    ReceivingData = 4,
    AuthWaitUser = 5,
    AuthWaitPassword = 6,
    TarpitWait = 7,
};

enum SessionFlag : uint32_t {
    FlagTrusted = 0x0001,
    FlagRblWarn = 0x0002,
    FlagBadHelo = 0x0004,
    FlagEsmtp = 0x0008,
    FlagEarlyTalker = 0x0010,
    FlagNoFilter = 0x0020,
    FlagHeadersDone = 0x0040,
    FlagContentBlocked = 0x0080,
    FlagHtmlBlocked = 0x0100,
    FlagPartialBlocked = 0x0200,
    FlagDiscard = 0x0400,
    FlagSenderBlocked = 0x0800,
    FlagSpecialIp = 0x1000,
    FlagLiteralHelo = 0x2000,
    FlagBatv = 0x4000,
    FlagIpBlocked = 0x8000,
};

// Bits that survive the transaction reset.
constexpr uint32_t kKeptFlagsMask = 0xB01F;

class SpoolWriter;

struct Session {
    uint32_t PeerIp = 0;
    SessionState State = SessionState::Idle;
    uint32_t SessionFlags = 0;
    uint8_t ErrorCount = 0;
    std::string InputBuffer;
    std::string HeloName;
    std::string AuthUser;
    std::string LastGreyRcpt;
    // Transaction.
    std::string Sender;
    std::string ReturnPath;
    std::string Recipients;
    std::string CurrentRecipient;
    uint8_t RecipientCount = 0;
    uint8_t RecipientKinds = 0;
    int32_t SizeLimit = 0;
    int64_t DataBytes = 0;  // wider than the declared size can be, so counting never wraps
    std::string HeaderLine;
    std::string FilterNote;
    std::string SpoolName;  // the file the last accepted message became, for the event log

    bool Has(uint32_t flag) const { return (SessionFlags & flag) != 0; }
};

}  // namespace velmora
