// The session loop: a session's bytes into command lines (line_reader), each line through the
// command table, every reply through the one reply step (reply_step.cpp); it alone waits for the
// file steps and the block list. RCPT TO lives in rcpt_to.cpp, STARTTLS in start_tls.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "address/address_env.h"
#include "base/clock.h"
#include "base/host_services.h"
#include "base/settings.h"
#include "protect/greylist.h"
#include "protect/shared_state.h"
#include "session/address_text.h"
#include "session/auth_login.h"
#include "session/line_reader.h"
#include "session/message_reception.h"
#include "session/protection.h"
#include "session/session.h"
#include "session/session_log.h"
#include "session/session_table.h"
#include "session/socket_port.h"
#include "state/smtp_keys.h"
#include "state/stat_counters.h"

namespace velmora {

struct RecipientRoute;

constexpr size_t kReadChunk = 8192;
// Replies a session may have queued before it takes no more lines and the client is no longer
// read; reading goes on once the client has taken all but the low mark.
constexpr size_t kOutputCap = 256 * 1024;
constexpr size_t kOutputLowMark = 64 * 1024;
// After a refused AUTH a client may still send its credentials: as many lines as a LOGIN
// exchange has are logged masked, unless they begin with a command word.
constexpr uint8_t kLinesMaskedAfterAuth = 2;
constexpr std::string_view kMask = "****";

// An AUTH command line as the logs show it: the mechanism, never what follows.
std::string MaskAuthLine(std::string_view line);

// The text after the last LF of a reply, or the whole reply.
std::string LastLine(std::string_view reply);
class CommandInterpreter {
  public:
    // What a run's rules and settings give the loop beside its parts.
    struct Context {
        const Clock& clock;
        HostServices& host;
        const Settings& settings;
        const SmtpSettings& smtp;
        StatCounters& stats;
        Greylist& greylist;
        SharedState* const& shared;  // none without SharedState
    };

    CommandInterpreter(SessionTable& table, MessageReception& reception, AuthLogin& login,
                       Protection& protection, SocketPort& sockets, SessionLog& log,
                       const Context& context)
        : table_(table),
          reception_(reception),
          login_(login),
          protection_(protection),
          sockets_(sockets),
          log_(log),
          clock_(context.clock),
          host_(context.host),
          settings_(context.settings),
          smtp_(context.smtp),
          stats_(context.stats),
          greylist_(context.greylist),
          shared_(context.shared) {}

    // Told of every MAIL command (the watchdog counts the time since the last one).
    std::function<void()> mailCommandSeen;

    // One read event of a slot: at most kReadChunk bytes, buffered, then the lines are taken.
    void OnRead(int slot, std::string_view data);
    // Takes the buffered lines of a slot until none is complete or the session may not go on.
    // The one place input is handed to the commands: a session that waits for a result (the
    // commit off the event thread, an asynchronous DNS answer) stops taking lines here and its
    // result calls Resume again, with its further input still in the buffer.
    void Resume(Session& s);
    // A held slot's client has taken enough of its replies: its buffered lines go on.
    void OnDrained(int slot);
    // Error counting, DoS strikes, logging, footer, send.
    void SendReply(Session& s, std::string reply);
    // The block list's verdict for a session waiting at MAIL FROM: the rest of the checks, the
    // reply, then its buffered input. A session closed meanwhile gets nothing.
    void DnsblVerdictArrived(int slot, bool listed);
    // The shared store's word on the greylist combination a session waits for at RCPT TO: the
    // verdict (the local table's when the store had none), the reply, then its buffered input.
    void SharedGreyArrived(int slot, uint64_t ask, uint32_t key, bool knownHere,
                           const RecipientRoute& route, std::optional<bool> known);
    // A session that cannot go on (a failed write or commit): logged, the reply (if any) sent,
    // closed, a beep.
    void FailSession(Session& s, const std::string& what, const std::string& reply = {});
    // A new connection: the fleet is asked about its client at once, so that its MAIL FROM
    // rarely has to wait for the answer.
    void AskFleet(Session& s);
    // The socket layer's word on a slot's TLS handshake (start_tls.cpp).
    void TlsReady(int slot, const std::string& version, const std::string& cipher);
    void TlsFailed(int slot, const std::string& reason);

    // A command's handler; an empty answer sends no reply (held back by the tarpit).
    using Handler = std::string (CommandInterpreter::*)(Session& s, const std::string& word,
                                                        const std::string& arg);

