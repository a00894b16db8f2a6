// The configuration dialog: its rules as tables, and the dialog driven over a started server.
#include "ui/config_dialog.h"

#include <gtest/gtest.h>

#include <QMessageBox>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/ipv4.h"
#include "protect/shared_state.h"
#include "ui/ansi_text.h"
#include "ui_fixture.h"

namespace velmora {
namespace {

TEST(ConfigRules, OptionWordFromTheControls) {
    struct Case {
        OptionControls controls;
        uint32_t want;
    };
    auto with = [](auto set) {
        OptionControls c;
        c.rblReaction = "Reject mail";
        set(c);
        return c;
    };
    const Case cases[] = {
        {with([](OptionControls&) {}), 0},
        {with([](OptionControls& c) { c.dynHelo = true; }), 1},
        {with([](OptionControls& c) { c.rblReaction = "X-RBL-Warning"; }), 2},
        {with([](OptionControls& c) { c.rblReaction = "x-lower"; }), 0},
        {with([](OptionControls& c) { c.spamFilter = true; }), 4},
        {with([](OptionControls& c) { c.greylist = true; }), 8},
        {with([](OptionControls& c) { c.dosCheck = true; }), 16},
        {with([](OptionControls& c) { c.logIndex = 1; }), 32},
        {with([](OptionControls& c) { c.logIndex = 3; }), 96},
        {with([](OptionControls& c) { c.dos6h = true; }), 128},
        {with([](OptionControls& c) { c.auth = true; }), 256},
        {with([](OptionControls& c) { c.tarpit = true; }), 512},
        {with([](OptionControls& c) {
             c = OptionControls{true, "X-RBL-Warning", true, true, true, 3, true, true, true};
         }),
         1023},
    };
    for (const Case& c : cases) EXPECT_EQ(ComputeOptionWord(c.controls), c.want);
}

TEST(ConfigRules, ReplaceAndListNormalising) {
    struct Case {
        const char* text;
        const char* find;
        const char* replacement;
        const char* want;
    };
    const Case cases[] = {
        {"a.example,b.example", ",", " ", "a.example b.example"},
        {"a   b", "  ", " ", "a  b"},  // a run of three blanks leaves two
        {"a    b", "  ", " ", "a  b"},
        {"aaa", "a", "aa", "aaaaaa"},  // inserted text is not searched again
        {"", ",", " ", ""},
        {"x,,y", ",", "", "xy"},
    };
    for (const Case& c : cases) EXPECT_EQ(Replace(c.text, c.find, c.replacement), c.want) << c.text;

    struct ListCase {
        const char* text;
        const char* want;
    };
    const ListCase lists[] = {
        {"a.example,b.example", "a.example b.example"},
        {"10.0.0.0/8, 192.168.0.0/16", "10.0.0.0/8 192.168.0.0/16"},
        {" a , b ", " a  b "},  // three blanks in a row leave two
        {"a,,,b", "a  b"},
    };
    for (const ListCase& c : lists) EXPECT_EQ(NormaliseList(c.text), c.want) << c.text;
}

TEST(ConfigRules, MailSizeField) {
    struct Case {
        const char* text;
        int32_t want;
    };
    const Case cases[] = {{"5", 5242880},    {"0", 1048576}, {"", 1048576},   {"ab", 1048576},
                          {"99", 103809024}, {"1", 1048576}, {"-3", 1048576}, {"2x", 2097152}};
    for (const Case& c : cases) EXPECT_EQ(MailSizeFromField(c.text), c.want) << c.text;
}

TEST(ConfigRules, ValuesTheSettingsFileWouldGiveBackOtherwiseAreRefused) {
    // 255 characters whose cut at 254 turns the last network /16 into /1.
    std::string trusted;
    while (trusted.size() < 244) trusted += "10.1.2.3 ";
    trusted = trusted.substr(0, 244) + "10.0.0.0/16";
    ASSERT_EQ(trusted.size(), 255u);
    SmtpSettings fits;
    fits.OptionFlags = 1023;
    fits.MaxMailSize = 5 * 1048576;
    fits.RblZone = "bl.example.org";
    fits.Trusted = trusted.substr(1);
    fits.CmpHelo = "yahoo. hotmail.=.outlook. ";  // blanks around a value are not part of it
    fits.BlockedHeloList = std::string(254 - std::string("1023,5,-,").size(), 'h');
    struct Case {
        const char* name;
        std::function<void(SmtpSettings&)> change;
        SaveRefusal::Field field;
        const char* says;
    };
    const Case cases[] = {
        {"all fit", [](SmtpSettings&) {}, SaveRefusal::None, ""},
        {"Trusted of 255", [&](SmtpSettings& s) { s.Trusted = trusted; }, SaveRefusal::Trusted,
         "Trusted IPs: at most 254 characters can be saved; the text has 255."},
        {"quoted Trusted", [](SmtpSettings& s) { s.Trusted = "'10.0.0.1 10.0.0.2'"; },
         SaveRefusal::Trusted, "the next start would read \"10.0.0.1 10.0.0.2\""},
        {"zone of 255", [](SmtpSettings& s) { s.RblZone = std::string(251, 'z') + ".org"; },
         SaveRefusal::Zone, "RBL/DNSBL: at most 254"},
        {"Sender=Helo of 300", [](SmtpSettings& s) { s.CmpHelo = std::string(300, 'c'); },
         SaveRefusal::SenderHelo, "Sender=Helo: at most 254"},
        // The HELO list shares the Opts key: its room is what the option word and size leave.
        {"Blocked Helo one too long", [](SmtpSettings& s) { s.BlockedHeloList += "h"; },
         SaveRefusal::BlockedHelo, "Blocked Helo: at most 245 characters"},
        {"size beyond the key",
         [](SmtpSettings& s) {
             s.MaxMailSize = INT32_MAX;
             s.BlockedHeloList = "h";
         },
         SaveRefusal::MailSize, "Mail size limit: at most 2047 MB"},
    };
    for (const Case& c : cases) {
        SmtpSettings want = fits;
        c.change(want);
        const SaveRefusal refusal = CheckReadBack(want);
        EXPECT_EQ(refusal.field, c.field) << c.name;
        EXPECT_NE(refusal.message.find(c.says), std::string::npos)
            << c.name << ": " << refusal.message;
    }
}

TEST(ConfigRules, TlsFieldsThatCannotBeSavedAreRefused) {
    struct Case {
        const char* name;
        std::string certificate;
        std::string key;
        std::string port;
        SaveRefusal::Field field;
        int wantPort;
    };
    const std::string cert = "/etc/ssl/certs/mx.pem";
    const std::string key = "/etc/ssl/private/mx.key";
    const Case cases[] = {
        {"none", "", "", "", SaveRefusal::None, 0},
        {"both", cert, key, "", SaveRefusal::None, 0},
        {"both and a port", cert, key, " 465 ", SaveRefusal::None, 465},
        {"port without a certificate", "", "", "465", SaveRefusal::None, 465},
        {"certificate alone", cert, "", "", SaveRefusal::TlsKey, 0},
        {"key alone", "", key, "", SaveRefusal::TlsCertificate, 0},
        {"port 0", cert, key, "0", SaveRefusal::TlsPort, 0},
        {"port too high", cert, key, "65536", SaveRefusal::TlsPort, 0},
        {"port with letters", cert, key, "46x", SaveRefusal::TlsPort, 0},
        {"path the file would cut", "/" + std::string(260, 'c'), key, "",
         SaveRefusal::TlsCertificate, 0},
        {"quoted path", cert, "'" + key + "'", "", SaveRefusal::TlsKey, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int port = -1;
        const SaveRefusal refusal = CheckTlsFields(c.certificate, c.key, c.port, &port);
        EXPECT_EQ(refusal.field, c.field) << refusal.message;
        EXPECT_EQ(refusal.message.empty(), c.field == SaveRefusal::None);
        if (c.field == SaveRefusal::None) {
            EXPECT_EQ(port, c.wantPort);
        }
    }
}

TEST(ConfigRules, ProxyAndMetricsFields) {
    const std::vector<std::tuple<std::string, std::string, SaveRefusal::Field>> cases = {
        {"", "", SaveRefusal::None},
        {"10.0.0.5 192.0.2.0/24 -192.0.2.9", "127.0.0.1:9325", SaveRefusal::None},
        {"10.0.0.5 lb.example", "", SaveRefusal::ProxyFrom},
        {"10.0.0.0/40", "", SaveRefusal::ProxyFrom},
        {"10.0.0.5 " + std::string(300, '1'), "", SaveRefusal::ProxyFrom},  // cut by the reader
        {"", "9325", SaveRefusal::MetricsListen},
        {"", "localhost:9325", SaveRefusal::MetricsListen},
        {"", "127.0.0.1:70000", SaveRefusal::MetricsListen},
    };
    for (const auto& [proxies, metrics, field] : cases) {
        const SaveRefusal refusal = CheckFleetFields(proxies, metrics);
        EXPECT_EQ(refusal.field, field) << proxies.substr(0, 40) << " / " << metrics;
        EXPECT_EQ(refusal.message.empty(), field == SaveRefusal::None) << refusal.message;
    }
}

class ConfigDialogTest : public WindowTest {
  protected:
    ConfigDialog& Open() {
        window.ShowConfigDialog();
        EXPECT_NE(window.configDialog(), nullptr);
        return *window.configDialog();
    }
    ConfigDialog& Reopen() {
        if (window.configDialog() != nullptr) window.configDialog()->close();
        DeleteClosed();
        return Open();
    }
};

TEST_F(ConfigDialogTest, LoadShowsTheSettings) {
    WriteSmtpSection("Opts=" +
                     std::to_string(OptDynHelo | OptRblWarn | OptDosCheck | OptDos6h | OptAuth |
                                    (2 << kOptLogLevelShift) | OptTarpit) +
                     ",7,-,bad.example dyn.example\r\nRBL=bl.example.org\r\nTrusted=10.0.0.0/8 "
                     "127.0.0.0/8\r\nCmpHelo=yahoo.\r\nDoS=C0000205 C0000207\r\n");
    Start();
    ConfigDialog& d = Open();
    EXPECT_EQ(d.windowTitle(), QStringLiteral("SMTP Configuration"));
    EXPECT_EQ(d.TxtMax->text(), QStringLiteral("7"));
    EXPECT_TRUE(d.ChkDyn->isChecked());
    EXPECT_FALSE(d.ChkSpam->isChecked());
    EXPECT_FALSE(d.ChkGrey->isChecked());
    EXPECT_TRUE(d.ChkDoS->isChecked());
    EXPECT_TRUE(d.ChkAuth->isChecked());
    // Tarpit needs greylisting: disabled and unchecked although its bit is set.
    EXPECT_FALSE(d.ChkTar->isEnabled());
    EXPECT_FALSE(d.ChkTar->isChecked());
    EXPECT_EQ(d.CmbRBL->currentText(), QStringLiteral("X-RBL-Warning"));
    EXPECT_EQ(d.CmbLog->currentText(), QStringLiteral("Warnings"));
    EXPECT_EQ(d.TxtRbl->text(), QStringLiteral("bl.example.org"));
    EXPECT_EQ(d.TxtHelo->text(), QStringLiteral("bad.example dyn.example"));
    EXPECT_EQ(d.TxtTr->text(), QStringLiteral("10.0.0.0/8 127.0.0.0/8"));
    EXPECT_EQ(d.TxtHS->text(), QStringLiteral("yahoo."));
    EXPECT_TRUE(d.OptDoS1->isChecked());
    EXPECT_FALSE(d.OptDoS0->isChecked());
    ASSERT_EQ(d.CmbDoS->count(), 2);
    EXPECT_EQ(d.CmbDoS->itemText(0), QStringLiteral("192.0.2.5"));
    EXPECT_EQ(d.CmbDoS->itemText(1), QStringLiteral("192.0.2.7"));
}

TEST_F(ConfigDialogTest, ProxyAndMetricsFieldsWriteOnlyWhatChanged) {
    Start();
    ConfigDialog& d = Open();
    EXPECT_EQ(d.TxtProxyFrom->text(), QString());
    EXPECT_EQ(d.TxtMetrics->text(), QString());
    d.CmdOK->click();
    EXPECT_EQ(h.folder.read("TAVELKIN.INI").find("ProxyFrom"), std::string::npos);
    EXPECT_EQ(h.folder.read("TAVELKIN.INI").find("MetricsListen"), std::string::npos);

    ConfigDialog& again = Reopen();
    again.TxtProxyFrom->setText(QStringLiteral("10.0.0.5,10.0.0.6"));
    again.TxtMetrics->setText(QStringLiteral(" 127.0.0.1:9325 "));
    again.CmdOK->click();
    EXPECT_FALSE(again.isVisible());
    EXPECT_EQ(SmtpKey("ProxyFrom"), "10.0.0.5 10.0.0.6");
    EXPECT_EQ(SmtpKey("MetricsListen"), "127.0.0.1:9325");
    // The proxies are in force for the next connection.
    EXPECT_EQ(h.server.smtp.ProxyFrom, "10.0.0.5 10.0.0.6");

    ConfigDialog& third = Reopen();
    EXPECT_EQ(third.TxtProxyFrom->text(), QStringLiteral("10.0.0.5 10.0.0.6"));
    EXPECT_EQ(third.TxtMetrics->text(), QStringLiteral("127.0.0.1:9325"));
    third.TxtMetrics->setText(QStringLiteral("127.0.0.1"));
    third.CmdOK->click();
    EXPECT_TRUE(third.isVisible());
    QMessageBox* box = third.findChild<QMessageBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->text().startsWith(QStringLiteral("Metrics: an IPv4 address and a port")));
    EXPECT_EQ(SmtpKey("MetricsListen"), "127.0.0.1:9325");
}

TEST_F(ConfigDialogTest, TlsFieldsShowTheKeysAndOkWritesOnlyWhatChanged) {
    Start();
    ConfigDialog& d = Open();
    EXPECT_EQ(d.TxtTlsCert->text(), QString());
    EXPECT_EQ(d.TxtTlsPort->text(), QString());
    EXPECT_FALSE(d.ChkAuthClear->isChecked());
    d.CmdOK->click();
    // Untouched, the keys stay missing: the server behaves as it always did.
    EXPECT_EQ(h.folder.read("TAVELKIN.INI").find("Tls"), std::string::npos);
    EXPECT_EQ(h.folder.read("TAVELKIN.INI").find("AuthWithoutTls"), std::string::npos);

    ConfigDialog& again = Reopen();
    again.pickFile = [](const QString& title, const QString& start) {
        EXPECT_EQ(start, QStringLiteral("/etc/ssl"));
        return title.contains(QStringLiteral("key")) ? QStringLiteral("/etc/ssl/private/mx.key")
                                                     : QStringLiteral("/etc/ssl/certs/mx.pem");
    };
    again.CmdTlsCert->click();
    again.CmdTlsKey->click();
    EXPECT_EQ(again.TxtTlsCert->text(), QStringLiteral("/etc/ssl/certs/mx.pem"));
    EXPECT_EQ(again.TxtTlsKey->text(), QStringLiteral("/etc/ssl/private/mx.key"));
    again.TxtTlsPort->setText(QStringLiteral("465"));
    again.ChkAuthClear->setChecked(true);
    again.CmdOK->click();
    EXPECT_FALSE(again.isVisible());
    EXPECT_EQ(SmtpKey("TlsCertificate"), "/etc/ssl/certs/mx.pem");
    EXPECT_EQ(SmtpKey("TlsKey"), "/etc/ssl/private/mx.key");
    EXPECT_EQ(SmtpKey("TlsPort"), "465");
    EXPECT_EQ(SmtpKey("AuthWithoutTls"), "1");
    EXPECT_TRUE(h.server.smtp.AuthWithoutTls);

    // Shown as saved; a picker answered with nothing leaves the field alone.
    ConfigDialog& third = Reopen();
    third.pickFile = [](const QString&, const QString& start) {
        EXPECT_EQ(start, QStringLiteral("/etc/ssl/certs"));
        return QString();
    };
    third.CmdTlsCert->click();
    EXPECT_EQ(third.TxtTlsCert->text(), QStringLiteral("/etc/ssl/certs/mx.pem"));
    EXPECT_EQ(third.TxtTlsPort->text(), QStringLiteral("465"));
    EXPECT_TRUE(third.ChkAuthClear->isChecked());
    third.TxtTlsKey->clear();
    third.CmdOK->click();
    EXPECT_TRUE(third.isVisible());
    QMessageBox* box = third.findChild<QMessageBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->text().startsWith(QStringLiteral("TLS certificate and TLS key go together")));
    EXPECT_EQ(SmtpKey("TlsKey"), "/etc/ssl/private/mx.key");
}

TEST_F(ConfigDialogTest, SharedStateFieldShowsTheKeyAndOkRefusesATextThatNamesNoStore) {
    WriteSmtpSection("SharedState=redis://10.0.0.5:6379/0\r\n");
    Start();
    ConfigDialog& d = Open();
    EXPECT_EQ(d.TxtShared->text(), QStringLiteral("redis://10.0.0.5:6379/0"));
    d.TxtShared->setText(QStringLiteral("10.0.0.6:6379"));
    d.CmdOK->click();
    EXPECT_TRUE(d.isVisible());
    QMessageBox* box = d.findChild<QMessageBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->text().startsWith(QStringLiteral("Shared state: ")));
    EXPECT_EQ(SmtpKey("SharedState"), "redis://10.0.0.5:6379/0");
    d.TxtShared->setText(QStringLiteral("unix:/run/redis/redis.sock"));
    d.CmdOK->click();
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(SmtpKey("SharedState"), "unix:/run/redis/redis.sock");
}

