// Reception in the order a message meets it: the trace headers, DATA, each line, the end of data
// and the commit's answer, which may come after the session has ended and is still logged then.
#include "session/message_reception.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/ipv4.h"
#include "base/rfc_time.h"
#include "session/address_text.h"

namespace velmora {

namespace {
// Shorter than the trace headers alone: the client sent no message at all.
constexpr int64_t kMinMessageBytes = 80;
}  // namespace

std::string StorageFailureReply(int error) {
    if (error == ENOSPC || error == EDQUOT || error == EFBIG || error == ENOENT || error == ENOTDIR)
        return "452 4.3.1 Insufficient system storage";
    return "451 4.3.0 Local error in processing";
}

std::string MessageReception::TempSpoolName(int slot) const {
    return spool_.TempName(slot);
}

std::string MessageReception::TraceHeaders(const Session& s) const {
    const Settings& settings = settings_;
    std::string h = "Return-Path: <" + s.tx.ReturnPath + ">\r\n";
    if (s.tx.RecipientKinds == 1) h += "Envelope-To: " + s.tx.Recipients + "\r\n";
    if (!s.AuthUser.empty()) return h + "X-Auth-User: " + s.AuthUser + "\r\n";
    if (s.Has(FlagRblWarn)) h += "X-RBL-Warning: " + smtp_.RblZone + "\r\n";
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
    h += "\t" + RfcTime(clock_) + "\r\n";
    return h;
}

std::string MessageReception::Data(Session& s, const std::string& arg) {
    if (s.State != SessionState::InTransaction) return "503 Bad sequence";
    if (!arg.empty()) return "501 No parameter allowed";
    if (s.tx.Recipients.empty()) return "554 No valid recipients";
    return {};
}

void MessageReception::Open(Session& s, StepDone done) {
    // Made off the event thread: the creation waits on the folder's lock with the commits'
    // renames. The headers are dated now, when the DATA came.
    std::string path = TempSpoolName(s.slot);
    committer_.Open(path, [this, &s, path, headers = TraceHeaders(s), done = std::move(done)](
                              int fd, int error) { Opened(s, path, headers, fd, error, done); });
}

void MessageReception::Opened(Session& s, const std::string& path, const std::string& headers,
                              int fd, int error, const StepDone& done) {
    FileStepEnd end;
    if (s.State != SessionState::InTransaction) {
        // The session ended meanwhile; its slot, and so the name, stayed taken until now.
        if (fd >= 0) {
            ::close(fd);
            ::unlink(path.c_str());
        }
        end.sessionGone = true;
    } else if (fd < 0) {
        end.failure = path + ": " + std::strerror(error);
        end.reply = StorageFailureReply(error);
    } else {
        s.tx.spool.Adopt(fd, path);
        s.tx.spool.Write(headers);
        s.tx.DataBytes = 0;
        // DATA's rate is measured from its 354.
        s.ProgressMs = clock_.TickMs();
        s.DataSinceMs = s.ProgressMs;
        s.DataReceived = 0;
        EnterState(s, SessionState::ReceivingData, smtp_.StateTrace, log_);
        end.reply = "354 OK End with <CRLF>.<CRLF>";
    }
    done(s, end);
}

DataStep MessageReception::DataLine(Session& s, std::string_view line, std::string* reply) {
    if (line == ".\r\n") {
        if (s.tx.StoreError != 0) throw SpoolError(s.tx.StoreFailure, s.tx.StoreError);
        *reply = EndOfData(s);
        return reply->empty() ? DataStep::Commit : DataStep::Reply;
    }
    if (s.tx.DataBytes > 2 * static_cast<int64_t>(smtp_.MaxMailSize)) {
        s.tx.spool.Discard();
        ::unlink(TempSpoolName(s.slot).c_str());
        EnterState(s, SessionState::Idle, smtp_.StateTrace, log_);
        *reply = "552 Mail too long, limit is " + SizeText(s.tx.SizeLimit);
        stats_.Raise(kStatMailTooLong);
        return DataStep::Reply;
    }
    if (s.tx.StoreError != 0) return DataStep::Taken;
    if (!line.empty() && line.front() == '.') line.remove_prefix(1);
    try {
        s.tx.spool.Write(line);
    } catch (const SpoolError& e) {
        // Answered at the end of data, where the client reads a reply.
        s.tx.spool.Discard();
        s.tx.StoreFailure = e.what();
        s.tx.StoreError = e.error;
        return DataStep::Taken;
    }
    s.tx.DataBytes += static_cast<int64_t>(line.size());
    if (!s.Has(FlagTrusted | FlagNoFilter | FlagHeadersDone))
        protection_.InspectHeaderLine(s, line);
    return DataStep::Taken;
}

std::string MessageReception::EndOfData(Session& s) {
    const uint64_t dotAt = clock_.TickMs();
    SpoolFile& file = s.tx.spool;
    std::string reply = protection_.ContentVerdict(s);
    if (reply.empty()) {
        if (s.tx.SizeLimit < s.tx.DataBytes) {
            reply = "552 Mail too long, limit is " + SizeText(s.tx.SizeLimit);
            stats_.Raise(kStatMailTooLong);
        } else if (!s.tx.Sender.empty() || s.Has(FlagTrusted | FlagNoFilter)) {
            if (s.tx.DataBytes < kMinMessageBytes) reply = "554 No data";
        } else {
            reply = "550 Missing sender";
            stats_.Raise(kStatBlockedSender);
        }
    }
    if (!reply.empty()) {
        file.Discard();
        EnterState(s, SessionState::Ready, smtp_.StateTrace, log_);
        return reply;
    }
    // The reply waits for the commit; the session stays in ReceivingData until then.
    const size_t slot = static_cast<size_t>(s.slot);
    if (pending_.size() <= slot) pending_.resize(slot + 1);
    Pending& message = pending_[slot];
    message.dotAtMs = dotAt;
    message.fd = file.Release(&message.tempPath);
    message.extension = s.tx.RecipientKinds == RecipientInbound ? "IN" : "OUT";
    return {};
}

void MessageReception::Commit(Session& s, StepDone done) {
    SubmitCommit(s, pending_[static_cast<size_t>(s.slot)].fd, std::move(done));
}

void MessageReception::SubmitCommit(Session& s, int fd, StepDone done) {
    const Pending& message = pending_[static_cast<size_t>(s.slot)];
    const std::string finalPath = spool_.NextFreeName(message.extension);
    const size_t slash = finalPath.rfind('/');
    SpoolCommitJob job{fd, message.tempPath, finalPath.substr(0, slash),
                       finalPath.substr(slash + 1), smtp_.SpoolSyncMode};
    committer_.Submit(std::move(job),
                      [this, &s, done = std::move(done)](const SpoolCommitResult& result) {
                          Committed(s, result, done);
                      });
}

void MessageReception::Committed(Session& s, const SpoolCommitResult& result, StepDone done) {
    const Pending& message = pending_[static_cast<size_t>(s.slot)];
    if (result.error == EEXIST) {
        // Another program took the name meanwhile: the next one, as the counter goes.
        SubmitCommit(s, result.fd, std::move(done));
        return;
    }
    // The session ended while its commit was in flight: the client can no longer be told, so
    // nothing is sent, but the outcome is logged as for any other message.
    FileStepEnd end;
    end.sessionGone = s.State != SessionState::ReceivingData;
    if (result.error != 0) {
        s.tx.spool.Adopt(result.fd, message.tempPath);
        end.failure = result.finalPath + ": " + std::strerror(result.error);
        end.reply = StorageFailureReply(result.error);
        if (end.sessionGone) {
            s.tx.spool.Discard();
            log_.LogLine(s.slot, end.failure);
            log_.LogOutcome(s.slot, end.failure);
        }
        done(s, end);
        return;
    }
    end.inbound = message.extension == "IN";
    s.SpoolName = result.finalPath;
    end.reply = "250 Accepted";
    log_.LogOutcome(s.slot, end.reply);
    log_.ErrorLineCount = 0;
    ++accepted_;
    stats_.Raise(kStatAcceptedMails, s.tx.RecipientCount);
    log_.RrdCounters[kRrdAccepted] += s.tx.RecipientCount;
    if (!end.sessionGone) {
        s.ProgressMs = clock_.TickMs();
        s.LooseCommands = 0;
        EnterState(s, SessionState::Ready, smtp_.StateTrace, log_);
        dotToAccepted_.Observe(static_cast<double>(clock_.TickMs() - message.dotAtMs) / 1000.0);
    }
    done(s, end);
}

void MessageReception::Abandon(Session& s) {
    const bool incomplete =
        s.State == SessionState::ReceivingData && s.Waiting != WaitKind::SpoolCommit;
    s.tx.spool.Discard();
    if (incomplete) ::unlink(TempSpoolName(s.slot).c_str());
}

}  // namespace velmora
