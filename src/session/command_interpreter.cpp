#include "session/command_interpreter.h"

#include <exception>
#include <limits>

#include "address/address_syntax.h"
#include "address/domain_aliases.h"
#include "address/user_directory.h"
#include "base/text_util.h"
#include "server/server.h"

namespace velmora {

std::string LastLine(std::string_view reply) {
    const size_t lf = reply.rfind('\n');
    return std::string(lf == std::string_view::npos ? reply : reply.substr(lf + 1));
}

std::string StripAddress(std::string_view text) {
    size_t lt = text.find('<');
    if (lt != std::string_view::npos) text = text.substr(lt + 1);
    size_t gt = text.find('>');
    if (gt != std::string_view::npos) text = text.substr(0, gt);
    std::string a = Trim(text);
    while (!a.empty() && a.back() == '.') a.pop_back();
    if (a.size() >= 256 || a.find(' ') != std::string::npos) return {};
    return a;
}

std::string RemoveQuoted(std::string_view input) {
    std::string text(input);
    auto removePair = [&text](char open, char close) {
        size_t a = text.find(open);
        if (a == std::string::npos) return false;
        size_t b = text.find(close, a + 1);
        if (b == std::string::npos) {
            // An unmatched quote takes the character after it along; an unmatched "(" the rest.
            text.erase(a, open == '(' ? std::string::npos : 2);
        } else {
            text.erase(a, b - a + 1);
        }
        return true;
    };
    while (removePair('"', '"') || removePair('\'', '\'') || removePair('(', ')')) {
    }
    return text;
}

void AppendRecipient(std::string& list, std::string_view address) {
    if (list.empty()) {
        list = address;
        return;
    }
    const size_t cr = list.rfind('\r');
    const size_t p = cr == std::string::npos ? 1 : cr + 1;
    if (list.size() - p + address.size() < 66) {
        list += ", ";
    } else {
        list += ",\r\n\t";
    }
    list += address;
}

std::string SizeText(int64_t n) {
    if (n >= 8388609) return std::to_string(n / 1048576) + " MB";
    if (n >= 4096) return std::to_string(n / 1024) + " KB";
    return std::to_string(n) + " bytes";
}

namespace {
int ReplyCode(std::string_view reply) {
    if (reply.size() < 3) return 0;
    int code = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (reply[i] < '0' || reply[i] > '9') return 0;
        code = code * 10 + (reply[i] - '0');
    }
    return code;
}
}  // namespace

void CommandInterpreter::OnRead(int slot, std::string_view data) {
    if (data.empty() || slot < 1 || slot >= kSlotCount) return;
    Session& s = *server_.SessionAt(slot);
    try {
        if (s.InputBuffer.size() > kInputLimit) {
            s.State = SessionState::Idle;
            s.InputBuffer.clear();
        } else {
            s.InputBuffer.append(data);
            server_.sockets.SetIdleTimer(slot, server_.table.idleMs);
        }
        // Message lines are taken through an offset and erased together, so a packet of many
        // lines costs one move of the buffer. Anything else sees the buffer holding only what is
        // still unread: the early-talker checks behind HELO and MAIL judge exactly that.
        size_t pos = 0;
        for (;;) {
            const size_t crlf = s.InputBuffer.find("\r\n", pos);
            if (crlf == std::string::npos) break;
            std::string reply;
            bool hasReply = false;
            if (s.State == SessionState::ReceivingData) {
                std::string_view line(s.InputBuffer.data() + pos, crlf + 2 - pos);
                pos = crlf + 2;
                hasReply = server_.reception.DataLine(slot, line, &reply);
                if (hasReply) {
                    s.InputBuffer.erase(0, pos);
                    pos = 0;
                }
            } else {
                std::string line = s.InputBuffer.substr(pos, crlf - pos);
                s.InputBuffer.erase(0, crlf + 2);
                pos = 0;
                for (char& c : line)
                    if (static_cast<unsigned char>(c) < 32) c = ' ';
                line = Trim(line);
                s.CurrentRecipient.clear();
                if (s.State == SessionState::AuthWaitUser ||
                    s.State == SessionState::AuthWaitPassword) {
                    reply = server_.auth.CredentialLine(slot, line);
                    hasReply = true;
                } else {
                    server_.log.LogLine(slot, "< " + line);
                    hasReply = Dispatch(slot, s, line, &reply);
                }
            }
            if (hasReply) SendReply(slot, std::move(reply));
            if (s.State == SessionState::Idle) break;
        }
        if (s.State == SessionState::Idle) {
            server_.table.CloseSession(slot);
            server_.log.LogLine(slot, "Disconnected");
        } else if (pos > 0) {
            s.InputBuffer.erase(0, pos);
        }
    } catch (const std::exception& e) {
        server_.log.LogLine(slot, e.what());
        server_.log.LogOutcome(slot, e.what());
        server_.table.CloseSession(slot);
        server_.host.Beep();
    }
}