// Records what the dialog's buttons tell the fleet's store.
class RecordingStore : public SharedState {
  public:
    std::vector<std::string> told;
    bool MeetGrey(uint32_t, int, int64_t, int64_t, GreyAnswer) override { return false; }
    void ConfirmGrey(uint32_t, int, int64_t, int64_t) override {}
    bool AskPeer(uint32_t, const std::string&, PeerAnswer) override { return false; }
    void NoteStrike(uint32_t, bool, int64_t, int64_t) override {}
    void RemoveBlock(uint32_t peer) override { told.push_back("remove " + DottedQuad(peer)); }
    void NoteListed(uint32_t, const std::string&, bool, int64_t) override {}
    void ClearGrey() override { told.push_back("clear grey"); }
    void ClearListed() override { told.push_back("clear listed"); }
    bool Healthy() const override { return true; }
};

TEST_F(ConfigDialogTest, ClearAndRemoveActOnTheSharedStoreToo) {
    WriteSmtpSection("DoS=C0000205\r\n");
    Start();
    RecordingStore store;
    h.server.shared = &store;
    ConfigDialog& d = Open();
    d.CmdRbl->click();
    d.CmdGrey->click();
    d.CmdDosClear->click();
    EXPECT_EQ(store.told,
              (std::vector<std::string>{"clear listed", "clear grey", "remove 192.0.2.5"}));
    h.server.shared = nullptr;
}

