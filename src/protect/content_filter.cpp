#include "protect/content_filter.h"

#include "address/domain_aliases.h"
#include "base/text_util.h"
#include "protect/helo_checks.h"
#include "server/server.h"

namespace velmora {

namespace {

constexpr uint32_t kTableBlocked[] = {0, FlagContentBlocked, FlagDiscard, FlagNoFilter};
constexpr uint32_t kFromTableBlocked[] = {0, FlagSenderBlocked, FlagDiscard, FlagNoFilter};

// The verdict bits of one complete header.
void EvaluateHeader(Server& server, Session& s, const std::string& header) {
    const size_t colon = header.find(':');
    if (colon == std::string::npos) return;
    const std::string name = ToLowerAnsi(std::string_view(header).substr(0, colon));
    const std::string value = ToLowerAnsi(std::string_view(header).substr(colon + 1));
    const Settings& settings = server.settings;
    const AddressEnv env = server.AddressEnvironment();
    uint32_t bits = 0;

    if (name == "content-type") {
        if (value.find("partial") != std::string::npos) {
            bits |= FlagPartialBlocked;
        } else if ((settings.HtmlCheckAnySize || s.tx.SizeLimit < kHtmlSizeLimit) &&
                   (value.find("related") != std::string::npos ||
                    value.find("html") != std::string::npos)) {
            bits |= FlagHtmlBlocked;
        }
    } else if (name == "received") {
        const size_t by = settings.FakedSenderCheck ? value.find(" by ") : std::string::npos;
        if (by != std::string::npos) {
            std::string host = Trim(std::string_view(value).substr(by + 4));
            host = host.substr(0, host.find(' '));
            if (CheckLocalDomain(env, host) == LocalDomain) {
                s.tx.FilterNote = HeaderNote(header);
                bits |= FlagContentBlocked;
            }
        }
    } else if (name == "from" || name == "reply-to") {
        const std::string address = StripAddress(RemoveQuoted(value));
        if (address.find('@') != std::string::npos && !EqualsNoCase(address, s.tx.Sender)) {
            if (s.tx.Sender.empty()) s.tx.Sender = ToLowerAnsi(address);
            const AliasVerdict verdict = MatchAliasTable(env, FromTable, address);
            bits |= kFromTableBlocked[verdict];
            if (verdict == NoVerdict && IsBlockedSender(settings, address))
                bits |= FlagSenderBlocked;
            if ((bits & (FlagSenderBlocked | FlagDiscard)) && !EqualsNoCase(address, s.tx.Sender))
                s.tx.FilterNote = header.substr(0, colon + 1) + ToLowerAnsi(address);
        }
    } else if (name == "subject") {
        bits |= kTableBlocked[MatchAliasTable(env, SubjectTable, value)];
        if (bits & (FlagContentBlocked | FlagDiscard)) s.tx.FilterNote = HeaderNote(header);
    }

    if (bits == 0) {
        bits = kTableBlocked[MatchAliasTable(env, HeaderTable, header)];
        if (bits & (FlagContentBlocked | FlagDiscard)) s.tx.FilterNote = HeaderNote(header);
    }
    s.SessionFlags |= bits;
    if (s.Has(FlagNoFilter)) {
        s.SessionFlags &=
            ~static_cast<uint32_t>(FlagContentBlocked | FlagDiscard | FlagSenderBlocked);
        s.tx.FilterNote.clear();
    }
}

}  // namespace

std::string HeaderNote(std::string_view header) {
    if (header.size() <= kNoteLength) return std::string(header);
    return std::string(header.substr(0, kNoteLength - 3)) + "...";
}

void Protection::InspectHeaderLine(int slot, std::string_view line) {
    Session* session = server_.SessionAt(slot);
    if (session == nullptr) return;
    Session& s = *session;
    while (!line.empty() && static_cast<unsigned char>(line.back()) <= ' ') line.remove_suffix(1);

    if (!line.empty() && static_cast<unsigned char>(line.front()) < '!') {
        if (s.tx.HeaderLine.size() >= kHeaderCutLength) return;
        std::string more(line);
        if (more.front() == '\t') more.front() = ' ';
        const size_t run = more.find_first_not_of(' ');
        if (run != std::string::npos && run >= 2) more.erase(0, run - 1);
        s.tx.HeaderLine += more;
        return;
    }
    EvaluateHeader(server_, s, s.tx.HeaderLine);
    if (line.empty()) s.SessionFlags |= FlagHeadersDone;
    s.tx.HeaderLine = line;
}

std::string Protection::ContentVerdict(int slot) {
    Session* session = server_.SessionAt(slot);
    if (session == nullptr) return {};
    const Session& s = *session;
    if (s.Has(FlagSenderBlocked)) {
        server_.stats.Raise(kStatBlockedSender);
        return "550 Sender blocked";
    }
    if (s.Has(FlagDiscard)) {
        server_.stats.Raise(kStatBlockedSender);
        const std::string reply = "250 Discarded";
        server_.log.LogOutcome(slot, reply);
        return reply;
    }
    const char* what = s.Has(FlagContentBlocked)   ? "Content is"
                       : s.Has(FlagHtmlBlocked)    ? "HTML mails are"
                       : s.Has(FlagPartialBlocked) ? "Partial mails are"
                                                   : nullptr;
    if (what == nullptr) return {};
    server_.stats.Raise(kStatContentBlocked);
    return std::string("554 ") + what + " blocked";
}

}  // namespace velmora
