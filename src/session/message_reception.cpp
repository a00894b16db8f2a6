#include "session/message_reception.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/ipv4.h"
#include "base/rfc_time.h"
#include "session/session_engine.h"

namespace velmora {

std::string StorageFailureReply(int error) {
    if (error == ENOSPC || error == EDQUOT || error == EFBIG || error == ENOENT || error == ENOTDIR)
        return "452 4.3.1 Insufficient system storage";
    return "451 4.3.0 Local error in processing";
}

std::string MessageReception::TempSpoolName(int slot) const {
    return server_.spool.TempName(slot);
}

std::string MessageReception::TraceHeaders(const Session& s) const {
    const Settings& settings = server_.settings;
    std::string h = "Return-Path: <" + s.tx.ReturnPath + ">\r\n";
    if (s.tx.RecipientKinds == 1) h += "Envelope-To: " + s.tx.Recipients + "\r\n";
    if (!s.AuthUser.empty()) return h + "X-Auth-User: " + s.AuthUser + "\r\n";
    if (s.Has(FlagRblWarn)) h += "X-RBL-Warning: " + server_.smtp.RblZone + "\r\n";
    if (!s.Has(FlagTrusted)) {
        const char* spf = s.Has(FlagLiteralHelo) ? "softfail"
                          : s.Has(FlagSpecialIp) ? "pass"
                                                 : "neutral";
        h += std::string("Received-SPF: ") + spf + "\r\n";
    }
    h += "Received: from [" + DottedQuad(s.PeerIp) + "] (helo=" + s.HeloName + ")\r\n";
    if (s.Secure()) {
        // RFC 3848's keyword for mail over TLS; the protocol and suite in a comment of their own.
        h += "\tby " + settings.ServerName + " with ESMTPS (" + s.TlsVersion + " " + s.TlsCipher +
             ") (" + settings.ProductTag + " " + kVersion + ");\r\n";
    } else {
        h += "\tby " + settings.ServerName + " with " + (s.Has(FlagEsmtp) ? "E" : "") + "SMTP (" +
             settings.ProductTag + " " + kVersion + ");\r\n";
    }
    h += "\t" + RfcTime(server_.clock) + "\r\n";
    return h;
}

std::string MessageReception::Data(Session& s, const std::string& arg) {
    if (s.State != SessionState::InTransaction) return "503 Bad sequence";
    if (!arg.empty()) return "501 No parameter allowed";
    if (s.tx.Recipients.empty()) return "554 No valid recipients";
    // Made off the event thread: the creation waits on the folder's lock with the commits'
    // renames. The headers are dated now, when the DATA came.
    std::string path = TempSpoolName(s.slot);
    server_.table.BeginWait(s, WaitKind::SpoolOpen);
    server_.committer.Open(path, [this, &s, path, headers = TraceHeaders(s)](int fd, int error) {
        Opened(s, path, headers, fd, error);
    });
    return {};
}

void MessageReception::Opened(Session& s, const std::string& path, const std::string& headers,
                              int fd, int error) {
    if (s.State != SessionState::InTransaction) {
        // The session ended meanwhile; its slot, and so the name, stayed taken until now.
        s.Waiting = WaitKind::None;
        if (fd >= 0) {
            ::close(fd);
            ::unlink(path.c_str());
        }
        return;
    }
    if (fd < 0) {
        s.Waiting = WaitKind::None;
        server_.interpreter.FailSession(s, path + ": " + std::strerror(error),
                                        StorageFailureReply(error));
        return;
    }
    s.tx.spool.Adopt(fd, path);
    s.tx.spool.Write(headers);
    s.tx.DataBytes = 0;
    // DATA's rate is measured from its 354.
    s.ProgressMs = server_.clock.TickMs();
    s.DataSinceMs = s.ProgressMs;
    s.DataReceived = 0;
    EnterState(s, SessionState::ReceivingData, server_.smtp.StateTrace, server_.log);
    server_.interpreter.SendReply(s, "354 OK End with <CRLF>.<CRLF>");
    server_.table.EndWait(s);
    server_.interpreter.Resume(s);
}

bool MessageReception::DataLine(Session& s, std::string_view line, std::string* reply) {
    if (line == ".\r\n") {
        if (s.tx.StoreError != 0) throw SpoolError(s.tx.StoreFailure, s.tx.StoreError);
        *reply = EndOfData(s);
        return !reply->empty();
    }
    if (s.tx.DataBytes > 2 * static_cast<int64_t>(server_.smtp.MaxMailSize)) {
        s.tx.spool.Discard();
        ::unlink(TempSpoolName(s.slot).c_str());
        EnterState(s, SessionState::Idle, server_.smtp.StateTrace, server_.log);
        *reply = "552 Mail too long, limit is " + SizeText(s.tx.SizeLimit);
        server_.stats.Raise(kStatMailTooLong);
        return true;
    }
    if (s.tx.StoreError != 0) return false;
    if (!line.empty() && line.front() == '.') line.remove_prefix(1);
    try {
        s.tx.spool.Write(line);
    } catch (const SpoolError& e) {
        // Answered at the end of data, where the client reads a reply.
        s.tx.spool.Discard();
        s.tx.StoreFailure = e.what();
        s.tx.StoreError = e.error;
        return false;
    }
    s.tx.DataBytes += static_cast<int64_t>(line.size());
    if (!s.Has(FlagTrusted | FlagNoFilter | FlagHeadersDone))
        server_.protection.InspectHeaderLine(s, line);
    return false;
}

std::string MessageReception::EndOfData(Session& s) {
    const uint64_t dotAt = server_.clock.TickMs();
    SpoolFile& file = s.tx.spool;
    std::string reply = server_.protection.ContentVerdict(s);
    if (reply.empty()) {
        if (s.tx.SizeLimit < s.tx.DataBytes) {
            reply = "552 Mail too long, limit is " + SizeText(s.tx.SizeLimit);
            server_.stats.Raise(kStatMailTooLong);
        } else if (!s.tx.Sender.empty() || s.Has(FlagTrusted | FlagNoFilter)) {
            if (s.tx.DataBytes < 80) reply = "554 No data";
        } else {
            reply = "550 Missing sender";
            server_.stats.Raise(kStatBlockedSender);
        }
    }
    if (!reply.empty()) {
        file.Discard();
        EnterState(s, SessionState::Ready, server_.smtp.StateTrace, server_.log);
        return reply;
    }
    // The reply waits for the commit; the session stays in ReceivingData until then.
    const size_t slot = static_cast<size_t>(s.slot);
    if (dotAtMs_.size() <= slot) dotAtMs_.resize(slot + 1);
    dotAtMs_[slot] = dotAt;
    std::string tempPath;
    const int fd = file.Release(&tempPath);
    server_.table.BeginWait(s, WaitKind::SpoolCommit);
    SubmitCommit(s, fd, std::move(tempPath), s.tx.RecipientKinds == 1 ? "IN" : "OUT");
    return {};
}

void MessageReception::SubmitCommit(Session& s, int fd, std::string tempPath,
                                    std::string extension) {
    const std::string finalPath = server_.spool.NextFreeName(extension);
    const size_t slash = finalPath.rfind('/');
    SpoolCommitJob job{fd, tempPath, finalPath.substr(0, slash), finalPath.substr(slash + 1),
                       server_.smtp.SpoolSyncMode};
    server_.committer.Submit(std::move(job),
                             [this, &s, tempPath, extension](const SpoolCommitResult& result) {
                                 Committed(s, tempPath, extension, result);
                             });
}

void MessageReception::Committed(Session& s, const std::string& tempPath,
                                 const std::string& extension, const SpoolCommitResult& result) {
    if (result.error == EEXIST) {
        // Another program took the name meanwhile: the next one, as the counter goes.
        SubmitCommit(s, result.fd, tempPath, extension);
        return;
    }
    // The session ended while its commit was in flight: the client can no longer be told, so
    // nothing is sent, but the outcome is logged as for any other message.
    const bool closed = s.State != SessionState::ReceivingData;
    if (result.error != 0) {
        s.Waiting = WaitKind::None;
        s.tx.spool.Adopt(result.fd, tempPath);
        const std::string what = result.finalPath + ": " + std::strerror(result.error);
        if (closed) {
            s.tx.spool.Discard();
            server_.log.LogLine(s.slot, what);
            server_.log.LogOutcome(s.slot, what);
            server_.host.Beep();
            return;
        }
        server_.interpreter.FailSession(s, what, StorageFailureReply(result.error));
        return;
    }
    const bool inbound = extension == "IN";
    if (inbound) server_.InboundPending = true;
    s.SpoolName = result.finalPath;
    const std::string reply = "250 Accepted";
    server_.log.LogOutcome(s.slot, reply);
    server_.log.ErrorLineCount = 0;
    ++accepted_;
    server_.stats.Raise(kStatAcceptedMails, s.tx.RecipientCount);
    server_.log.RrdCounters[0] += s.tx.RecipientCount;
    if (closed) {
        s.Waiting = WaitKind::None;
        server_.table.NoticeRouterIfIdle();
        return;
    }
    s.ProgressMs = server_.clock.TickMs();
    s.LooseCommands = 0;
    EnterState(s, SessionState::Ready, server_.smtp.StateTrace, server_.log);
    server_.interpreter.SendReply(s, reply);
    const uint64_t dotAt = dotAtMs_[static_cast<size_t>(s.slot)];
    dotToAccepted_.Observe(static_cast<double>(server_.clock.TickMs() - dotAt) / 1000.0);
    server_.table.EndWait(s);
    server_.interpreter.Resume(s);
}

void MessageReception::Abandon(Session& s, bool deleteTemp) {
    s.tx.spool.Discard();
    if (deleteTemp) ::unlink(TempSpoolName(s.slot).c_str());
}

}  // namespace velmora