    // A row of the command table: the word, the states it runs in (a bit per SessionState;
    // elsewhere it answers 503) and its handler.
    struct CommandRow {
        std::string_view word;
        uint16_t states;
        Handler handler;
    };

  private:
    static const CommandRow* FindCommand(std::string_view word);
    // Handles one command line; false when no reply is due.
    bool Dispatch(Session& s, const std::string& line, std::string* reply);
    // One line of the buffer (a message line or a command line); false when no reply is due.
    bool TakeLine(Session& s, size_t* pos, size_t end, std::string* reply);
    void Enter(Session& s, SessionState next);
    // Whether a read at now of bytes comes too late: a command line past its deadline, or DATA
    // below its rate (both stricter under stress). Keeps the DATA window's count.
    bool TooSlow(Session& s, int64_t now, size_t bytes);
    // Where the unfinished line left in the buffer began, after a read that made it expected
    // bytes long unless lines were taken.
    static void NoteLineStart(Session& s, int64_t now, size_t expected);
    bool OutputFull(const Session& s) const;
    // AUTH may run: TLS is off, the session is secured, or AuthWithoutTls allows it in clear.
    bool MayAuthenticate(const Session& s) const;
    // After the 220 of STARTTLS went out: the rest of the input is dropped, the socket switches.
    void BeginTls(Session& s);

    std::string Quit(Session& s, const std::string& word, const std::string& arg);
    std::string Helo(Session& s, const std::string& word, const std::string& arg);
    std::string Auth(Session& s, const std::string& word, const std::string& arg);
    std::string MailFrom(Session& s, const std::string& word, const std::string& arg);
    std::string RcptTo(Session& s, const std::string& word, const std::string& arg);
    std::string Data(Session& s, const std::string& word, const std::string& arg);
    std::string Rset(Session& s, const std::string& word, const std::string& arg);
    std::string Noop(Session& s, const std::string& word, const std::string& arg);
    std::string Disabled(Session& s, const std::string& word, const std::string& arg);
    std::string Help(Session& s, const std::string& word, const std::string& arg);
    std::string Stats(Session& s, const std::string& word, const std::string& arg);
    std::string Http(Session& s, const std::string& word, const std::string& arg);
    std::string StartTls(Session& s, const std::string& word, const std::string& arg);
    // The SIZE parameter of MAIL FROM: *reply gets the 552 of a message above the limit.
    void ReadMailParameters(Session& s, std::string& address, std::string* reply);
    // The greylist's verdict on a recipient that passed every other check: the deferral, or the
    // recipient taken with its reply.
    std::string GreyReply(Session& s, GreyVerdict grey, const RecipientRoute& route);
    // Asks the shared store about the recipient's combination; false when it cannot be asked,
    // with *grey the local table's verdict.
    bool AskSharedGrey(Session& s, const RecipientRoute& route, GreyVerdict* grey);
    // A reply that came after a wait, then the session's buffered input (or its end).
    void AnswerAfterWait(Session& s, const std::string& reply);
    // The fleet's word on the client, asked at connection: taken into the local tables, then a
    // MAIL FROM that waited for it goes on.
    void FleetArrived(int slot, uint64_t ask, std::optional<SharedPeerFacts> facts);
    // The MAIL FROM checks and their reply; empty while the block list is asked.
    std::string MailFromChecks(Session& s, bool skipSenderHelo, std::string reply);
    // The reply of MAIL FROM once every check has spoken.
    std::string EndMailFrom(Session& s, std::string reply);

    AddressEnv Addresses() const { return AddressEnv{settings_, log_, smtp_.MaxMailSize}; }
    // The temporary file of DATA made, or its failure: the 354 and the message's lines.
    void FileOpened(Session& s, const FileStepEnd& end);
    // The message committed, or its failure: the 250 and the session's further lines.
    void MessageCommitted(Session& s, const FileStepEnd& end);

    SessionTable& table_;
    MessageReception& reception_;
    AuthLogin& login_;
    Protection& protection_;
    SocketPort& sockets_;
    SessionLog& log_;
    const Clock& clock_;
    HostServices& host_;
    const Settings& settings_;
    const SmtpSettings& smtp_;
    StatCounters& stats_;
    Greylist& greylist_;
    SharedState* const& shared_;
    uint64_t lastAskId_ = 0;  // the last question to the shared store
    // The rest of a MAIL FROM that waits for the fleet's word on its client, by slot.
    std::map<int, std::function<void()>> afterFleet_;
    // The first word of the line being handled when it was masked: its echo in the reply is
    // masked in the logs too.
    std::string maskedWord_;
};

}  // namespace velmora