TEST_F(ConfigDialogTest, ControlsCarryTheirCaptionsAndLimits) {
    Start();
    ConfigDialog& d = Open();
    struct Limit {
        QLineEdit* box;
        int length;
    };
    for (const Limit l : {Limit{d.TxtRbl, 64}, Limit{d.TxtHelo, 230}, Limit{d.TxtHS, 128},
                          Limit{d.TxtTr, 255}, Limit{d.TxtMax, 2}})
        EXPECT_EQ(l.box->maxLength(), l.length);
    struct Caption {
        QAbstractButton* button;
        const char* text;
    };
    for (const Caption c :
         {Caption{d.CmdRbl, "Clear cache"},
          Caption{d.ChkDyn, "Also block typical dynamic IP Helos"},
          Caption{d.CmdDosClear, "Remo&ve"}, Caption{d.OptDoS0, "&1 h"}, Caption{d.OptDoS1, "&6 h"},
          Caption{d.CmdBl, "&Edit"}, Caption{d.CmdGrey, "C&lear"},
          Caption{d.ChkAuth, "&Allow AUTH"}, Caption{d.ChkDoS, "&DoS check"},
          Caption{d.ChkGrey, "&Greylisting"}, Caption{d.ChkTar, "Tarp&it"},
          Caption{d.ChkSpam, "&Spam filter"}, Caption{d.CmdHelp, "&Help"},
          Caption{d.CmdCancel, "&Cancel"}, Caption{d.CmdOK, "&OK"}})
        EXPECT_EQ(c.button->text(), QString::fromLatin1(c.text));
    QStringList labels;
    for (QLabel* l : d.findChildren<QLabel*>()) labels << l->text();
    for (const char* text : {"&RBL/DNSBL:", "If &blacklisted:", "Bloc&ked Helo:", "Se&nder=Helo:",
                             "C&urrent DoS:", "Block DoS IPs for:", "&Trusted IPs:", "Special IPs:",
                             "Greylist:", "&Mail size limit:", "MB", "&Write log:"})
        EXPECT_TRUE(labels.contains(QString::fromLatin1(text))) << text;
    EXPECT_EQ(d.CmbLog->count(), 4);
    EXPECT_EQ(d.CmbRBL->count(), 2);
    EXPECT_TRUE(d.CmdOK->isDefault());
}

