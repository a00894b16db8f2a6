// The report is taken once at opening: a dialog that changed under the operator's eyes would
// be harder to read than a stale one.
#include "ui/stats_dialog.h"

#include <QHBoxLayout>
#include <QPixmap>
#include <QVBoxLayout>
#include <filesystem>

#include "server/rrd_graph.h"
#include "server/server.h"
#include "ui/adjust_fonts.h"
#include "ui/ansi_text.h"
#include "ui/main_window.h"

namespace velmora {

namespace {
constexpr double kReportPointSize = 9.75;
// Wide enough for the header line, tall enough for the 15 rows.
constexpr int kReportColumns = 34;
constexpr int kReportRows = 18;
}  // namespace

StatsDialog::StatsDialog(MainWindow& window)
    : QDialog(&window, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint),
      window_(window) {
    setWindowTitle(QStringLiteral("SMTP Statistics"));
    setWindowIcon(window.windowIcon());
    setModal(false);

    txt_ = new QPlainTextEdit(this);
    txt_->setReadOnly(true);
    txt_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txt_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QFont font(QStringLiteral("Courier New"));
    font.setStyleHint(QFont::TypeWriter);
    font.setPointSizeF(kReportPointSize);
    txt_->setFont(font);
    QPalette palette = txt_->palette();
    palette.setColor(QPalette::Base, QColor(0xE0, 0xE0, 0xE0));
    txt_->setPalette(palette);
    const QFontMetrics metrics(font);
    txt_->setFixedSize(metrics.horizontalAdvance(QLatin1Char('0')) * kReportColumns,
                       metrics.lineSpacing() * kReportRows);

    cmdHelp_ = new QPushButton(QStringLiteral("&Help"), this);
    cmdReset_ = new QPushButton(QStringLiteral("&Reset"), this);
    cmdClose_ = new QPushButton(QStringLiteral("&Close"), this);
    cmdClose_->setDefault(true);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(cmdHelp_);
    buttons->addWidget(cmdReset_);
    buttons->addStretch();
    buttons->addWidget(cmdClose_);
    graph_ = new QLabel(this);
    graph_->hide();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(txt_);
    layout->addWidget(graph_);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(cmdHelp_, &QPushButton::clicked, this, [this] { window_.CmdHelp_Click(); });
    connect(cmdReset_, &QPushButton::clicked, this, [this] {
        window_.server().ResetStats();
        close();
    });
    // The close button is also the cancel button: Escape closes through reject().
    connect(cmdClose_, &QPushButton::clicked, this, [this] { close(); });

    report_ = window.server().stats.StatsReport(0);
    QString shown = FromAnsi(report_);
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    txt_->setPlainText(shown);
    AdjustFonts(this);
    DrawGraph();
}

StatsDialog::~StatsDialog() {
    // A tool still drawing is stopped; its end must not reach a dialog half torn down.
    if (grapher_ != nullptr) {
        grapher_->disconnect(this);
        delete grapher_;
    }
}

void StatsDialog::DrawGraph() {
    const Settings& settings = window_.server().settings;
    std::error_code ec;
    // The feed's own switch: no tool or no database, no updates and nothing to draw.
    if (settings.RrdProgram.empty() || !std::filesystem::exists(settings.RrdDatabase, ec)) return;
    QStringList args;
    for (const std::string& a : RrdGraphArguments(settings.RrdDatabase, "-"))
        args << QString::fromStdString(a);
    grapher_ = new QProcess(this);
    connect(grapher_, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        QPixmap picture;
        if (status == QProcess::NormalExit && code == 0 &&
            picture.loadFromData(grapher_->readAllStandardOutput(), "PNG")) {
            graph_->setPixmap(picture);
            graph_->show();
        }
        grapher_->deleteLater();
        grapher_ = nullptr;
    });
    grapher_->start(QString::fromStdString(settings.RrdProgram), args);
}

}  // namespace velmora
