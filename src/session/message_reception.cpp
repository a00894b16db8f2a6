#include "session/message_reception.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/durable_file.h"
#include "base/ipv4.h"
#include "server/server.h"

namespace velmora {

namespace {
constexpr size_t kWriteBuffer = 64 * 1024;

[[noreturn]] void Fail(const std::string& path) {
    throw std::runtime_error(path + ": " + std::strerror(errno));
}

bool FileExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}
}  // namespace

std::string OffsetText(int offset) {
    const int n = offset / 60 * 100 + offset % 60;
    std::string digits = std::to_string(n < 0 ? -n : n);
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    std::string text = (n < 0 ? "-" : "") + digits + " ";
    if (offset > 0) return "+" + text;
    if (offset == 0) return "-" + text;
    return text;
}

std::string RfcTime(const Clock& clock) {
    const LocalTime t = BreakDown(clock.Now());
    const ZoneInfo z = clock.Zone();
    int offset = 0;
    std::string zone = "(GMT)";
    if (z.known) {
        if (!z.daylightInEffect) {
            offset = -z.bias;
            zone = offset == 0 ? "(GMT)" : offset == 60 ? "(CET)" : z.standardName;
        } else {
            offset = -(z.bias + z.daylightBias);
            zone = offset == 120 ? "(CEST)" : z.daylightName;
        }
    }
    const size_t close = zone.find(')');
    zone = close == std::string::npos ? "" : zone.substr(0, close + 1);
    static const char kDays[] = "SunMonTueWedThuFriSat";
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    return std::string(kDays + 3 * t.weekday, 3) + ", " + TwoDigits(t.day) + " " +
           std::string(kMonths + 3 * (t.month - 1), 3) + " " + std::to_string(t.year) + " " +
           TwoDigits(t.hour) + ":" + TwoDigits(t.minute) + ":" + TwoDigits(t.second) + " " +
           OffsetText(offset) + zone;
}

SpoolFile::~SpoolFile() {
    if (fd_ >= 0) ::close(fd_);
}

void SpoolFile::Create(const std::string& path) {
    if (fd_ >= 0) Discard();
    ::unlink(path.c_str());
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) Fail(path);
    path_ = path;
    buffer_.clear();
    buffer_.reserve(kWriteBuffer);
}

void SpoolFile::Write(std::string_view bytes) {
    buffer_.append(bytes);
    if (buffer_.size() >= kWriteBuffer) Flush();
}

void SpoolFile::Flush() {
    size_t done = 0;
    while (done < buffer_.size()) {
        ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail(path_);
        }
        done += static_cast<size_t>(n);
    }
    buffer_.clear();
}

bool SpoolFile::CommitAs(const std::string& finalPath) {
    Flush();
    if (!SyncAndRename(fd_, path_, finalPath, false)) {
        if (errno == EEXIST) return false;
        Fail(finalPath);
    }
    ::close(fd_);
    fd_ = -1;
    buffer_.clear();
    return true;
}

void SpoolFile::Discard() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
    buffer_.clear();
}

std::string MessageReception::TempSpoolName(int slot) const {
    return server_.settings.SpoolDir + "VLSMTP" + std::to_string(slot) + ".$$$";
}

std::string MessageReception::FinalSpoolName(const std::string& extension) {
    for (;;) {
        SpoolCounter = SpoolCounter == 9999999 ? 0 : SpoolCounter + 1;
        std::string digits = std::to_string(SpoolCounter);
        digits.insert(0, 7 - digits.size(), '0');
        std::string name = server_.settings.SpoolDir + "S" + digits + "." + extension;
        if (!FileExists(name)) return name;
    }
}