TEST_F(ConfigDialogTest, OkAppliesAndSavesTheFullState) {
    Start();
    ConfigDialog& d = Open();
    d.ChkDyn->setChecked(true);
    d.CmbRBL->setCurrentIndex(1);
    d.ChkGrey->click();
    d.ChkTar->setChecked(true);
    d.CmbLog->setCurrentIndex(2);
    d.OptDoS1->setChecked(true);
    d.ChkSpam->setChecked(false);
    d.ChkDoS->setChecked(false);
    d.ChkAuth->setChecked(false);
    d.TxtRbl->setText(QStringLiteral("  bl.example.org "));
    d.TxtHelo->setText(QStringLiteral("a.example,b.example, c.example "));
    d.TxtTr->setText(QStringLiteral("10.0.0.0/8,  192.168.0.0/16 "));
    d.TxtHS->setText(QStringLiteral("yahoo.,hotmail.=.outlook."));
    d.TxtMax->setText(QStringLiteral("7"));
    d.CmdOK->click();

    const uint32_t word =
        OptDynHelo | OptRblWarn | OptGreylist | OptTarpit | OptDos6h | (2 << kOptLogLevelShift);
    EXPECT_EQ(h.server.smtp.OptionFlags, word);
    EXPECT_EQ(SmtpKey("Opts"), std::to_string(word) + ",7,-,a.example b.example c.example");
    EXPECT_EQ(SmtpKey("RBL"), "bl.example.org");
    EXPECT_EQ(SmtpKey("Trusted"), "10.0.0.0/8  192.168.0.0/16");
    EXPECT_EQ(SmtpKey("CmpHelo"), "yahoo. hotmail.=.outlook.");
    EXPECT_EQ(h.server.smtp.MaxMailSize, 7 * 1048576);
    EXPECT_FALSE(d.isVisible());
}