bool CommandInterpreter::Dispatch(int slot, Session& s, const std::string& line,
                                  std::string* reply) {
    if (line.empty()) return false;
    const size_t blank = line.find(' ');
    const std::string word = ToUpperAnsi(line.substr(0, blank));
    std::string arg;
    if (blank != std::string::npos) {
        size_t start = line.find_first_not_of(' ', blank);
        if (start != std::string::npos) arg = line.substr(start);
    }
    const uint32_t opts = server_.smtp.OptionFlags;

    if (word == "QUIT") {
        if (!arg.empty()) {
            *reply = "501 No parameter allowed";
        } else {
            *reply = "221 " + server_.settings.ServerName + " Goodbye";
            s.State = SessionState::Idle;
        }
    } else if (word == "HELO" || word == "EHLO") {
        *reply = Helo(slot, s, word, arg);
    } else if (word == "AUTH") {
        if ((opts & OptAuth) && s.Has(FlagEsmtp)) {
            *reply = server_.auth.Auth(slot, arg);
        } else {
            *reply = "500 Syntax error: AUTH";
        }
    } else if (word == "MAIL") {
        *reply = MailFrom(slot, s, arg);
    } else if (word == "RCPT") {
        std::string r = RcptTo(slot, s, arg);
        if (r.empty()) return false;  // held back by the tarpit
        *reply = r;
    } else if (word == "DATA") {
        *reply = server_.reception.Data(slot, arg);
    } else if (word == "RSET") {
        if (!arg.empty()) {
            *reply = "501 No parameter allowed";
        } else {
            server_.table.ResetTransaction(slot);
            *reply = "250 OK";
            if (s.State > SessionState::Ready) s.State = SessionState::Ready;
        }
    } else if (word == "NOOP") {
        *reply = "250 OK";
    } else if (word == "VRFY" || word == "EXPN") {
        *reply = "252 " + word + " disabled";
    } else if (word == "HELP") {
        *reply = "211-SMTP statistics: X-STATS\r\n211 See RFC 2821 for standard commands";
    } else if (word == "X-STATS") {
        *reply = server_.stats.StatsReport(211) + "\r\n211 OK";
    } else if (word == "GET" || word == "HEAD" || word == "POST") {
        *reply = "421 " + word + " not supported";
        server_.stats.Raise(kStatHttpRequests);
        s.State = SessionState::Idle;
    } else {
        *reply = "500 Syntax error: " + word;
    }
    return true;
}

std::string CommandInterpreter::Helo(int slot, Session& s, const std::string& word,
                                     std::string arg) {
    s.HeloName = arg;
    while (!arg.empty() && arg.back() == '.') arg.pop_back();
    if (arg.empty()) return "501 Invalid " + word;
    uint32_t flags = server_.protection.HeloChecks(slot, arg);
    std::string reply;
    const auto& settings = server_.settings;
    if (word == "HELO") {
        reply = "250 " + settings.ServerName + " Hello " + arg;
    } else {
        const uint32_t opts = server_.smtp.OptionFlags;
        reply = "250-" + settings.ServerName;
        if (!(opts & OptTarpit)) reply += "\r\n250-PIPELINING";
        if (opts & OptAuth) reply += "\r\n250-AUTH LOGIN";
        reply += "\r\n250-8BITMIME\r\n250 SIZE " + std::to_string(server_.smtp.MaxMailSize);
        flags |= FlagEsmtp;
    }
    s.SessionFlags = flags;
    s.State = SessionState::Ready;
    server_.protection.BusyRefusal(slot, &reply);
    return reply;
}

