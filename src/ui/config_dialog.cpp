// The dialog loads the server's settings when it opens; the buttons on the learned state act
// on the server's tables at once, as the operator expects.
#include "ui/config_dialog.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <vector>

#include "address/address_syntax.h"
#include "base/config_readers.h"
#include "base/text_util.h"
#include "protect/ip_lists.h"
#include "server/server.h"
#include "ui/adjust_fonts.h"
#include "ui/ansi_text.h"
#include "ui/main_window.h"

namespace velmora {

namespace {

// Typing limits per box; LimitTyping lets a longer stored value stand, and kMaxSizeLength keeps a
// typed size to two digits of megabytes.
constexpr int kRblLength = 64;
constexpr int kHeloLength = 230;
constexpr int kSenderHeloLength = 128;
constexpr int kTrustedLength = 255;
constexpr int kMaxSizeLength = 2;
constexpr int kTlsPortLength = 5;
constexpr int kMetricsLength = 21;  // 255.255.255.255:65535
// Weight of the "Write log" index in the option word: 32 is 1 << kOptLogLevelShift, so indexes 0
// to 3 land in the OptLogLevel bits.
constexpr uint32_t kLogIndexWeight = 32;

// A text box limits what the operator types, not what it is given: a longer stored value shows
// whole and can only shrink, so OK never cuts a list, zone or size the file held.
void LimitTyping(QLineEdit* box, int limit) {
    box->setMaxLength(limit);
    // Each change moves the limit to the larger of the typing limit and the current length. A
    // stored 300-character text in a 255-limit box can be edited down but not grown, and the limit
    // falls back to 255 once the text is that short.
    QObject::connect(box, &QLineEdit::textChanged, box, [box, limit](const QString& text) {
        box->setMaxLength(std::max(limit, static_cast<int>(text.size())));
    });
}

void SetStoredText(QLineEdit* box, int limit, const QString& text) {
    // The limit is raised before setText because QLineEdit cuts a set text to its maximum length.
    box->setMaxLength(std::max(limit, static_cast<int>(text.size())));
    box->setText(text);
}

// Why a text key would not come back as written: the cut of the reader's buffer, or quotes.
std::string TextRefusal(const char* label, const std::string& value, const std::string& back,
                        size_t room) {
    const std::string wanted = Trim(value);
    // Empty means the key reads back as the trimmed value. Otherwise an over-long text gets the
    // length message, and any other difference gets the message quoting what would be read.
    if (back == wanted) return {};
    if (wanted.size() > room)
        return std::string(label) + ": at most " + std::to_string(room) +
               " characters can be saved; the text has " + std::to_string(wanted.size()) + ".";
    return std::string(label) + " cannot be saved as entered: the next start would read \"" + back +
           "\".";
}

// The buddy gives the label's & shortcut its target box; labels made without one have no box to
// focus.
QLabel* LabelFor(const char* text, QWidget* buddy, QWidget* parent) {
    auto* label = new QLabel(QString::fromLatin1(text), parent);
    if (buddy != nullptr) label->setBuddy(buddy);
    return label;
}

}  // namespace

// Each control adds its bit, and the log index adds index × 32. Dynamic HELO, greylisting and
// "Warnings" (index 2) give 1 + 8 + 64 = 73. An index of -1, as a combo box reports with no
// selection, counts as 0.
uint32_t ComputeOptionWord(const OptionControls& c) {
    uint32_t word = 0;
    if (c.dynHelo) word += OptDynHelo;
    // Of the two choices, only "X-RBL-Warning" starts with X.
    if (!c.rblReaction.empty() && c.rblReaction[0] == 'X') word += OptRblWarn;
    if (c.spamFilter) word += OptSpamFilter;
    if (c.greylist) word += OptGreylist;
    if (c.dosCheck) word += OptDosCheck;
    word += static_cast<uint32_t>(c.logIndex < 0 ? 0 : c.logIndex) * kLogIndexWeight;
    if (c.auth) word += OptAuth;
    if (c.tarpit) word += OptTarpit;
    if (c.dos6h) word += OptDos6h;
    return word;
}

// Each match is replaced once and the search resumes after the inserted text, so the replacement
// is never searched again; an empty find returns the text as given.
std::string Replace(std::string text, std::string_view find, std::string_view replacement) {
    if (find.empty()) return text;
    size_t pos = 0;
    while ((pos = text.find(find, pos)) != std::string::npos) {
        text.replace(pos, find.size(), replacement);
        pos += replacement.size();
    }
    return text;
}

std::string NormaliseList(const std::string& text) {
    // Commas become blanks, then doubled blanks become one: "a, b,c" becomes "a  b c" and then "a
    // b c".
    return Replace(Replace(text, ",", " "), "  ", " ");
}

int32_t MailSizeFromField(const std::string& text) {
    // The field is read as megabytes, so "5" gives 5242880 bytes. Anything short of one megabyte
    // (0, a negative figure or NaN) gives 1048576, and "3000" would pass INT32_MAX, so it gives
    // INT32_MAX.
    const double bytes = std::round(LeadingNumber(text) * kBytesPerMegabyte);
    if (!(bytes >= kBytesPerMegabyte)) return kBytesPerMegabyte;
    if (bytes > INT32_MAX) return INT32_MAX;
    return static_cast<int32_t>(bytes);
}

// The keys are checked in this order: RBL zone, Trusted, Sender=Helo, blocked HELO list, size. The
// first whose stored text would read back differently is the one refused, with its field.
SaveRefusal CheckReadBack(const SmtpSettings& want) {
    struct TextKey {
        SaveRefusal::Field field;
        const char* label;
        const std::string& value;
    };
    for (const TextKey& key : {TextKey{SaveRefusal::Zone, "RBL/DNSBL", want.RblZone},
                               TextKey{SaveRefusal::Trusted, "Trusted IPs", want.Trusted},
                               TextKey{SaveRefusal::SenderHelo, "Sender=Helo", want.CmpHelo}}) {
        std::string why =
            TextRefusal(key.label, key.value, SmtpKeyAsRead(key.value), kSmtpKeyLength);
        if (!why.empty()) return SaveRefusal{key.field, why};
    }
    // The blocked HELO list shares its key with the option word and the size.
    const std::string opts = FormatOpts(want.OptionFlags, want.MaxMailSize, want.BlockedHeloList);
    SmtpSettings back;
    ParseOptsKey(SmtpKeyAsRead(opts), back);
    // The list's room is the key length less what the other Opts fields take. For "1,5,-,abc" that
    // is 9 − 3 = 6 characters, which leaves kSmtpKeyLength − 6 for the list.
    const size_t room = kSmtpKeyLength - (opts.size() - want.BlockedHeloList.size());
    std::string why = TextRefusal("Blocked Helo", want.BlockedHeloList, back.BlockedHeloList, room);
    if (!why.empty()) return SaveRefusal{SaveRefusal::BlockedHelo, why};
    // The size is compared after the same round trip, because Opts holds whole megabytes; the
    // message names INT32_MAX / 1048576, that is 2047 MB.
    if (back.MaxMailSize != want.MaxMailSize)
        return SaveRefusal{SaveRefusal::MailSize,
                           "Mail size limit: at most " +
                               std::to_string(INT32_MAX / kBytesPerMegabyte) + " MB can be saved."};
    return {};
}

// The port comes back through port, 0 for none. It is set only after the certificate and key texts
// have passed; an earlier refusal leaves it untouched.
SaveRefusal CheckTlsFields(const std::string& certificate, const std::string& key,
                           const std::string& portText, int* port) {
    for (const auto& [field, label, value] :
         {std::tuple{SaveRefusal::TlsCertificate, "TLS certificate", &certificate},
          std::tuple{SaveRefusal::TlsKey, "TLS key", &key}}) {
        std::string why = TextRefusal(label, *value, SmtpKeyAsRead(*value), kSmtpKeyLength);
        if (!why.empty()) return SaveRefusal{field, why};
    }
    // A certificate without a key, or a key without a certificate, is refused, and the focus goes
    // to the empty one.
    if (Trim(certificate).empty() != Trim(key).empty())
        return SaveRefusal{
            Trim(certificate).empty() ? SaveRefusal::TlsCertificate : SaveRefusal::TlsKey,
            "TLS certificate and TLS key go together: give both, or neither "
            "for a server without TLS."};
    const std::string text = Trim(portText);
    *port = text.empty() ? 0 : TlsPortFromKey(text);
    // Both tests apply: "443x" fails the digit test and "70000" gives 0, so both are refused,
    // while an empty text means no TLS port.
    if (!text.empty() && (*port == 0 || text.find_first_not_of("0123456789") != std::string::npos))
        return SaveRefusal{SaveRefusal::TlsPort,
                           "TLS port: a port from 1 to 65535, or empty for none."};
    return {};
}

// The PROXY list must read back unchanged, and every entry must parse as an address, range or
// prefix; only the first unusable entry is named. The metrics text may be empty, but otherwise it
// must yield a port.
SaveRefusal CheckFleetFields(const std::string& proxyFrom, const std::string& metricsListen) {
    std::string why =
        TextRefusal("PROXY from", proxyFrom, SmtpKeyAsRead(proxyFrom), kSmtpKeyLength);
    if (!why.empty()) return SaveRefusal{SaveRefusal::ProxyFrom, why};
    const std::vector<std::string> unusable = UnusableAddressEntries(proxyFrom);
    if (!unusable.empty())
        return SaveRefusal{
            SaveRefusal::ProxyFrom,
            "PROXY from: \"" + unusable.front() + "\" is no address, range (a-b) or prefix (a/n)."};
    const MetricsListen metrics = MetricsListenFromKey(metricsListen);
    if (!metrics.text.empty() && !metrics.Usable())
        return SaveRefusal{SaveRefusal::MetricsListen,
                           "Metrics: an IPv4 address and a port (127.0.0.1:9325), or empty for "
                           "none."};
    return {};
}

// An empty text is accepted at once and means no shared state. Any other text must read back
// unchanged and then parse, and ParseSharedStateKey's reason goes into the message.
SaveRefusal CheckSharedStateField(const std::string& text) {
    const std::string want = Trim(text);
    if (want.empty()) return {};
    std::string why = TextRefusal("Shared state", want, SmtpKeyAsRead(want), kSmtpKeyLength);
    if (!why.empty()) return SaveRefusal{SaveRefusal::SharedState, why};
    if (!ParseSharedStateKey(want, &why))
        return SaveRefusal{SaveRefusal::SharedState, "Shared state: " + why +
                                                         " (redis://HOST:PORT/DB or unix:PATH, "
                                                         "or empty for none)."};
    return {};
}

// Non-modal, so the main window stays usable. Load runs after BuildControls because it fills
// controls whose handlers are already connected.
ConfigDialog::ConfigDialog(MainWindow& window)
    : QDialog(&window, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint),
      window_(window) {
    setWindowTitle(QStringLiteral("SMTP Configuration"));
    setWindowIcon(window.windowIcon());
    setModal(false);
    BuildControls();
    Load();
}

// Made in the order the focus moves through them.
void ConfigDialog::BuildControls() {
    // The buttons are made between the option boxes and the TLS boxes, and Qt's default focus
    // chain follows creation order, so OK comes before the TLS fields.
    BuildFilterControls();
    BuildOptionControls();
    CmdHelp = new QPushButton(QStringLiteral("&Help"), this);
    CmdCancel = new QPushButton(QStringLiteral("&Cancel"), this);
    CmdOK = new QPushButton(QStringLiteral("&OK"), this);
    CmdOK->setDefault(true);
    CmdOK->setAutoDefault(true);
    BuildTlsAndFleetControls();
    // Both "..." pickers open their file dialog through pickFile, filtered to PEM files with all
    // files as the second choice.
    pickFile = [this](const QString& title, const QString& start) {
        return QFileDialog::getOpenFileName(this, title, start,
                                            QStringLiteral("PEM files (*.pem *.crt *.key);;"
                                                           "All files (*)"));
    };

    LayOutControls();
    ConnectControls();
}

void ConfigDialog::BuildFilterControls() {
    TxtRbl = new QLineEdit(this);
    LimitTyping(TxtRbl, kRblLength);
    CmbRBL = new QComboBox(this);
    CmbRBL->addItems({QStringLiteral("Reject mail"), QStringLiteral("X-RBL-Warning")});
    CmdRbl = new QPushButton(QStringLiteral("Clear cache"), this);
    TxtHelo = new QLineEdit(this);
    LimitTyping(TxtHelo, kHeloLength);
    ChkDyn = new QCheckBox(QStringLiteral("Also block typical dynamic IP Helos"), this);
    TxtHS = new QLineEdit(this);
    LimitTyping(TxtHS, kSenderHeloLength);
    CmbDoS = new QComboBox(this);
    CmdDosClear = new QPushButton(QStringLiteral("Remo&ve"), this);
    OptDoS0 = new QRadioButton(QStringLiteral("&1 h"), this);
    OptDoS1 = new QRadioButton(QStringLiteral("&6 h"), this);
    // The group ids are 0 for one hour and 1 for six hours; the stored bit follows OptDoS1 alone.
    dosHours_.addButton(OptDoS0, 0);
    dosHours_.addButton(OptDoS1, 1);
    TxtTr = new QLineEdit(this);
    LimitTyping(TxtTr, kTrustedLength);
}

void ConfigDialog::BuildOptionControls() {
    CmdBl = new QPushButton(QStringLiteral("&Edit"), this);
    CmdGrey = new QPushButton(QStringLiteral("C&lear"), this);
    TxtMax = new QLineEdit(this);
    LimitTyping(TxtMax, kMaxSizeLength);
    CmbLog = new QComboBox(this);
    CmbLog->addItems({QStringLiteral("No log"), QStringLiteral("Errors"),
                      QStringLiteral("Warnings"), QStringLiteral("All")});
    ChkAuth = new QCheckBox(QStringLiteral("&Allow AUTH"), this);
    ChkDoS = new QCheckBox(QStringLiteral("&DoS check"), this);
    ChkGrey = new QCheckBox(QStringLiteral("&Greylisting"), this);
    ChkTar = new QCheckBox(QStringLiteral("Tarp&it"), this);
    ChkSpam = new QCheckBox(QStringLiteral("&Spam filter"), this);
}

void ConfigDialog::BuildTlsAndFleetControls() {
    TxtTlsCert = new QLineEdit(this);
    CmdTlsCert = new QPushButton(QStringLiteral("..."), this);
    CmdTlsCert->setAccessibleName(QStringLiteral("Choose the TLS certificate file"));
    TxtTlsKey = new QLineEdit(this);
    CmdTlsKey = new QPushButton(QStringLiteral("..."), this);
    CmdTlsKey->setAccessibleName(QStringLiteral("Choose the TLS key file"));
    TxtTlsPort = new QLineEdit(this);
    // A plain maximum length is used here, since five digits is the longest valid port.
    TxtTlsPort->setMaxLength(kTlsPortLength);
    TxtProxyFrom = new QLineEdit(this);
    LimitTyping(TxtProxyFrom, kTrustedLength);
    TxtProxyFrom->setToolTip(QStringLiteral(
        "Load balancers whose connections begin with a PROXY header naming the client"));
    TxtMetrics = new QLineEdit(this);
    TxtMetrics->setMaxLength(kMetricsLength);
    TxtMetrics->setToolTip(
        QStringLiteral("ADDR:PORT of the /metrics and /healthz endpoint; read at the next start"));
    ChkAuthClear = new QCheckBox(QStringLiteral("AUTH without TLS"), this);
    TxtShared = new QLineEdit(this);
    TxtShared->setPlaceholderText(QStringLiteral("redis://HOST:PORT/DB (next start)"));
}

// The grid of the upper half, the lower half with the option boxes beside it, the buttons.
void ConfigDialog::LayOutControls() {
    // Each LayOut step returns the next free grid row, and the following step starts there.
    auto* grid = new QGridLayout;
    int row = LayOutFilters(grid);
    row = LayOutOptions(grid, row);
    LayOutTlsAndFleet(grid, row);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(CmdHelp);
    buttons->addStretch();
    buttons->addWidget(CmdCancel);
    buttons->addWidget(CmdOK);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

// Text boxes span columns 1 to 3, and action buttons sit beside their field in column 2.
int ConfigDialog::LayOutFilters(QGridLayout* grid) {
    int row = 0;
    grid->addWidget(LabelFor("&RBL/DNSBL:", TxtRbl, this), row, 0);
    grid->addWidget(TxtRbl, row++, 1, 1, 3);
    grid->addWidget(LabelFor("If &blacklisted:", CmbRBL, this), row, 0);
    grid->addWidget(CmbRBL, row, 1);
    grid->addWidget(CmdRbl, row++, 2);
    grid->addWidget(LabelFor("Bloc&ked Helo:", TxtHelo, this), row, 0);
    grid->addWidget(TxtHelo, row++, 1, 1, 3);
    grid->addWidget(ChkDyn, row++, 1, 1, 3);
    grid->addWidget(LabelFor("Se&nder=Helo:", TxtHS, this), row, 0);
    grid->addWidget(TxtHS, row++, 1, 1, 3);
    grid->addWidget(LabelFor("C&urrent DoS:", CmbDoS, this), row, 0);
    grid->addWidget(CmbDoS, row, 1);
    grid->addWidget(CmdDosClear, row++, 2);
    grid->addWidget(LabelFor("Block DoS IPs for:", nullptr, this), row, 0);
    auto* hours = new QHBoxLayout;
    hours->addWidget(OptDoS0);
    hours->addWidget(OptDoS1);
    hours->addStretch();
    grid->addLayout(hours, row++, 1);
    grid->addWidget(LabelFor("&Trusted IPs:", TxtTr, this), row, 0);
    grid->addWidget(TxtTr, row++, 1, 1, 3);
    return row;
}

// The lower half: fields on the left, the option check boxes in the right column.
int ConfigDialog::LayOutOptions(QGridLayout* grid, int row) {
    // The check boxes start at the first lower row, in column 3 beside the fields. The larger of
    // the two row counts is returned: with four field rows and five boxes, the next section starts
    // five rows down.
    const int lower = row;
    grid->addWidget(LabelFor("Special IPs:", nullptr, this), row, 0);
    grid->addWidget(CmdBl, row++, 1, Qt::AlignLeft);
    grid->addWidget(LabelFor("Greylist:", nullptr, this), row, 0);
    grid->addWidget(CmdGrey, row++, 1, Qt::AlignLeft);
    grid->addWidget(LabelFor("&Mail size limit:", TxtMax, this), row, 0);
    auto* size = new QHBoxLayout;
    TxtMax->setMaximumWidth(TxtMax->fontMetrics().horizontalAdvance(QStringLiteral("0000")));
    size->addWidget(TxtMax);
    size->addWidget(new QLabel(QStringLiteral("MB"), this));
    size->addStretch();
    grid->addLayout(size, row++, 1);
    grid->addWidget(LabelFor("&Write log:", CmbLog, this), row, 0);
    grid->addWidget(CmbLog, row++, 1);
    int right = lower;
    for (QCheckBox* box : {ChkAuth, ChkDoS, ChkGrey, ChkTar, ChkSpam})
        grid->addWidget(box, right++, 3);
    return std::max(row, right);
}

// TLS: the certificate chain and key (read at the next start, and again at SIGHUP), the port of
// implicit TLS, and whether AUTH may run in clear; then the fleet's keys.
void ConfigDialog::LayOutTlsAndFleet(QGridLayout* grid, int row) {
    grid->addWidget(LabelFor("TLS certi&ficate:", TxtTlsCert, this), row, 0);
    grid->addWidget(TxtTlsCert, row, 1, 1, 2);
    grid->addWidget(CmdTlsCert, row++, 3, Qt::AlignLeft);
    grid->addWidget(LabelFor("TLS ke&y:", TxtTlsKey, this), row, 0);
    grid->addWidget(TxtTlsKey, row, 1, 1, 2);
    grid->addWidget(CmdTlsKey, row++, 3, Qt::AlignLeft);
    for (QPushButton* picker : {CmdTlsCert, CmdTlsKey})
        picker->setMaximumWidth(picker->fontMetrics().horizontalAdvance(QStringLiteral("......")) +
                                16);
    grid->addWidget(LabelFor("TLS &port:", TxtTlsPort, this), row, 0);
    TxtTlsPort->setMaximumWidth(
        TxtTlsPort->fontMetrics().horizontalAdvance(QStringLiteral("0000000")));
    grid->addWidget(TxtTlsPort, row, 1, Qt::AlignLeft);
    grid->addWidget(ChkAuthClear, row++, 3);
    grid->addWidget(LabelFor("PRO&XY from:", TxtProxyFrom, this), row, 0);
    grid->addWidget(TxtProxyFrom, row++, 1, 1, 3);
    grid->addWidget(LabelFor("Metrics at:", TxtMetrics, this), row, 0);
    TxtMetrics->setMaximumWidth(
        TxtMetrics->fontMetrics().horizontalAdvance(QStringLiteral("255.255.255.255:655350")));
    grid->addWidget(TxtMetrics, row++, 1, Qt::AlignLeft);
    grid->addWidget(LabelFor("Shared state:", TxtShared, this), row, 0);
    grid->addWidget(TxtShared, row, 1, 1, 3);
}

void ConfigDialog::ConnectControls() {
    // The handlers below act on the server at once rather than on OK, and Cancel does not undo
    // them.
    Server& server = window_.server();
    // Any change of the box counts, not only a click on it.
    connect(ChkGrey, &QCheckBox::toggled, this, [this](bool checked) {
        if (!checked) ChkTar->setChecked(false);
        ChkTar->setEnabled(checked);
    });
    connect(CmdRbl, &QPushButton::clicked, this, [this, &server] {
        server.ClearRblCache();
        window_.RefreshStatus();
    });
    connect(CmdGrey, &QPushButton::clicked, this, [this, &server] {
        server.ClearGreylist();
        window_.RefreshStatus();
    });
    connect(CmdDosClear, &QPushButton::clicked, this, [this, &server] {
        // The selected address is removed from the server's table and the list is refilled from
        // that table.
        server.RemoveDosBlock(ToAnsi(CmbDoS->currentText()));
        FillDosList();
    });
    connect(CmdBl, &QPushButton::clicked, this,
            [this, &server] { window_.OpenDocument(server.settings.SpecialIpFile); });
    connect(CmdHelp, &QPushButton::clicked, this, [this] { window_.CmdHelp_Click(); });
    connect(CmdCancel, &QPushButton::clicked, this, [this] { close(); });
    connect(CmdOK, &QPushButton::clicked, this, [this] { ApplyAndSave(); });
    for (const auto& [button, box, title] :
         {std::tuple{CmdTlsCert, TxtTlsCert, "TLS certificate chain (PEM)"},
          std::tuple{CmdTlsKey, TxtTlsKey, "TLS key (PEM)"}}) {
        connect(button, &QPushButton::clicked, this, [this, box = box, title = title] {
            // The file dialog starts in the folder of the current path, or in /etc/ssl when the
            // box is empty; a cancelled dialog leaves the box as it was.
            const QString start =
                box->text().isEmpty() ? QStringLiteral("/etc/ssl") : QFileInfo(box->text()).path();
            const QString chosen = pickFile(QString::fromLatin1(title), start);
            if (!chosen.isEmpty()) box->setText(chosen);
        });
    }
}

void ConfigDialog::Load() {
    window_.ClampToScreen();
    AdjustFonts(this);
    const Server& server = window_.server();
    const SmtpSettings& smtp = server.smtp;
    const uint32_t opts = smtp.OptionFlags;
    // Shown in whole megabytes: 5242880 shows as 5, and integer division drops any remainder.
    SetStoredText(TxtMax, kMaxSizeLength, QString::number(smtp.MaxMailSize / kBytesPerMegabyte));
    ChkDyn->setChecked((opts & OptDynHelo) != 0);
    ChkSpam->setChecked((opts & OptSpamFilter) != 0);
    ChkGrey->setChecked((opts & OptGreylist) != 0);
    ChkDoS->setChecked((opts & OptDosCheck) != 0);
    ChkAuth->setChecked((opts & OptAuth) != 0);
    ChkTar->setChecked((opts & OptTarpit) != 0);
    CmbRBL->setCurrentIndex((opts & OptRblWarn) != 0 ? 1 : 0);
    CmbLog->setCurrentIndex(LogLevel(opts));
    SetStoredText(TxtRbl, kRblLength, FromAnsi(smtp.RblZone));
    SetStoredText(TxtHelo, kHeloLength, FromAnsi(smtp.BlockedHeloList));
    SetStoredText(TxtTr, kTrustedLength, FromAnsi(smtp.Trusted));
    SetStoredText(TxtHS, kSenderHeloLength, FromAnsi(smtp.CmpHelo));
    // Needed because the connected handler runs only on a change. The box starts unchecked, so
    // setChecked(false) on ChkGrey emits no signal and would leave ChkTar enabled.
    if ((opts & OptGreylist) == 0) {
        ChkTar->setEnabled(false);
        ChkTar->setChecked(false);
    }
    if ((opts & OptDos6h) != 0) {
        OptDoS1->setChecked(true);
    } else {
        OptDoS0->setChecked(true);
    }
    // The loaded TLS, metrics and shared-state values are kept so that saving writes only the keys
    // the operator changed.
    loadedTls_ = LoadTlsKeys(server.settings);
    TxtTlsCert->setText(FromAnsi(loadedTls_.certificate));
    TxtTlsKey->setText(FromAnsi(loadedTls_.key));
    TxtTlsPort->setText(loadedTls_.port == 0 ? QString() : QString::number(loadedTls_.port));
    ChkAuthClear->setChecked(smtp.AuthWithoutTls);
    SetStoredText(TxtProxyFrom, kTrustedLength, FromAnsi(smtp.ProxyFrom));
    loadedMetrics_ = Trim(ReadSmtpKey(server.settings, "MetricsListen"));
    SetStoredText(TxtMetrics, kMetricsLength, FromAnsi(loadedMetrics_));
    loadedShared_ = Trim(ReadSmtpKey(server.settings, "SharedState"));
    TxtShared->setText(FromAnsi(loadedShared_));
    FillDosList();
}

void ConfigDialog::FillDosList() {
    // Cleared first so that a refill after a removal does not repeat entries.
    CmbDoS->clear();
    for (const std::string& address : window_.server().dos.BlockedList())
        CmbDoS->addItem(FromAnsi(address));
}

OptionControls ConfigDialog::ReadControls() const {
    OptionControls c;
    c.dynHelo = ChkDyn->isChecked();
    c.rblReaction = ToAnsi(CmbRBL->currentText());
    c.spamFilter = ChkSpam->isChecked();
    c.greylist = ChkGrey->isChecked();
    c.dosCheck = ChkDoS->isChecked();
    c.logIndex = CmbLog->currentIndex();
    c.auth = ChkAuth->isChecked();
    c.tarpit = ChkTar->isChecked();
    c.dos6h = OptDoS1->isChecked();
    return c;
}

void ConfigDialog::ApplyAndSave() {
    Server& server = window_.server();
    // The option word is applied at once, before the fields below are checked, so it stays in
    // effect even when a later check refuses the save.
    server.ApplyOptionFlags(ComputeOptionWord(ReadControls()));

    const std::string zone = Trim(ToAnsi(TxtRbl->text()));
    // A zone that IsBadDomain rejects only beeps and puts the focus back, with no message; an
    // empty zone turns the DNSBL check off.
    if (!zone.empty() && IsBadDomain(zone)) {
        TxtRbl->setFocus();
        server.host.Beep();
        return;
    }
    // Starts from the running settings, so the keys this dialog does not edit keep their values.
    SmtpSettings want = server.smtp;
    want.RblZone = zone;
    want.BlockedHeloList = Trim(NormaliseList(ToAnsi(TxtHelo->text())));
    want.Trusted = NormaliseList(ToAnsi(TxtTr->text()));
    want.CmpHelo = NormaliseList(ToAnsi(TxtHS->text()));
    want.MaxMailSize = MailSizeFromField(ToAnsi(TxtMax->text()));
    // The checks run in this order, and the TLS, fleet and shared-state keys are written as each
    // one passes, so a later refusal leaves the earlier ones saved. The SMTP settings are applied
    // only when all of them pass.
    if (RefuseUnsavable(want)) return;
    if (!SaveTlsFields()) return;
    if (!SaveFleetFields()) return;
    if (!SaveSharedField()) return;

    server.ApplySettings(want);
    window_.RefreshStatus();
    close();
}

bool ConfigDialog::RefuseUnsavable(const SmtpSettings& want) {
    const SaveRefusal refusal = CheckReadBack(want);
    if (refusal.field == SaveRefusal::None) return false;
    Refuse(refusal);
    return true;
}

void ConfigDialog::Refuse(const SaveRefusal& refusal) {
    // Indexed by refusal.field, so the order follows SaveRefusal::Field. Slot 0 stands for None,
    // which the callers never pass here.
    QLineEdit* const fields[] = {nullptr,    TxtRbl,       TxtHelo,    TxtTr,
                                 TxtHS,      TxtMax,       TxtTlsCert, TxtTlsKey,
                                 TxtTlsPort, TxtProxyFrom, TxtMetrics, TxtShared};
    fields[refusal.field]->setFocus();
    // Window-modal and not waited for: the dialog stays as it is behind the message.
    auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(), FromAnsi(refusal.message),
                                QMessageBox::Ok, this);
    // Deleted when closed, since nothing else keeps a pointer to the box.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

bool ConfigDialog::SaveTlsFields() {
    Server& server = window_.server();
    TlsKeys want;
    want.certificate = Trim(ToAnsi(TxtTlsCert->text()));
    want.key = Trim(ToAnsi(TxtTlsKey->text()));
    const SaveRefusal refusal =
        CheckTlsFields(want.certificate, want.key, ToAnsi(TxtTlsPort->text()), &want.port);
    if (refusal.field != SaveRefusal::None) {
        Refuse(refusal);
        return false;
    }
    // Keys the operator left alone stay as they were, missing ones missing.
    if (want.certificate != loadedTls_.certificate)
        WriteSmtpKey(server.settings, "TlsCertificate", want.certificate);
    if (want.key != loadedTls_.key) WriteSmtpKey(server.settings, "TlsKey", want.key);
    if (want.port != loadedTls_.port)
        WriteSmtpKey(server.settings, "TlsPort", want.port == 0 ? "" : std::to_string(want.port));
    // Updated here so that, if a later check refuses and OK is pressed again, unchanged TLS keys
    // are not written a second time.
    loadedTls_ = want;
    // AuthWithoutTls is handed to the server as a change rather than written by this dialog.
    server.ChangeAuthWithoutTls(ChkAuthClear->isChecked());
    return true;
}

bool ConfigDialog::SaveFleetFields() {
    Server& server = window_.server();
    const std::string proxies = Trim(NormaliseList(ToAnsi(TxtProxyFrom->text())));
    const std::string metrics = Trim(ToAnsi(TxtMetrics->text()));
    const SaveRefusal refusal = CheckFleetFields(proxies, metrics);
    if (refusal.field != SaveRefusal::None) {
        Refuse(refusal);
        return false;
    }
    // The PROXY list goes to the server at once, while MetricsListen is only written to the file,
    // to be read at the next start as its tooltip says.
    server.ChangeProxyFrom(proxies);
    if (metrics != loadedMetrics_) {
        WriteSmtpKey(server.settings, "MetricsListen", metrics);
        loadedMetrics_ = metrics;
    }
    return true;
}

bool ConfigDialog::SaveSharedField() {
    const std::string want = Trim(ToAnsi(TxtShared->text()));
    const SaveRefusal refusal = CheckSharedStateField(want);
    if (refusal.field != SaveRefusal::None) {
        Refuse(refusal);
        return false;
    }
    // Written only when it differs from what Load read; loadedShared_ then follows, so pressing OK
    // again does not write it twice.
    if (want != loadedShared_) WriteSmtpKey(window_.server().settings, "SharedState", want);
    loadedShared_ = want;
    return true;
}

}  // namespace velmora