TEST_F(ConfigDialogTest, InvalidZoneKeepsTheDialogOpenWithOnlyTheOptionsApplied) {
    Start();
    const std::string trusted = h.server.smtp.Trusted;
    ConfigDialog& d = Open();
    d.ChkSpam->setChecked(true);
    d.TxtRbl->setText(QStringLiteral("bad zone!"));
    d.TxtTr->setText(QStringLiteral("1.2.3.4"));
    const int beeps = h.host.beeps;
    d.CmdOK->click();
    EXPECT_EQ(h.host.beeps, beeps + 1);
    EXPECT_TRUE(d.isVisible());
    EXPECT_NE(h.server.smtp.OptionFlags & OptSpamFilter, 0u);
    EXPECT_EQ(h.server.smtp.Trusted, trusted);
    EXPECT_TRUE(SmtpKey("Trusted").empty());
}

TEST_F(ConfigDialogTest, ZoneChangeEmptiesTheCacheAnUnchangedZoneKeepsIt) {
    WriteSmtpSection("RBL=bl.example.org\r\n");
    h.folder.write("SMTP.RBL",
                   "Velmora-SMTP RBL Cache File. Do not edit.\r\n192.0.2.7=-2\r\n192.0.2.8=+2\r\n");
    Start();
    ASSERT_EQ(h.server.RblCacheCount(), 2);
    window.RefreshStatus();
    EXPECT_EQ(window.statusLabel().text(), QStringLiteral("RBL: 2  "));

    Open().CmdOK->click();
    EXPECT_EQ(h.server.RblCacheCount(), 2);

    ConfigDialog& d = Reopen();
    d.TxtRbl->setText(QStringLiteral("other.example.net"));
    d.CmdOK->click();
    EXPECT_EQ(h.server.RblCacheCount(), 0);
    EXPECT_EQ(h.server.smtp.RblZone, "other.example.net");
    EXPECT_EQ(SmtpKey("RBL"), "other.example.net");
    EXPECT_TRUE(window.statusLabel().text().isEmpty());
}

