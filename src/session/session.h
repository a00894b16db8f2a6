// One slot of the session table: the connection's fields, and the mail transaction as one object
// that MAIL FROM creates and a reset drops whole, spool file included.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/log_sink.h"
#include "base/spool_file.h"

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
    AuthWaitPlain = 8,  // AUTH PLAIN without an initial response: its credentials line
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

// The flag bits that belong to the connection; the others end with the transaction.
constexpr uint32_t kConnectionFlags = FlagTrusted | FlagRblWarn | FlagBadHelo | FlagEsmtp |
                                      FlagEarlyTalker | FlagSpecialIp | FlagLiteralHelo |
                                      FlagIpBlocked;

// Kinds of recipient, as bits of Transaction::RecipientKinds.
enum RecipientKind : uint8_t {
    RecipientUnknown = 0,
    RecipientInbound = 1,  // a user, list or alias of this gateway
    RecipientRelay = 2,    // another domain: trusted clients only
};

// What a session waits for while its further input stays buffered and other sessions go on:
// a result that arrives later as a call on the event thread, which then resumes the session.
enum class WaitKind : uint8_t {
    None = 0,
    SpoolCommit = 1,   // the durable commit of an accepted message
    DnsblVerdict = 2,  // the block list's answer for the client
    TlsHandshake = 3,  // the TLS handshake after STARTTLS
    SpoolOpen = 4,     // the message's temporary file, made before the 354
    SharedState = 5,   // the shared store's answer (bounded in time by the store)
};

// A slow client must not keep its slot for ever, yet a real one on a poor link is never cut: a
// command line ends within this long of its first byte...
constexpr int64_t kLineDeadlineSeconds = 300;
// ...and DATA carries at least this much in every such window (1 KB per 30 s on average).
constexpr int64_t kDataWindowSeconds = 300;
constexpr int64_t kDataWindowBytes = 10240;

// The mail transaction: sender, recipients, sizes, the header being unfolded and the spool file.
struct Transaction {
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
    SpoolFile spool;
    // A write of the message failed: the rest of it is read and dropped, and the end of data
    // answers with this failure.
    std::string StoreFailure;
    int StoreError = 0;
};

struct Session {
    int slot = 0;  // its place in the table and its socket's index; set once by the table
    uint32_t PeerIp = 0;
    SessionState State = SessionState::Idle;
    uint32_t SessionFlags = 0;
    uint8_t ErrorCount = 0;
    std::string InputBuffer;
    std::string HeloName;
    std::string AuthUser;
    std::string LastGreyRcpt;
    Transaction tx;
    WaitKind Waiting = WaitKind::None;
    uint64_t AskId = 0;            // the question to the shared store this session waits for
    bool FleetPending = false;     // the fleet's word on the client, asked at connection, is out
    int64_t LineSince = -1;        // when the unfinished line in the buffer began; -1 none
    int64_t DataWindowStart = -1;  // the current window of the DATA rate; -1 outside DATA
    int64_t DataWindowBytes = 0;
    // For stress, on the clock's millisecond tick: when the client connected, its last step
    // forward (the greeting, a command that took the transaction further, an accepted message),
    // when DATA began and what it carried since, and its commands outside a transaction since
    // it connected or last had a message accepted.
    uint64_t ConnectedMs = 0;
    uint64_t ProgressMs = 0;
    uint64_t DataSinceMs = 0;
    int64_t DataReceived = 0;
    uint16_t LooseCommands = 0;
    uint8_t MaskedLines = 0;  // lines after a refused AUTH that may carry credentials
    std::string SpoolName;    // the file the last accepted message became, for the event log
    // The connection's TLS as the socket layer reports it: the protocol ("TLSv1.3") and the suite;
    // both empty in clear.
    std::string TlsVersion;
    std::string TlsCipher;

    bool Secure() const { return !TlsVersion.empty(); }
    bool Has(uint32_t flag) const { return (SessionFlags & flag) != 0; }
    // Drops the transaction whole and the flag bits that came with it.
    void DropTransaction() {
        tx = Transaction{};
        SessionFlags &= kConnectionFlags;
    }
};

// The name of a state in the trace.
std::string_view StateName(SessionState state);

// Every change of a session's state passes here. With trace set (the StateTrace key) the change
// goes to the log's trace as "State Old -> New", so a session can be followed step by step.
void EnterState(Session& s, SessionState next, bool trace, LogSink& log);

}  // namespace velmora