std::string CommandInterpreter::MailFrom(int slot, Session& s, const std::string& arg) {
    if (s.State != SessionState::Ready) return "503 Bad sequence";
    if (!StartsWithNoCase(arg, "FROM:")) return "501 Missing 'From:'";
    server_.table.ResetTransaction(slot);
    std::string a = Trim(std::string_view(arg).substr(5));
    std::string reply;
    const size_t blank = a.find(' ');
    if (blank != std::string::npos) {
        const std::string params = ToUpperAnsi(Trim(std::string_view(a).substr(blank + 1)));
        a.resize(blank);
        size_t start = 0;
        while (start < params.size() && start < 1000) {
            size_t end = params.find(' ', start);
            std::string_view token(params.data() + start,
                                   (end == std::string::npos ? params.size() : end) - start);
            if (token.substr(0, 5) == "SIZE=") {
                // A size beyond 32 bits is simply above any limit.
                s.DataBytes = RoundToInt32(LeadingNumber(token.substr(5)))
                                  .value_or(std::numeric_limits<int32_t>::max());
                if (s.DataBytes > server_.smtp.MaxMailSize) {
                    reply = "552 Mail too long, limit is " + SizeText(server_.smtp.MaxMailSize);
                    server_.stats.Raise(kStatMailTooLong);
                }
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    a = StripAddress(a);
    server_.IdleSeconds = 0;
    bool skipSenderHelo = false;
    if (StartsWithNoCase(a, "srs")) {
        skipSenderHelo = UnwrapSrs(a);
    } else if (StartsWithNoCase(a, "prvs=")) {
        if (UnwrapPrvs(a)) s.SessionFlags |= FlagBatv;
    } else if (StartsWithNoCase(a, "btv1==")) {
        if (UnwrapBtv1(a)) s.SessionFlags |= FlagBatv;
    }
    s.Sender = a;
    s.ReturnPath = a;
    server_.protection.MailFromChecks(slot, skipSenderHelo, &reply);
    if (reply.empty()) {
        reply = "250 OK";
        s.State = SessionState::InTransaction;
    }
    return reply;
}

std::string CommandInterpreter::RcptTo(int slot, Session& s, const std::string& arg) {
    if (s.State != SessionState::InTransaction) return "503 Bad sequence";
    if (!StartsWithNoCase(arg, "to:")) return "501 Missing 'To:'";
    const auto& settings = server_.settings;
    std::string a = Trim(std::string_view(arg).substr(3));
    const size_t blank = a.find(' ');
    if (blank != std::string::npos) a.resize(blank);
    a = StripAddress(a);
    if (EqualsNoCase(a, "Postmaster")) a += "@" + settings.ServerName;
    s.CurrentRecipient = a;
    CheckAddress(a, true);

    const int32_t maxSize = server_.smtp.MaxMailSize;
    const AddressEnv env = server_.AddressEnvironment();
    LookupResult lookup{LookupNotFound, {}};
    bool looked = false;
    int kind = 0;
    int32_t limit = 0;
    bool decided = false;
    if (!a.empty()) {
        const std::string v = ResolveToAlias(env, a);
        const std::string upper = ToUpperAnsi(v);
        if (v.empty()) {
        } else if (v.find('@') != std::string::npos) {
            a = v;
        } else if (v.find(':') != std::string::npos) {
            kind = 1, limit = maxSize, decided = true;
        } else if (upper == "REJECT") {
            a.clear();
        } else if (upper == "SPAM" || upper == "NULL") {
            kind = 1, limit = kDiscardLimit, decided = true;
        } else if (upper == "NOSPAM") {
            kind = 1, limit = maxSize, decided = true;
        } else {
            a = v + "@" + settings.ServerName;
        }
        if (!a.empty() && !decided) {
            const size_t at = a.find('@');
            const std::string local = a.substr(0, at);
            const std::string domain = at == std::string::npos ? "" : a.substr(at + 1);
            if (CheckLocalDomain(env, domain) == 0) {
                if (settings.KestovaMode) {
                    kind = 0;
                } else {
                    kind = 2, limit = maxSize;
                }
            } else if (s.Has(FlagDiscard)) {
                kind = 1, limit = kDiscardLimit;
            } else {
                lookup = LookupRecipient(env, slot, local);
                looked = true;
                if (lookup.result >= 4) {
                    kind = 1, limit = std::min<int32_t>(lookup.result, maxSize);
                } else {
                    kind = 0;
                }
            }
        }
    }

    if (a.empty()) return "553 Invalid address";
    if (looked && lookup.result == LookupInactive) return "550 User inactive";
    if (looked && lookup.result == LookupMessage) return lookup.text;
    if (s.RecipientCount >= kMaxRecipients) return "452 Too many addresses";
    if (kind == 0) {
        server_.stats.Raise(kStatUserUnknown);
        return "550 User does not exist";
    }
    if (kind == 2 && !s.Has(FlagTrusted)) {
        server_.stats.Raise(kStatRelayingDenied);
        return "550 Relaying denied";
    }
    if (limit < s.DataBytes) {
        server_.stats.Raise(kStatMailTooLong);
        return "552 Mail too long, limit is " + SizeText(limit);
    }
    if (!s.Has(FlagTrusted | FlagNoFilter | FlagDiscard | FlagSpecialIp)) {
        const int grey = server_.protection.GreylistCheck(slot, s.CurrentRecipient);
        if (grey == 1) {
            server_.stats.Raise(kStatGreylisted);
            server_.log.RrdCounters[1] += 1;
            if (server_.smtp.OptionFlags & OptTarpit) {
                s.State = SessionState::TarpitWait;
                server_.sockets.SetIdleTimer(slot, server_.table.tarpitMs);
                return {};
            }
            return "451 Try again later";
        }
        if (grey == 2) {
            s.State = SessionState::Idle;
            return "421 Try again later";
        }
    }
    s.SizeLimit = std::max(s.SizeLimit, limit);
    s.RecipientKinds |= static_cast<uint8_t>(kind);
    AppendRecipient(s.Recipients, s.CurrentRecipient);
    s.RecipientCount += 1;
    return "250 OK";
}

void CommandInterpreter::SendReply(int slot, std::string reply) {
    Session& s = *server_.SessionAt(slot);
    const int code = ReplyCode(reply);
    if (s.State != SessionState::Idle) {
        if (code >= 500 && code <= 539) {
            s.ErrorCount += 1;
        } else if (code == 550 || code == 553) {
            if (s.State > SessionState::Ready) {
                if ((server_.smtp.OptionFlags & OptDosCheck) &&
                    !s.Has(FlagTrusted | FlagNoFilter | FlagSpecialIp) &&
                    server_.protection.DosStrike(slot)) {
                    reply = "421 IP temporarily blocked";
                    s.State = SessionState::Idle;
                }
            } else if (s.State == SessionState::Greeted || s.State == SessionState::Ready) {
                s.ErrorCount += 1;
            }
        } else if (code == 552 && s.State == SessionState::InTransaction) {
            reply[2] = '0';
        }
        if (s.ErrorCount > 2) {
            reply = "421 Too many errors";
            s.State = SessionState::Idle;
        }
    }
    const std::string last = LastLine(reply);
    if (code != 334) server_.log.LogLine(slot, "> " + last);
    if (code > 399 && code != 503 && !(code == 554 && s.State == SessionState::InTransaction)) {
        server_.log.LogOutcome(slot, last);
        if (code > 499) server_.log.RrdCounters[2] += 1;
    }
    if (code > 549) reply += server_.settings.ReplyFooter;
    reply += "\r\n";
    server_.sockets.Send(slot, reply);
}

}  // namespace velmora