TEST_F(ConfigDialogTest, ClearButtonsActAtOnceEvenWhenCancelled) {
    WriteSmtpSection("RBL=bl.example.org\r\n");
    h.folder.write("SMTP.RBL",
                   "Velmora-SMTP RBL Cache File. Do not edit.\r\n192.0.2.7=-2\r\n192.0.2.8=+2\r\n");
    h.folder.write("SMTP.GRY", std::string("\1\0\0\0\2\0\0\0\3\0\0\0", 12));
    Start();
    ASSERT_EQ(h.server.GreyCount(), 3);
    ConfigDialog& d = Open();
    d.CmdRbl->click();  // listed answers only
    EXPECT_EQ(h.server.RblCacheCount(), 1);
    d.CmdGrey->click();
    EXPECT_EQ(h.server.GreyCount(), 0);
    EXPECT_EQ(window.statusLabel().text(), QStringLiteral("RBL: 1  "));
    d.TxtTr->setText(QStringLiteral("1.2.3.4"));
    d.CmdCancel->click();
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(h.server.GreyCount(), 0);
    EXPECT_NE(h.server.smtp.Trusted, "1.2.3.4");
}

TEST_F(ConfigDialogTest, RemoveReleasesTheShownAddress) {
    WriteSmtpSection("DoS=C0000205 C0000207\r\n");
    Start();
    ConfigDialog& d = Open();
    ASSERT_EQ(d.CmbDoS->count(), 2);
    d.CmbDoS->setCurrentIndex(1);
    d.CmdDosClear->click();
    ASSERT_EQ(d.CmbDoS->count(), 1);
    EXPECT_EQ(d.CmbDoS->itemText(0), QStringLiteral("192.0.2.5"));
    EXPECT_EQ(h.server.dos.BlockedList(), std::vector<std::string>{"192.0.2.5"});
}

