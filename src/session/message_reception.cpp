// Reception in the order a message meets it: the trace headers, DATA, each line, the end of data
// and the commit's answer, which may come after the session has ended and is still logged then.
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

std::string MessageReception::TraceHeaders(int slot) const {
    const Session& s = server_.slots[static_cast<size_t>(slot)];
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

std::string MessageReception::Data(int slot, const std::string& arg) {
    Session& s = server_.slots[static_cast<size_t>(slot)];
    if (s.State != SessionState::InTransaction) return "503 Bad sequence";
    if (!arg.empty()) return "501 No parameter allowed";
    if (s.tx.Recipients.empty()) return "554 No valid recipients";
    // Made off the event thread: the creation waits on the folder's lock with the commits'
    // renames. The headers are dated now, when the DATA came.
    std::string path = TempSpoolName(slot);
    server_.table.BeginWait(slot, WaitKind::SpoolOpen);
    server_.committer.Open(path,
                           [this, slot, path, headers = TraceHeaders(slot)](int fd, int error) {
                               Opened(slot, path, headers, fd, error);
                           });
    return {};
}

void MessageReception::Opened(int slot, const std::string& path, const std::string& headers, int fd,
                              int error) {
    Session& s = server_.slots[static_cast<size_t>(slot)];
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
        server_.interpreter.FailSession(slot, path + ": " + std::strerror(error),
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
    EnterState(slot, s, SessionState::ReceivingData, server_.smtp.StateTrace, server_.log);
    server_.interpreter.SendReply(slot, "354 OK End with <CRLF>.<CRLF>");
    server_.table.EndWait(slot);
    server_.interpreter.Resume(slot);
}

bool MessageReception::DataLine(int slot, std::string_view line, std::string* reply) {
    Session& s = server_.slots[static_cast<size_t>(slot)];
    if (line == ".\r\n") {
        if (s.tx.StoreError != 0) throw SpoolError(s.tx.StoreFailure, s.tx.StoreError);
        *reply = EndOfData(slot);
        return !reply->empty();
    }
    if (s.tx.DataBytes > 2 * static_cast<int64_t>(server_.smtp.MaxMailSize)) {
        s.tx.spool.Discard();
        ::unlink(TempSpoolName(slot).c_str());
        EnterState(slot, s, SessionState::Idle, server_.smtp.StateTrace, server_.log);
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
        server_.protection.InspectHeaderLine(slot, line);
    return false;
}

std::string MessageReception::EndOfData(int slot) {
    const uint64_t dotAt = server_.clock.TickMs();
    Session& s = server_.slots[static_cast<size_t>(slot)];
    SpoolFile& file = s.tx.spool;
    std::string reply = server_.protection.ContentVerdict(slot);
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
        EnterState(slot, s, SessionState::Ready, server_.smtp.StateTrace, server_.log);
        return reply;
    }
    // The reply waits for the commit; the session stays in ReceivingData until then.
    if (dotAtMs_.size() <= static_cast<size_t>(slot))
        dotAtMs_.resize(static_cast<size_t>(slot) + 1);
    dotAtMs_[static_cast<size_t>(slot)] = dotAt;
    std::string tempPath;
    const int fd = file.Release(&tempPath);
    server_.table.BeginWait(slot, WaitKind::SpoolCommit);
    SubmitCommit(slot, fd, std::move(tempPath), s.tx.RecipientKinds == 1 ? "IN" : "OUT");
    return {};
}

void MessageReception::SubmitCommit(int slot, int fd, std::string tempPath, std::string extension) {
    const std::string finalPath = server_.spool.NextFreeName(extension);
    const size_t slash = finalPath.rfind('/');
    SpoolCommitJob job{fd, tempPath, finalPath.substr(0, slash), finalPath.substr(slash + 1),
                       server_.smtp.SpoolSyncMode};
    server_.committer.Submit(std::move(job),
                             [this, slot, tempPath, extension](const SpoolCommitResult& result) {
                                 Committed(slot, tempPath, extension, result);
                             });
}

void MessageReception::Committed(int slot, const std::string& tempPath,
                                 const std::string& extension, const SpoolCommitResult& result) {
    Session& s = server_.slots[static_cast<size_t>(slot)];
    if (result.error == EEXIST) {
        // Another program took the name meanwhile: the next one, as the counter goes.
        SubmitCommit(slot, result.fd, tempPath, extension);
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
            server_.log.LogLine(slot, what);
            server_.log.LogOutcome(slot, what);
            server_.host.Beep();
            return;
        }
        server_.interpreter.FailSession(slot, what, StorageFailureReply(result.error));
        return;
    }
    const bool inbound = extension == "IN";
    if (inbound) server_.InboundPending = true;
    s.SpoolName = result.finalPath;
    const std::string reply = "250 Accepted";
    server_.log.LogOutcome(slot, reply);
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
    EnterState(slot, s, SessionState::Ready, server_.smtp.StateTrace, server_.log);
    server_.interpreter.SendReply(slot, reply);
    const uint64_t dotAt = dotAtMs_[static_cast<size_t>(slot)];
    dotToAccepted_.Observe(static_cast<double>(server_.clock.TickMs() - dotAt) / 1000.0);
    server_.table.EndWait(slot);
    server_.interpreter.Resume(slot);
}

void MessageReception::Abandon(int slot, bool deleteTemp) {
    Session* s = server_.SessionAt(slot);
    if (slot < 1 || s == nullptr) return;
    s->tx.spool.Discard();
    if (deleteTemp) ::unlink(TempSpoolName(slot).c_str());
}

}  // namespace velmora
