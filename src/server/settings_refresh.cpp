// The [Start] keys are read afresh at most once a minute and only for a connection in slot 1,
// so a busy server does not read GATEWAY.INI for every client.
#include "server/settings_refresh.h"

#include <cmath>
#include <cstdlib>

#include "base/text_util.h"
#include "server/server.h"

namespace velmora {

// Each call sets every field it covers afresh, so a key removed from GATEWAY.INI falls back to its
// default at the next refresh rather than keeping the old value.
void ReadStartKeys(Settings& s, const RegistrySource& registry) {
    s.NoAlarmSeconds = LeadingInt32(ReadGatewayKey(s, "Start", "NoAlarm"));
    if (s.KestovaMode && s.NoAlarmSeconds == 0) s.NoAlarmSeconds = 600;
    // WatchdogTick only raises the alarm above 2 seconds, so any value from 2 down (negatives too)
    // is stored as 0, meaning off. In Kestova mode a missing or zero NoAlarm becomes 600 first.
    if (s.NoAlarmSeconds <= 2) s.NoAlarmSeconds = 0;

    s.MainDomain = ReadGatewayKey(s, "Start", "Domain");
    if (s.MainDomain.empty()) s.MainDomain = "???";
    s.ServerName = ReadGatewayKey(s, "Start", "SMSDomain");
    if (s.ServerName.size() < 3) s.ServerName = s.MainDomain;

    // Any number that does not round to 0 sets it, also one beyond the 32-bit range.
    s.FakedSenderCheck =
        std::nearbyint(LeadingNumber(ReadGatewayKey(s, "Start", "CheckFaked"))) != 0;

    s.PopupTarget = ReadProductValue(registry, "HKEY_LOCAL_MACHINE", "Tavelkin", "SysPopup");
    if (s.PopupTarget.empty()) s.PopupTarget = "*";

    s.PopupOnError = false;
    s.PopupOnReject = false;
    if (!s.KestovaMode) {
        const std::string filter = ToUpperAnsi(ReadGatewayKey(s, "Start", "PopupFilter"));
        s.PopupOnError = filter.find('E') != std::string::npos;
        s.PopupOnReject = filter.find('I') != std::string::npos;
    }

    s.BlockedSenderAddress = ToLowerAnsi(ReadGatewayKey(s, "Start", "DosPolicyActive"));
    s.BlockedHeloList = ReadGatewayKey(s, "Start", "Blocked_HELO");

    const std::string spam = ReadGatewayKey(s, "Start", "Spamfilter");
    // Spamfilter is read by position: a '5' first turns on the HTML check at any size, and a '5'
    // as the twelfth character rejects literal HELO names. A value shorter than 12 leaves the
    // second off.
    s.HtmlCheckAnySize = !spam.empty() && spam[0] == '5';
    s.RejectLiteralHelo = spam.size() >= 12 && spam[11] == '5';

    const std::string info = ReadGatewayKey(s, "Start", "DaemonInfo");
    s.ReplyFooter.clear();
    if (!info.empty()) {
        std::string footer = info;
        // "|" becomes a blank, so DaemonInfo "a|b" gives the footer ". a b".
        for (char& c : footer)
            if (c == '|') c = ' ';
        s.ReplyFooter = ". " + footer;
    }
}

void Server::RefreshSettings() {
    const int64_t now = clock.Now();
    const LocalTime t = BreakDown(now);
    settings.CurrentYear = t.year;
    settings.CurrentMonth = t.month;
    // The year and month are kept current on every call, but the keys are read only after 60
    // seconds. With LastRefresh 1000, a call at 1059 returns here and one at 1060 reads. Because
    // of llabs, a clock set back by more than 59 seconds also reads.
    if (settings.Refreshed && std::llabs(now - settings.LastRefresh) <= 59) return;
    settings.Refreshed = true;
    settings.LastRefresh = now;

    ReadStartKeys(settings, registry);

    stats.Cap();
    ExpireDosEntries();

    const int hourMark = t.hour + 1;
    // Greylist ageing and the status label run only when the hour differs from the last refresh
    // that got this far.
    if (hourMark == settings.HourMark) return;
    settings.HourMark = hourMark;
    AgeGreylist();
    ShowStat();
}

void Server::ReloadSettings() {
    // Clearing Refreshed skips only the 60-second wait; the hour check still decides the ageing.
    settings.Refreshed = false;
    RefreshSettings();
}

}  // namespace velmora