TEST_F(ConfigDialogTest, StoredValuesLongerThanTheTypingLimitsComeBackWhole) {
    std::string zone;
    for (int i = 0; i < 8; ++i) zone += "zone" + std::to_string(i) + "x.";
    zone += "example.org";
    ASSERT_GT(zone.size(), 64u);
    std::string senderHelo;
    for (int i = 0; i < 15; ++i) senderHelo += "host" + std::to_string(i) + ".example ";
    senderHelo.pop_back();
    ASSERT_GT(senderHelo.size(), 128u);
    WriteSmtpSection("Opts=0,150,-,\r\nRBL=" + zone + "\r\nCmpHelo=" + senderHelo + "\r\n");
    h.folder.write("SMTP.RBL",
                   "Velmora-SMTP RBL Cache File. Do not edit.\r\n192.0.2.7=-2\r\n192.0.2.8=+2\r\n");
    Start();
    ASSERT_EQ(h.server.smtp.RblZone, zone);
    ASSERT_EQ(h.server.RblCacheCount(), 2);
    ConfigDialog& d = Open();
    EXPECT_EQ(d.TxtMax->text(), QStringLiteral("150"));
    EXPECT_EQ(ToAnsi(d.TxtRbl->text()), zone);
    EXPECT_EQ(ToAnsi(d.TxtHS->text()), senderHelo);
    d.CmdOK->click();
    EXPECT_EQ(h.server.smtp.MaxMailSize, 150 * 1048576);
    EXPECT_EQ(SmtpKey("Opts"), "0,150,-,");
    EXPECT_EQ(SmtpKey("RBL"), zone);
    EXPECT_EQ(SmtpKey("CmpHelo"), senderHelo);
    // An unchanged zone keeps the cache.
    EXPECT_EQ(h.server.RblCacheCount(), 2);
}

TEST_F(ConfigDialogTest, OkRefusesATrustedListTheNextStartWouldReadCut) {
    Start();
    const std::string before = h.server.smtp.Trusted;
    std::string trusted;
    while (trusted.size() < 244) trusted += "10.1.2.3 ";
    trusted = trusted.substr(0, 244) + "10.0.0.0/16";
    ConfigDialog& d = Open();
    d.TxtTr->setText(FromAnsi(trusted));
    ASSERT_EQ(d.TxtTr->text().size(), 255);
    d.CmdOK->click();

    EXPECT_TRUE(d.isVisible());
    QMessageBox* box = d.findChild<QMessageBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_TRUE(box->text().startsWith(QStringLiteral("Trusted IPs: at most 254 characters")))
        << box->text().toStdString();
    EXPECT_EQ(h.server.smtp.Trusted, before);
    EXPECT_TRUE(SmtpKey("Trusted").empty());

    // One character less fits and comes back whole at the next start.
    box->close();
    d.TxtTr->setText(FromAnsi(trusted.substr(1)));
    d.CmdOK->click();
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(SmtpKey("Trusted"), trusted.substr(1));
    EXPECT_EQ(LoadSmtpSettings(h.server.settings).Trusted, trusted.substr(1));
}

