// The session engine's loop and its command table. Lines are taken in one place (Resume), so
// input that arrives while a session may not go on stays buffered in arrival order.
#include "session/command_interpreter.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "address/address_syntax.h"
#include "base/text_util.h"
#include "session/address_text.h"
#include "session/protection.h"

namespace velmora {

namespace {

// One bit per state, taken from the state's enum value: a state of value 3 gives 1 << 3 = 8. The
// result fits the 16-bit mask only while every SessionState value is below 16.
constexpr uint16_t StateBit(SessionState state) {
    return static_cast<uint16_t>(1u << static_cast<unsigned>(state));
}
// All 16 bits are set, so a row with this mask passes the state test in Dispatch whatever the
// session's state.
constexpr uint16_t kAnyState = 0xFFFF;

// Matches "AUTH" in any case, either alone or followed by a space. "AUTHX" is not matched, and the
// size test comes before line[4] is read.
bool IsAuthLine(std::string_view line) {
    return StartsWithNoCase(line, "AUTH") && (line.size() == 4 || line[4] == ' ');
}

}  // namespace

// A linear scan with an exact, case-sensitive comparison, so callers upper-case the word first.
// The first matching row wins. The pointer it returns points into a static table and stays valid;
// an unknown word gives nullptr.
const CommandInterpreter::CommandRow* CommandInterpreter::FindCommand(std::string_view word) {
    using CI = CommandInterpreter;
    // clang-format off
    static const CommandRow kCommands[] = {
    {"QUIT",    kAnyState,                               &CI::Quit},
    {"HELO",    kAnyState,                               &CI::Helo},
    {"EHLO",    kAnyState,                               &CI::Helo},
    {"AUTH",    kAnyState,                               &CI::Auth},
    {"MAIL",    StateBit(SessionState::Ready),           &CI::MailFrom},
    {"RCPT",    StateBit(SessionState::InTransaction),   &CI::RcptTo},
    {"DATA",    StateBit(SessionState::InTransaction),   &CI::Data},
    {"RSET",    kAnyState,                               &CI::Rset},
    {"NOOP",    kAnyState,                               &CI::Noop},
    {"VRFY",    kAnyState,                               &CI::Disabled},
    {"EXPN",    kAnyState,                               &CI::Disabled},
    {"HELP",    kAnyState,                               &CI::Help},
    {"X-STATS", kAnyState,                               &CI::Stats},
    {"GET",     kAnyState,                               &CI::Http},
    {"HEAD",    kAnyState,                               &CI::Http},
    {"POST",    kAnyState,                               &CI::Http},
    {"STARTTLS", kAnyState,                              &CI::StartTls},
    };
    // clang-format on
    for (const CommandRow& row : kCommands)
        if (row.word == word) return &row;
    return nullptr;
}

// Every state change goes through here, so the state trace setting and the log apply to all of
// them.
void CommandInterpreter::Enter(Session& s, SessionState next) {
    EnterState(s, next, smtp_.StateTrace, log_);
}

void CommandInterpreter::OnRead(int slot, std::string_view data) {
    // Slot 0 and slots at or above kSlotCount are ignored, and so are empty reads.
    if (data.empty() || slot < 1 || slot >= kSlotCount) return;
    Session& s = *table_.At(slot);
    const int64_t now = clock_.Now();
    // The check runs before the new bytes are buffered, so a late read is judged by how long its
    // unfinished line has waited.
    if (TooSlow(s, now, data.size())) {
        table_.TimeOut(s);
        return;
    }
    // This is the buffer's size after the append, counting lines that Resume is about to take;
    // NoteLineStart compares against it.
    const size_t expected = s.InputBuffer.size() + data.size();
    // On overflow the session goes Idle and its buffer is dropped. Resume then finds it Idle,
    // closes it and logs the disconnect.
    if (AppendInput(s.InputBuffer, data) == LineRead::Overflow) {
        Enter(s, SessionState::Idle);
        s.InputBuffer.clear();
    } else if (s.Waiting == WaitKind::None) {
        sockets_.SetIdleTimer(s.slot, table_.IdleMs());
    }
    Resume(s);
    // A session that Resume closed has no line deadline left to keep.
    if (s.State != SessionState::Idle) NoteLineStart(s, now, expected);
}

void CommandInterpreter::OnDrained(int slot) {
    Session* s = table_.At(slot);
    // Only a live, non-Idle session whose socket is still in use goes on; slot 0 and empty slots
    // are skipped.
    if (slot < 1 || s == nullptr || s->State == SessionState::Idle || !sockets_.InUse(slot)) return;
    Resume(*s);
}

// Outside DATA, a line is too slow once now - LineSince reaches the deadline, where a LineSince of
// -1 means no unfinished line. Inside DATA, bytes are counted in windows. For example, if a window
// opens at 100 and the next read comes at 100 + kDataWindowSeconds with fewer than
// kDataWindowBytes counted, the read is too slow. If enough bytes arrived, a new window starts at
// that read.
bool CommandInterpreter::TooSlow(Session& s, int64_t now, size_t bytes) {
    const bool stressed = table_.UnderStress();
    const StressLimits& limits = smtp_.Stress;
    if (s.State != SessionState::ReceivingData) {
        // Clearing the window start here means every DATA phase opens a fresh window at its first
        // read.
        s.DataWindowStart = -1;
        const int64_t deadline =
            stressed ? std::min<int64_t>(limits.deadlineSeconds, kLineDeadlineSeconds)
                     : kLineDeadlineSeconds;
        return s.LineSince >= 0 && now - s.LineSince >= deadline;
    }
    s.DataReceived += static_cast<int64_t>(bytes);
    // The stress rate check works in milliseconds, so the configured deadline is scaled by 1000.
    if (stressed && StressMode::BelowDataRate(s, limits, clock_.TickMs(),
                                              static_cast<uint64_t>(limits.deadlineSeconds) * 1000))
        return true;
    if (s.DataWindowStart < 0) {
        s.DataWindowStart = now;
        s.DataWindowBytes = 0;
    }
    s.DataWindowBytes += static_cast<int64_t>(bytes);
    if (now - s.DataWindowStart < kDataWindowSeconds) return false;
    if (s.DataWindowBytes < kDataWindowBytes) return true;
    s.DataWindowStart = now;
    s.DataWindowBytes = 0;
    return false;
}

// Traced cases: with expected at 120, if 100 bytes of lines were taken and 20 remain, the leftover
// began in this read, so LineSince becomes now. If all 120 remain and LineSince is already set,
// the unfinished line began earlier and its start is kept.
void CommandInterpreter::NoteLineStart(Session& s, int64_t now, size_t expected) {
    size_t end = 0;
    // Complete lines still buffered wait for the engine, not for the client.
    if (s.InputBuffer.empty() || NextLine(s.InputBuffer, 0, &end) == LineRead::Line) {
        s.LineSince = -1;
    } else if (s.LineSince < 0 || s.InputBuffer.size() < expected) {
        // Lines were taken, so what is left began with this read at the earliest.
        s.LineSince = now;
    }
}

bool CommandInterpreter::OutputFull(const Session& s) const {
    // Counts only replies that are queued on the socket and not yet sent.
    return sockets_.Unsent(s.slot) > kOutputCap;
}

void CommandInterpreter::Resume(Session& s) {
    try {
        // Message lines are taken through an offset and erased together, so a packet of many
        // lines costs one move of the buffer. Anything else sees the buffer holding only what is
        // still unread: the early-talker checks behind HELO and MAIL judge exactly that.
        size_t pos = 0;
        size_t end = 0;
        // Lines stop being taken once the session waits for a result, has too much unsent output,
        // or has no complete line left.
        while (s.Waiting == WaitKind::None && !OutputFull(s) &&
               NextLine(s.InputBuffer, pos, &end) == LineRead::Line) {
            std::string reply;
            if (TakeLine(s, &pos, end, &reply)) SendReply(s, std::move(reply));
            // The Idle test comes before BeginTls, so a session that ended never switches to TLS.
            if (s.State == SessionState::Idle) break;
            // STARTTLS has set the wait and its 220 went out in this same pass. Leaving the wait
            // set stops the loop.
            if (s.Waiting == WaitKind::TlsHandshake) BeginTls(s);
        }
        if (s.State == SessionState::Idle) {
            table_.CloseSession(s);
            log_.LogLine(s.slot, "Disconnected");
        } else {
            // Only unanswered message lines leave pos above 0. TakeLine erases every other line
            // itself and resets pos.
            if (pos > 0) s.InputBuffer.erase(0, pos);
            // A client that does not read its replies is no longer read either.
            if (OutputFull(s)) sockets_.HoldReading(s.slot, kOutputLowMark);
        }
    } catch (const SpoolError& e) {
        // A spool error carries its own code into the reply; any other exception uses code 0.
        FailSession(s, e.what(), StorageFailureReply(e.error));
    } catch (const std::exception& e) {
        FailSession(s, e.what(), StorageFailureReply(0));
    }
}

// The reply goes out before the close, and only when there is one and the socket is still in use.
// The line log and the outcome log both get the reason.
void CommandInterpreter::FailSession(Session& s, const std::string& what,
                                     const std::string& reply) {
    // Told before the end, so that the client keeps the message for a later try.
    if (!reply.empty() && sockets_.InUse(s.slot)) {
        log_.LogLine(s.slot, "> " + reply);
        sockets_.Send(s.slot, reply + "\r\n");
    }
    log_.LogLine(s.slot, what);
    log_.LogOutcome(s.slot, what);
    table_.CloseSession(s);
    host_.Beep();
}

bool CommandInterpreter::TakeLine(Session& s, size_t* pos, size_t end, std::string* reply) {
    // Cleared for each line, so only the line that was just masked has its echoed word masked in
    // the reply's log.
    maskedWord_.clear();
    if (s.State == SessionState::ReceivingData) {
        // A message line is kept with its CRLF, since end points past the CRLF.
        const std::string_view line(s.InputBuffer.data() + *pos, end - *pos);
        *pos = end;
        const DataStep step = reception_.DataLine(s, line, reply);
        if (step == DataStep::Commit) {
            table_.BeginWait(s, WaitKind::SpoolCommit);
            reception_.Commit(s,
                              [this](Session& c, const FileStepEnd& e) { MessageCommitted(c, e); });
        }
        // Lines that need no reply stay in the buffer behind the offset. A reply erases everything
        // up to it, so the lines that follow are command lines at offset 0.
        if (step != DataStep::Reply) return false;
        s.InputBuffer.erase(0, *pos);
        *pos = 0;
        return true;
    }
    // end - 2 drops the CRLF; control characters become blanks before trimming.
    const std::string line =
        Trim(BlankControls(std::string_view(s.InputBuffer).substr(*pos, end - 2 - *pos)));
    s.InputBuffer.erase(0, end);
    *pos = 0;
    s.tx.CurrentRecipient.clear();
    // Credential lines go straight to the login exchange and skip both the log and the command
    // table.
    if (s.State == SessionState::AuthWaitUser || s.State == SessionState::AuthWaitPassword ||
        s.State == SessionState::AuthWaitPlain) {
        *reply = login_.CredentialLine(s, line);
        return true;
    }
    std::string logged;
    const std::string first = line.substr(0, line.find(' '));
    // The comma first uses up one masked line, then checks the word. For example, after a refused
    // AUTH the counter is 2. A following "abc" is not a command, so it is logged as "****" and the
    // counter drops to 1. A following "MAIL FROM:<x>" drops it to 0 and is logged as sent.
    if (s.MaskedLines > 0 && (s.MaskedLines -= 1, FindCommand(ToUpperAnsi(first)) == nullptr)) {
        // Not a command: what a client that went on with its credentials would send.
        maskedWord_ = first;
        logged = kMask;
    } else {
        logged = MaskAuthLine(line);
    }
    log_.LogLine(s.slot, "< " + logged);
    const uint64_t now = clock_.TickMs();
    // The command budget only ends the session while the table is under stress.
    if (StressMode::CountCommand(s, smtp_.Stress, now) && table_.UnderStress()) {
        // Its budget spent while others wait for a slot: it may come back later.
        *reply = "421 Too busy, try again later";
        Enter(s, SessionState::Idle);
        return true;
    }
    // Progress time moves only when the state rises in rank or a recipient was added, and never
    // for a session that has just ended.
    const int rank = StressMode::Rank(s.State);
    const uint8_t recipients = s.tx.RecipientCount;
    const bool due = Dispatch(s, line, reply);
    if (s.State != SessionState::Idle &&
        (StressMode::Rank(s.State) > rank || s.tx.RecipientCount > recipients))
        s.ProgressMs = now;
    // An AUTH line that got no 334 (refused, or over in one line) starts the masking of the next
    // lines. A line that was itself masked does not.
    if (maskedWord_.empty() && IsAuthLine(line) && reply->compare(0, 3, "334") != 0)
        s.MaskedLines = kLinesMaskedAfterAuth;
    return due;
}

// Keeps "AUTH" and the mechanism and replaces the rest with the mask: "AUTH PLAIN xyz" becomes
// "AUTH PLAIN ****". A line with no text after the mechanism, such as "AUTH LOGIN", is returned
// unchanged.
std::string MaskAuthLine(std::string_view line) {
    if (!IsAuthLine(line)) return std::string(line);
    const size_t start = line.find_first_not_of(' ', 4);
    if (start == std::string_view::npos) return std::string(line);
    const size_t blank = line.find(' ', start);
    if (blank == std::string_view::npos ||
        line.find_first_not_of(' ', blank) == std::string_view::npos)
        return std::string(line);
    return std::string(line.substr(0, blank)) + " " + std::string(kMask);
}

bool CommandInterpreter::Dispatch(Session& s, const std::string& line, std::string* reply) {
    // An empty line gets no reply at all, not even a 500.
    if (line.empty()) return false;
    const size_t blank = line.find(' ');
    const std::string word = ToUpperAnsi(line.substr(0, blank));
    std::string arg;
    if (blank != std::string::npos) {
        size_t start = line.find_first_not_of(' ', blank);
        if (start != std::string::npos) arg = line.substr(start);
    }
    const CommandRow* row = FindCommand(word);
    // Unknown words get 500; known words in a state their row does not allow get 503.
    if (row == nullptr) {
        *reply = "500 Syntax error: " + word;
    } else if (!(row->states & StateBit(s.State))) {
        *reply = "503 Bad sequence";
    } else {
        *reply = (this->*row->handler)(s, word, arg);
    }
    // Handlers that return empty (a tarpit hold or a wait for a result) send nothing now.
    return !reply->empty();
}

std::string CommandInterpreter::Quit(Session& s, const std::string&, const std::string& arg) {
    if (!arg.empty()) return "501 No parameter allowed";
    Enter(s, SessionState::Idle);
    return "221 " + settings_.ServerName + " Goodbye";
}

std::string CommandInterpreter::Helo(Session& s, const std::string& word,
                                     const std::string& given) {
    // HeloName keeps the name as given, while the checks and the reply use it with trailing dots
    // removed. "host.example." becomes "host.example", and "..." becomes empty, which gets 501.
    s.HeloName = given;
    std::string arg = given;
    while (!arg.empty() && arg.back() == '.') arg.pop_back();
    if (arg.empty()) return "501 Invalid " + word;
    uint32_t flags = protection_.HeloChecks(s, arg);
    std::string reply;
    const auto& settings = settings_;
    if (word == "HELO") {
        reply = "250 " + settings.ServerName + " Hello " + arg;
    } else {
        // The extension list drops PIPELINING under the tarpit. Without TLS it offers only AUTH
        // LOGIN; with TLS it offers STARTTLS until the session is secured and both mechanisms once
        // AUTH may run. SIZE is always the last line.
        const uint32_t opts = smtp_.OptionFlags;
        reply = "250-" + settings.ServerName;
        if (!(opts & OptTarpit)) reply += "\r\n250-PIPELINING";
        if (!sockets_.TlsAvailable()) {
            if (opts & OptAuth) reply += "\r\n250-AUTH LOGIN";
        } else {
            if (!s.Secure()) reply += "\r\n250-STARTTLS";
            if ((opts & OptAuth) && MayAuthenticate(s)) reply += "\r\n250-AUTH PLAIN LOGIN";
        }
        reply += "\r\n250-8BITMIME\r\n250 SIZE " + std::to_string(smtp_.MaxMailSize);
        flags |= FlagEsmtp;
    }
    // The flags are replaced, not merged, so a repeated HELO or EHLO sets them anew.
    s.SessionFlags = flags;
    Enter(s, SessionState::Ready);
    // A busy refusal keeps the session Greeted and rewrites the reply.
    if (protection_.BusyRefusal(s, &reply)) Enter(s, SessionState::Greeted);
    return reply;
}

std::string CommandInterpreter::Auth(Session& s, const std::string&, const std::string& arg) {
    // With AUTH off, or before EHLO, the command is answered as an unknown word.
    if (!(smtp_.OptionFlags & OptAuth) || !s.Has(FlagEsmtp)) return "500 Syntax error: AUTH";
    if (!MayAuthenticate(s))
        return "538 5.7.11 Encryption required for requested authentication mechanism";
    return login_.Auth(s, arg);
}

std::string CommandInterpreter::Data(Session& s, const std::string&, const std::string& arg) {
    // A non-empty reply from reception is a refusal. Otherwise the 354 waits until the temporary
    // file exists and comes from FileOpened.
    std::string reply = reception_.Data(s, arg);
    if (!reply.empty()) return reply;
    table_.BeginWait(s, WaitKind::SpoolOpen);
    reception_.Open(s, [this](Session& o, const FileStepEnd& e) { FileOpened(o, e); });
    return {};
}

void CommandInterpreter::FileOpened(Session& s, const FileStepEnd& end) {
    // When the session is gone or the step failed, the wait flag is cleared directly instead of
    // through EndWait.
    if (end.sessionGone || !end.failure.empty()) {
        s.Waiting = WaitKind::None;
        if (!end.failure.empty()) FailSession(s, end.failure, end.reply);
        return;
    }
    SendReply(s, end.reply);
    table_.EndWait(s);
    // Message lines that arrived with DATA are already buffered and are taken now.
    Resume(s);
}

void CommandInterpreter::MessageCommitted(Session& s, const FileStepEnd& end) {
    // Inbound mail is counted even when its session has already ended.
    if (end.inbound) table_.NoteInboundSpooled();
    if (end.sessionGone) {
        s.Waiting = WaitKind::None;
        if (end.failure.empty()) {
            table_.NoticeRouterIfIdle();
        } else {
            host_.Beep();
        }
        return;
    }
    if (!end.failure.empty()) {
        s.Waiting = WaitKind::None;
        FailSession(s, end.failure, end.reply);
        return;
    }
    SendReply(s, end.reply);
    table_.EndWait(s);
    Resume(s);
}

std::string CommandInterpreter::Rset(Session& s, const std::string&, const std::string& arg) {
    if (!arg.empty()) return "501 No parameter allowed";
    table_.ResetTransaction(s);
    // States above Ready fall back to Ready; lower states such as Greeted are kept.
    if (s.State > SessionState::Ready) Enter(s, SessionState::Ready);
    return "250 OK";
}

std::string CommandInterpreter::Noop(Session&, const std::string&, const std::string&) {
    return "250 OK";
}

std::string CommandInterpreter::Disabled(Session&, const std::string& word, const std::string&) {
    return "252 " + word + " disabled";
}

std::string CommandInterpreter::Help(Session&, const std::string&, const std::string&) {
    return "211-SMTP statistics: X-STATS\r\n211 See RFC 2821 for standard commands";
}

std::string CommandInterpreter::Stats(Session&, const std::string&, const std::string&) {
    return stats_.StatsReport(211) + "\r\n211 OK";
}

std::string CommandInterpreter::Http(Session& s, const std::string& word, const std::string&) {
    stats_.Raise(kStatHttpRequests);
    // The line looks like a web request, so it is counted and the session ends after the 421.
    Enter(s, SessionState::Idle);
    return "421 " + word + " not supported";
}

// The address is the text before the first blank. Only SIZE is read, and any other parameter is
// skipped. "<a@b> SIZE=5000 BODY=8BITMIME" leaves "<a@b>" and sets DataBytes to 5000. Scanning
// stops at offset 1000 of the parameters.
void CommandInterpreter::ReadMailParameters(Session& s, std::string& a, std::string* reply) {
    const size_t blank = a.find(' ');
    if (blank == std::string::npos) return;
    const std::string params = ToUpperAnsi(Trim(std::string_view(a).substr(blank + 1)));
    a.resize(blank);
    size_t start = 0;
    while (start < params.size() && start < 1000) {
        size_t end = params.find(' ', start);
        std::string_view token(params.data() + start,
                               (end == std::string::npos ? params.size() : end) - start);
        if (token.substr(0, 5) == "SIZE=") {
            // A size beyond 32 bits is simply above any limit.
            s.tx.DataBytes = RoundToInt32(LeadingNumber(token.substr(5)))
                                 .value_or(std::numeric_limits<int32_t>::max());
            if (s.tx.DataBytes > smtp_.MaxMailSize) {
                *reply = "552 Mail too long, limit is " + SizeText(smtp_.MaxMailSize);
                stats_.Raise(kStatMailTooLong);
            }
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

std::string CommandInterpreter::MailFrom(Session& s, const std::string&, const std::string& arg) {
    if (!StartsWithNoCase(arg, "FROM:")) return "501 Missing 'From:'";
    // The transaction is reset before parsing, so a new MAIL drops any earlier sender and
    // recipients.
    table_.ResetTransaction(s);
    std::string a = Trim(std::string_view(arg).substr(5));
    std::string reply;
    ReadMailParameters(s, a, &reply);
    a = StripAddress(a);
    mailCommandSeen();
    bool skipSenderHelo = false;
    if (StartsWithNoCase(a, "srs")) {
        skipSenderHelo = UnwrapSrs(a);
    } else if (StartsWithNoCase(a, "prvs=")) {
        if (UnwrapPrvs(a)) s.SessionFlags |= FlagBatv;
    } else if (StartsWithNoCase(a, "btv1==")) {
        if (UnwrapBtv1(a)) s.SessionFlags |= FlagBatv;
    }
    s.tx.Sender = a;
    s.tx.ReturnPath = a;
    // While the fleet has not answered, the rest of the checks is stored by slot and the session
    // waits, so no reply goes out yet.
    if (s.FleetPending) {
        afterFleet_[s.slot] = [this, &s, skipSenderHelo, reply] {
            std::string answer;
            try {
                answer = MailFromChecks(s, skipSenderHelo, reply);
            } catch (const std::exception& e) {
                FailSession(s, e.what());
                return;
            }
            if (s.Waiting == WaitKind::DnsblVerdict) return;
            AnswerAfterWait(s, answer);
        };
        table_.BeginWait(s, WaitKind::SharedState);
        return {};
    }
    return MailFromChecks(s, skipSenderHelo, std::move(reply));
}

void CommandInterpreter::AskFleet(Session& s) {
    s.FleetPending = false;
    // Any earlier pending question and its stored continuation are dropped.
    afterFleet_.erase(s.slot);
    // The ask number is committed only when the question was actually sent. The callback carries
    // it, so an answer meant for an earlier session of the slot is ignored.
    const uint64_t ask = lastAskId_ + 1;
    const int slot = s.slot;
    if (!protection_.AskFleet(s, [this, slot, ask](std::optional<SharedPeerFacts> facts) {
            FleetArrived(slot, ask, facts);
        }))
        return;
    lastAskId_ = ask;
    s.AskId = ask;
    s.FleetPending = true;
}

void CommandInterpreter::FleetArrived(int slot, uint64_t ask,
                                      std::optional<SharedPeerFacts> facts) {
    Session* session = table_.At(slot);
    if (session == nullptr || !session->FleetPending || session->AskId != ask) return;
    Session& s = *session;
    s.FleetPending = false;
    // The facts are learned even when no MAIL FROM waits for them.
    if (facts) protection_.LearnFromFleet(s, *facts);
    auto waiting = afterFleet_.find(slot);
    if (waiting == afterFleet_.end()) return;
    std::function<void()> rest = std::move(waiting->second);
    afterFleet_.erase(waiting);
    // The stored rest runs only if the session still waits for the fleet.
    if (s.Waiting != WaitKind::SharedState) return;
    table_.EndWait(s);
    rest();
}

std::string CommandInterpreter::MailFromChecks(Session& s, bool skipSenderHelo, std::string reply) {
    const MailFromOutcome outcome = protection_.MailFromChecks(
        s, skipSenderHelo, &reply,
        [this, slot = s.slot](bool listed) { DnsblVerdictArrived(slot, listed); });
    // While the block list is asked, the session waits and sends nothing; the verdict resumes it.
    if (outcome == MailFromOutcome::AwaitDnsbl) {
        table_.BeginWait(s, WaitKind::DnsblVerdict);
        return {};
    }
    // An ended session still gets the reply the checks produced.
    if (outcome == MailFromOutcome::EndSession) Enter(s, SessionState::Idle);
    return EndMailFrom(s, std::move(reply));
}

std::string CommandInterpreter::EndMailFrom(Session& s, std::string reply) {
    // An empty reply means every check passed: 250, and the transaction opens.
    if (reply.empty()) {
        reply = "250 OK";
        Enter(s, SessionState::InTransaction);
    }
    return reply;
}

void CommandInterpreter::DnsblVerdictArrived(int slot, bool listed) {
    Session* session = table_.At(slot);
    // A session that ends withdraws from the block list's queue, so a later session of the slot
    // never gets an earlier one's verdict.
    if (session == nullptr || session->Waiting != WaitKind::DnsblVerdict) return;
    Session& s = *session;
    try {
        std::string reply;
        protection_.DnsblVerdictIn(s, listed, &reply);
        table_.EndWait(s);
        SendReply(s, EndMailFrom(s, std::move(reply)));
        // Progress time is taken only when the sender was accepted.
        if (s.State == SessionState::InTransaction) s.ProgressMs = clock_.TickMs();
    } catch (const std::exception& e) {
        log_.LogLine(s.slot, e.what());
        log_.LogOutcome(s.slot, e.what());
        table_.CloseSession(s);
        host_.Beep();
        return;
    }
    if (s.State == SessionState::Idle) {
        table_.CloseSession(s);
        log_.LogLine(s.slot, "Disconnected");
        return;
    }
    Resume(s);
}

void CommandInterpreter::AnswerAfterWait(Session& s, const std::string& reply) {
    try {
        if (!reply.empty()) SendReply(s, reply);
    } catch (const std::exception& e) {
        FailSession(s, e.what());
        return;
    }
    // A reply that ended the session closes it here instead of taking more lines.
    if (s.State == SessionState::Idle) {
        table_.CloseSession(s);
        log_.LogLine(s.slot, "Disconnected");
        return;
    }
    Resume(s);
}

}  // namespace velmora