std::string MessageReception::TraceHeaders(int slot) const {
    const Session& s = server_.slots[static_cast<size_t>(slot)];
    const Settings& settings = server_.settings;
    std::string h = "Return-Path: <" + s.ReturnPath + ">\r\n";
    if (s.RecipientKinds == 1) h += "Envelope-To: " + s.Recipients + "\r\n";
    if (!s.AuthUser.empty()) return h + "X-Auth-User: " + s.AuthUser + "\r\n";
    if (s.Has(FlagRblWarn)) h += "X-RBL-Warning: " + server_.smtp.RblZone + "\r\n";
    if (!s.Has(FlagTrusted)) {
        const char* spf = s.Has(FlagLiteralHelo) ? "softfail"
                          : s.Has(FlagSpecialIp) ? "pass"
                                                 : "neutral";
        h += std::string("Received-SPF: ") + spf + "\r\n";
    }
    h += "Received: from [" + DottedQuad(s.PeerIp) + "] (helo=" + s.HeloName + ")\r\n";
    h += "\tby " + settings.ServerName + " with " + (s.Has(FlagEsmtp) ? "E" : "") + "SMTP (" +
         settings.ProductTag + " " + kVersion + ");\r\n";
    h += "\t" + RfcTime(server_.clock) + "\r\n";
    return h;
}

std::string MessageReception::Data(int slot, const std::string& arg) {
    Session& s = server_.slots[static_cast<size_t>(slot)];
    if (s.State != SessionState::InTransaction) return "503 Bad sequence";
    if (!arg.empty()) return "501 No parameter allowed";
    if (s.Recipients.empty()) return "554 No valid recipients";
    SpoolFile& file = files_[static_cast<size_t>(slot)];
    file.Create(TempSpoolName(slot));
    file.Write(TraceHeaders(slot));
    s.DataBytes = 0;
    s.State = SessionState::ReceivingData;
    return "354 OK End with <CRLF>.<CRLF>";
}

bool MessageReception::DataLine(int slot, std::string_view line, std::string* reply) {
    Session& s = server_.slots[static_cast<size_t>(slot)];
    if (line == ".\r\n") {
        *reply = EndOfData(slot);
        return true;
    }
    if (s.DataBytes > 2 * static_cast<int64_t>(server_.smtp.MaxMailSize)) {
        files_[static_cast<size_t>(slot)].Discard();
        ::unlink(TempSpoolName(slot).c_str());
        s.State = SessionState::Idle;
        *reply = "552 Mail too long, limit is " + SizeText(s.SizeLimit);
        server_.stats.Raise(kStatMailTooLong);
        return true;
    }
    if (!line.empty() && line.front() == '.') line.remove_prefix(1);
    files_[static_cast<size_t>(slot)].Write(line);
    s.DataBytes += static_cast<int64_t>(line.size());
    if (!s.Has(FlagTrusted | FlagNoFilter | FlagHeadersDone))
        server_.protection.InspectHeaderLine(slot, line);
    return false;
}

std::string MessageReception::EndOfData(int slot) {
    Session& s = server_.slots[static_cast<size_t>(slot)];
    SpoolFile& file = files_[static_cast<size_t>(slot)];
    std::string reply = server_.protection.ContentVerdict(slot);
    if (reply.empty()) {
        if (s.SizeLimit < s.DataBytes) {
            reply = "552 Mail too long, limit is " + SizeText(s.SizeLimit);
            server_.stats.Raise(kStatMailTooLong);
        } else if (!s.Sender.empty() || s.Has(FlagTrusted | FlagNoFilter)) {
            if (s.DataBytes < 80) reply = "554 No data";
        } else {
            reply = "550 Missing sender";
            server_.stats.Raise(kStatBlockedSender);
        }
    }
    if (!reply.empty()) {
        file.Discard();
    } else {
        const bool inbound = s.RecipientKinds == 1;
        // Another program may take a name between the check and the rename: take the next one.
        do {
            s.SpoolName = FinalSpoolName(inbound ? "IN" : "OUT");
        } while (!file.CommitAs(s.SpoolName));
        if (inbound) server_.InboundPending = true;
        reply = "250 Accepted";
        server_.log.LogOutcome(slot, reply);
        server_.log.ErrorLineCount = 0;
        server_.stats.Raise(kStatAcceptedMails, s.RecipientCount);
        server_.log.RrdCounters[0] += s.RecipientCount;
    }
    s.State = SessionState::Ready;
    return reply;
}

void MessageReception::Abandon(int slot, bool deleteTemp) {
    if (slot < 1 || slot >= static_cast<int>(files_.size())) return;
    files_[static_cast<size_t>(slot)].Discard();
    if (deleteTemp) ::unlink(TempSpoolName(slot).c_str());
}

}  // namespace velmora