TEST_F(ConfigDialogTest, OverlongTextCanOnlyShrinkUntilItIsWithinTheLimit) {
    WriteSmtpSection("CmpHelo=" + std::string(150, 'h') + "\r\n");
    Start();
    QLineEdit* box = Open().TxtHS;
    box->end(false);
    box->insert(QStringLiteral("x"));
    EXPECT_EQ(box->text().size(), 150);
    // Still above the limit: nothing can be added back.
    box->backspace();
    box->insert(QStringLiteral("x"));
    EXPECT_EQ(box->text().size(), 149);
    box->setSelection(0, 60);
    box->del();
    ASSERT_EQ(box->text().size(), 89);
    box->end(false);
    box->insert(QString(60, QLatin1Char('y')));
    EXPECT_EQ(box->text().size(), 128);
}

TEST_F(ConfigDialogTest, GreylistingOffTakesTarpitWithIt) {
    WriteSmtpSection("Opts=" + std::to_string(OptGreylist | OptTarpit) + ",5,-,\r\n");
    Start();
    ConfigDialog& d = Open();
    EXPECT_TRUE(d.ChkTar->isEnabled());
    EXPECT_TRUE(d.ChkTar->isChecked());
    d.ChkGrey->click();
    EXPECT_FALSE(d.ChkTar->isChecked());
    EXPECT_FALSE(d.ChkTar->isEnabled());
    d.ChkGrey->click();
    EXPECT_TRUE(d.ChkTar->isEnabled());
    EXPECT_FALSE(d.ChkTar->isChecked());
    // A change made without a click has the same effect.
    d.ChkTar->setChecked(true);
    d.ChkGrey->setChecked(false);
    EXPECT_FALSE(d.ChkTar->isChecked());
    EXPECT_FALSE(d.ChkTar->isEnabled());
    d.CmdOK->click();
    EXPECT_EQ(h.server.smtp.OptionFlags & (OptGreylist | OptTarpit), 0u);
    ConfigDialog& again = Reopen();
    EXPECT_FALSE(again.ChkTar->isEnabled());
}

TEST_F(ConfigDialogTest, SizeZeroGivesOneMegabyte) {
    Start();
    ConfigDialog& d = Open();
    d.TxtMax->setText(QStringLiteral("0"));
    d.CmdOK->click();
    EXPECT_EQ(h.server.smtp.MaxMailSize, 1048576);
    EXPECT_EQ(SmtpKey("Opts").substr(0, 4), "0,1,");
}

TEST_F(ConfigDialogTest, EditOpensTheSpecialIpFileOrBeeps) {
    Start();
    ConfigDialog& d = Open();
    const int beeps = h.host.beeps;
    d.CmdBl->click();
    EXPECT_EQ(h.host.beeps, beeps + 1);
    EXPECT_TRUE(opened.empty());
    h.folder.write("SMTP_IP.TXT", "192.0.2.9\r\n");
    d.CmdBl->click();
    EXPECT_EQ(opened, std::vector<std::string>{h.folder.path() + "/SMTP_IP.TXT"});
    d.CmdHelp->click();  // no SMTP.HTM: the window's help beeps
    EXPECT_EQ(h.host.beeps, beeps + 2);
}

TEST_F(ConfigDialogTest, LoadMovesTheMainWindowBackOntoTheScreen) {
    Start();
    const int screenWidth = window.ScreenWidthTwips();
    window.SetGeometryTwips(TwipRect{screenWidth - 1500, 300, 6000, 3000});
    Open();
    const TwipRect g = window.GeometryTwips();
    EXPECT_NEAR(g.left + g.width, screenWidth, 30);
}

}  // namespace
}  // namespace velmora
