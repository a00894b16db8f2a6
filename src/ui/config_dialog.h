// "SMTP Configuration": the operator's protection settings of [SMTP], the TLS keys, and the
// buttons that act on the learned state at once (DNSBL cache, greylist, DoS blocks, the special
// IP file).
#pragma once

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "state/smtp_keys.h"

class QGridLayout;

namespace velmora {

class MainWindow;

// What the dialog's controls say about the option word.
struct OptionControls {
    bool dynHelo = false;
    std::string rblReaction;  // the text of "If blacklisted:"
    bool spamFilter = false;
    bool greylist = false;
    bool dosCheck = false;
    int logIndex = 0;
    bool auth = false;
    bool tarpit = false;
    bool dos6h = false;
};

// The option word of OK; bits the dialog does not show are dropped.
uint32_t ComputeOptionWord(const OptionControls& controls);
// Every occurrence of find, left to right; a replacement is never searched again.
std::string Replace(std::string text, std::string_view find, std::string_view replacement);
// Commas become blanks, then two blanks one (one pass).
std::string NormaliseList(const std::string& text);
// Megabytes in the field as bytes, at least 1 MB.
int32_t MailSizeFromField(const std::string& text);

// A dialog value the settings file cannot give back as it is: the field and the operator's text.
struct SaveRefusal {
    enum Field {
        None,
        Zone,
        BlockedHelo,
        Trusted,
        SenderHelo,
        MailSize,
        TlsCertificate,
        TlsKey,
        TlsPort,
        ProxyFrom,
        MetricsListen,
        SharedState
    } field = None;
    std::string message;
};
// The first of the values OK would save that the next start would read back otherwise (cut by
// the reader's buffer, unquoted, or a size beyond what the key holds); field None when all fit.
SaveRefusal CheckReadBack(const SmtpSettings& want);
// The TLS fields: both paths or neither, each as the settings file gives it back, the port empty
// or 1 to 65535. *port gets the port (0: none) when they are acceptable.
SaveRefusal CheckTlsFields(const std::string& certificate, const std::string& key,
                           const std::string& portText, int* port);

// ProxyFrom: entries the address lists know, as the settings file gives them back; MetricsListen
// empty or an IPv4 address and a port.
SaveRefusal CheckFleetFields(const std::string& proxyFrom, const std::string& metricsListen);
// The shared state's store: empty (none), or a text start-up reads as one.
SaveRefusal CheckSharedStateField(const std::string& text);

class ConfigDialog : public QDialog {
    Q_OBJECT
  public:
    explicit ConfigDialog(MainWindow& window);

    // OK: applies the fields, saves the full state and closes; an unacceptable zone, or a value
    // the settings file would give back otherwise, keeps the dialog open (the option word is
    // already applied).
    void ApplyAndSave();
    void FillDosList();

    QLineEdit* TxtRbl = nullptr;
    QComboBox* CmbRBL = nullptr;
    QPushButton* CmdRbl = nullptr;
    QLineEdit* TxtHelo = nullptr;
    QCheckBox* ChkDyn = nullptr;
    QLineEdit* TxtHS = nullptr;
    QComboBox* CmbDoS = nullptr;
    QPushButton* CmdDosClear = nullptr;
    QRadioButton* OptDoS0 = nullptr;
    QRadioButton* OptDoS1 = nullptr;
    QLineEdit* TxtTr = nullptr;
    QPushButton* CmdBl = nullptr;
    QPushButton* CmdGrey = nullptr;
    QLineEdit* TxtMax = nullptr;
    QComboBox* CmbLog = nullptr;
    QCheckBox* ChkAuth = nullptr;
    QCheckBox* ChkDoS = nullptr;
    QCheckBox* ChkGrey = nullptr;
    QCheckBox* ChkTar = nullptr;
    QCheckBox* ChkSpam = nullptr;
    QPushButton* CmdHelp = nullptr;
    QPushButton* CmdCancel = nullptr;
    QPushButton* CmdOK = nullptr;
    QLineEdit* TxtTlsCert = nullptr;
    QPushButton* CmdTlsCert = nullptr;
    QLineEdit* TxtTlsKey = nullptr;
    QPushButton* CmdTlsKey = nullptr;
    QLineEdit* TxtTlsPort = nullptr;
    QCheckBox* ChkAuthClear = nullptr;
    QLineEdit* TxtProxyFrom = nullptr;
    QLineEdit* TxtMetrics = nullptr;
    QLineEdit* TxtShared = nullptr;

    // The file picker behind the "..." buttons: title and the path to start from; an empty answer
    // leaves the field as it is. Tests replace the system dialog.
    std::function<QString(const QString& title, const QString& start)> pickFile;

  private:
    void BuildControls();
    void BuildFilterControls();
    void BuildOptionControls();
    void BuildTlsAndFleetControls();
    void LayOutControls();
    // Each part of the grid from its first row; the row after it back.
    int LayOutFilters(QGridLayout* grid);
    int LayOutOptions(QGridLayout* grid, int row);
    void LayOutTlsAndFleet(QGridLayout* grid, int row);
    void ConnectControls();
    void Load();
    OptionControls ReadControls() const;
    // Shows why a value cannot be saved as it is; false when every value can.
    bool RefuseUnsavable(const SmtpSettings& want);
    void Refuse(const SaveRefusal& refusal);
    // Writes the TLS keys the operator changed; false, with the dialog kept open, when the
    // fields cannot be saved.
    bool SaveTlsFields();
    // The same for ProxyFrom (in force at the next connection) and MetricsListen (at the next
    // start).
    bool SaveFleetFields();
    // Writes SharedState when the operator changed it (read at the next start).
    bool SaveSharedField();

    MainWindow& window_;
    QButtonGroup dosHours_;
    TlsKeys loadedTls_;  // as the dialog found them: unchanged keys are not written
    std::string loadedMetrics_;
    std::string loadedShared_;
};

}  // namespace velmora
