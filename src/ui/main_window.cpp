// The window's own part: placement, layout, tray and dialogs. Start-up, the endpoint's messages
// and the unload belong to the lifecycle, which calls back here for what a window adds.
#include "ui/main_window.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "base/config_readers.h"
#include "server/server.h"
#include "ui/adjust_fonts.h"
#include "ui/ansi_text.h"
#include "ui/config_dialog.h"
#include "ui/stats_dialog.h"

namespace velmora {

namespace {

constexpr double kFallbackDpi = 96.0;
// Without a screen the window is never clamped.
constexpr int kNoScreenTwips = 1 << 24;

bool FileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

bool OpenWithDesktop(const std::string& path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QFile::decodeName(path.c_str())));
}

QString ForDisplay(const std::string& bytes) {
    QString text = FromAnsi(bytes);
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return text;
}

// A dialog the window manager minimized still counts as visible, and show() and raise() leave
// it minimized: only dropping the state brings it back.
void BringUp(QWidget* dialog) {
    dialog->setWindowState(dialog->windowState() & ~Qt::WindowMinimized);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

}  // namespace

void LogBox::mouseDoubleClickEvent(QMouseEvent* event) {
    event->accept();
    Q_EMIT doubleClicked();
}

// A left click on the tray icon toggles the window, a right click brings it forward.
void MainWindow::ConnectTray() {
    connect(&tray_, &TrayIcon::leftClicked, this, [this] {
        if (WindowMinimized()) {
            RestoreWindow();
        } else {
            MinimizeWindow();
        }
    });
    connect(&tray_, &TrayIcon::rightClicked, this, [this] {
        if (isVisible()) {
            raise();
            activateWindow();
        }
    });
    connect(&tray_.OpenAction(), &QAction::triggered, this, [this] { RestoreWindow(); });
    connect(&tray_.ConfigAction(), &QAction::triggered, this, [this] { ShowConfigDialog(); });
    connect(&tray_.QuitAction(), &QAction::triggered, this, [this] { Unload(); });
}

MainWindow::MainWindow(Lifecycle& lifecycle, DocumentOpener opener)
    : lifecycle_(lifecycle),
      server_(lifecycle.server()),
      opener_(opener ? std::move(opener) : DocumentOpener(OpenWithDesktop)) {
    setWindowIcon(ProgramIcon());

    txtLog_ = new LogBox(this);
    txtLog_->setReadOnly(true);
    txtLog_->setLineWrapMode(QPlainTextEdit::NoWrap);
    txtLog_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    txtLog_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    lblStat_ = new QLabel(this);
    cmdHelp_ = new QPushButton(QStringLiteral("&Help"), this);
    cmdStats_ = new QPushButton(QStringLiteral("&Stats"), this);
    cmdCfg_ = new QPushButton(QStringLiteral("&Config"), this);
    cmdLog_ = new QPushButton(QStringLiteral("&Log"), this);

    connect(txtLog_, &LogBox::doubleClicked, this, [this] { CopyLogToClipboard(); });
    connect(cmdHelp_, &QPushButton::clicked, this, [this] { CmdHelp_Click(); });
    connect(cmdStats_, &QPushButton::clicked, this, [this] { ShowStatsDialog(); });
    connect(cmdCfg_, &QPushButton::clicked, this, [this] { ShowConfigDialog(); });
    connect(cmdLog_, &QPushButton::clicked, this, [this] { OpenProtocolLog(); });

    ConnectTray();

    AdjustFonts(this);
    // The design's buttons were drawn for a smaller font than a desktop's: when a caption needs
    // more room, every button and the default window grow by as much, so the default size shows
    // each button whole. The minimum size stays as designed.
    places_ = DesignPlaces();
    int captionTwips = 0;
    for (QPushButton* button : {cmdHelp_, cmdStats_, cmdCfg_, cmdLog_}) {
        QString caption = button->text();
        caption.remove(QLatin1Char('&'));
        const int frame = 2 * (style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button) +
                               style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button));
        captionTwips = std::max(captionTwips,
                                ToTwips(button->fontMetrics().horizontalAdvance(caption) + frame));
    }
    const int extra = std::max(0, captionTwips - places_[kCmdHelp].width);
    int shift = 0;
    for (int c : {kCmdHelp, kCmdStats, kCmdCfg, kCmdLog}) {  // left to right
        places_[static_cast<size_t>(c)].left += shift;
        places_[static_cast<size_t>(c)].width += extra;
        shift += extra;
    }
    places_[kTxtLog].width += shift;
    const int defaultWidth = kDesignWidth + shift;
    anchors_ = RecordAnchors(defaultWidth, kDesignHeight, places_);
    setMinimumSize(static_cast<int>(std::ceil(kMinWindowWidth * Dpi() / kTwipsPerInch)),
                   static_cast<int>(std::ceil(kMinWindowHeight * Dpi() / kTwipsPerInch)));
    resize(ToPixels(defaultWidth), ToPixels(kDesignHeight));
    PlaceControls(defaultWidth, kDesignHeight);
    lifecycle_.Attach(this);
}

MainWindow::~MainWindow() {
    lifecycle_.Attach(nullptr);
    delete stats_.data();
    delete config_.data();
}

StatsDialog* MainWindow::statsDialog() const {
    return stats_.data();
}

ConfigDialog* MainWindow::configDialog() const {
    return config_.data();
}

double MainWindow::Dpi() const {
    const QScreen* s = screen();
    return s != nullptr && s->logicalDotsPerInchX() > 0 ? s->logicalDotsPerInchX() : kFallbackDpi;
}

int MainWindow::ToPixels(int twips) const {
    return TwipsToPixels(twips, Dpi());
}

int MainWindow::ToTwips(int pixels) const {
    return PixelsToTwips(pixels, Dpi());
}

int MainWindow::ScreenWidthTwips() const {
    const QScreen* s = screen();
    return s != nullptr ? ToTwips(s->geometry().width()) : kNoScreenTwips;
}

int MainWindow::ScreenHeightTwips() const {
    const QScreen* s = screen();
    return s != nullptr ? ToTwips(s->geometry().height()) : kNoScreenTwips;
}

TwipRect MainWindow::GeometryTwips() const {
    return TwipRect{ToTwips(x()), ToTwips(y()), ToTwips(width()), ToTwips(height())};
}

void MainWindow::SetGeometryTwips(const TwipRect& r) {
    move(ToPixels(r.left), ToPixels(r.top));
    resize(ToPixels(r.width), ToPixels(r.height));
}

void MainWindow::SetTitle(const std::string& title) {
    setWindowTitle(FromAnsi(title));
}

void MainWindow::ApplyWindowPlacement(const std::string& wpos) {
    placement_ = FitToScreen(ParseWPos(wpos), ScreenWidthTwips(), ScreenHeightTwips());
    placed_ = true;
    SetGeometryTwips(
        TwipRect{placement_.left, placement_.top, placement_.width, placement_.height});
}

void MainWindow::AddTrayIcon(const std::string& tip) {
    tray_.Add(tip);
}

void MainWindow::ShowAsPlaced() {
    RefreshLog();
    RefreshStatus();
    const int32_t state = placed_ ? placement_.state : kStateNormal;
    if (state == kStateMinimized) {
        MinimizeWindow();
    } else if (state == kStateMaximized) {
        showMaximized();
    } else {
        show();
    }
}

void MainWindow::RunStarted(const std::string& /*logBox*/) {
    ShowAsPlaced();
}

void MainWindow::ShowLogLine(const std::string& /*windowLine*/) {
    RefreshLog();
    RefreshStatus();
}

void MainWindow::RefreshLog() {
    const std::string& box = server_.log.LogBoxText();
    if (box.size() >= shownLog_.size() && box.compare(0, shownLog_.size(), shownLog_) == 0) {
        if (box.size() == shownLog_.size()) return;
        txtLog_->moveCursor(QTextCursor::End);
        txtLog_->insertPlainText(ForDisplay(box.substr(shownLog_.size())));
    } else {
        txtLog_->setPlainText(ForDisplay(box));
    }
    shownLog_ = box;
    txtLog_->moveCursor(QTextCursor::End);
}

void MainWindow::RefreshStatus() {
    lblStat_->setText(FromAnsi(server_.StatusLabel));
}

bool MainWindow::OpenDocument(const std::string& path) {
    if (!FileExists(path)) {
        server_.host.Beep();
        return true;
    }
    return opener_(path);
}

void MainWindow::CmdHelp_Click() {
    std::string folder = ReadProductValue(server_.registry, "HKEY_CURRENT_USER", "Velmora", "Help");
    if (folder.empty()) folder = server_.settings.ProgramFolder;
    OpenDocument(EnsureTrailingSlash(folder) + "SMTP.HTM");
}

void MainWindow::OpenProtocolLog() {
    const std::string path = server_.settings.LogFolder + "SMTP.TXT";
    if (!OpenDocument(path)) server_.log.LogLine(-1, "Could not open " + path);
}

void MainWindow::ShowStatsDialog() {
    // A dialog hidden by Escape was not closed; it loads afresh like a closed one.
    if (stats_ != nullptr && !stats_->isVisible()) delete stats_.data();
    if (stats_ == nullptr) {
        stats_ = new StatsDialog(*this);
        stats_->setAttribute(Qt::WA_DeleteOnClose);
    }
    BringUp(stats_);
}

void MainWindow::ShowConfigDialog() {
    // A dialog hidden by Escape was not closed; it loads afresh like a closed one.
    if (config_ != nullptr && !config_->isVisible()) delete config_.data();
    if (config_ == nullptr) {
        config_ = new ConfigDialog(*this);
        config_->setAttribute(Qt::WA_DeleteOnClose);
    }
    BringUp(config_);
}

void MainWindow::RestoreWindow() {
    minimizedToTray_ = false;
    showNormal();
    // Coming back from the tray is a resize of its own, even when the size has not changed.
    LayOut();
    raise();
    activateWindow();
}

// Going to the tray only withdraws the window: a minimize request to the window manager would
// come back as a minimized notice after the next restore and hide the window again.
void MainWindow::MinimizeWindow() {
    if (TrayAvailable()) {
        if (!minimizedToTray_) HideToTray();
    } else {
        showMinimized();
    }
}

bool MainWindow::WindowMinimized() const {
    return minimizedToTray_ || isMinimized();
}

// Without a notification area a hidden window could not be brought back: it stays in the task
// bar instead.
bool MainWindow::TrayAvailable() const {
    return tray_.systemTrayAvailable && tray_.systemTrayAvailable();
}

void MainWindow::HideToTray() {
    minimizedToTray_ = true;
    hide();
}

void MainWindow::ClampToScreen() {
    if (windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) return;
    const TwipRect now = GeometryTwips();
    const TwipRect want = velmora::ClampToScreen(now, ScreenWidthTwips(), ScreenHeightTwips());
    if (want != now) move(ToPixels(want.left), ToPixels(want.top));
}

void MainWindow::CopyLogToClipboard() {
    QGuiApplication::clipboard()->setText(FromAnsi(server_.log.LogBoxText()));
    txtLog_->moveCursor(QTextCursor::End);
}

void MainWindow::WriteWPos() {
    if (WindowMinimized()) {
        placement_.state = kStateMinimized;
    } else if (isMaximized()) {
        placement_.state = kStateMaximized;
    } else {
        const TwipRect g = GeometryTwips();
        placement_ = WindowPlacement{kStateNormal, g.left, g.top, g.width, g.height};
    }
    WriteSmtpKey(server_.settings, "WPos", FormatWPos(placement_));
}

void MainWindow::RunEnded() {
    tray_.Remove();
    if (stats_ != nullptr) stats_->close();
    if (config_ != nullptr) config_->close();
    Q_EMIT unloaded();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (Unloaded()) {
        event->accept();
        return;
    }
    // Only the window manager's close (close box, window menu) arrives spontaneously; a close
    // asked for by the program or the desktop session ends the server in every state.
    if (event->spontaneous() && !WindowMinimized()) {
        event->ignore();
        MinimizeWindow();
        return;
    }
    event->accept();
    Unload();
}

void MainWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized() && !minimizedToTray_ &&
        TrayAvailable())
        HideToTray();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    LayOut();
}

void MainWindow::LayOut() {
    if (isMinimized()) {
        if (!minimizedToTray_ && TrayAvailable()) HideToTray();
        return;
    }
    if (layingOut_) return;
    layingOut_ = true;
    TwipRect now = GeometryTwips();
    if (!(windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) {
        const TwipRect want = ApplyResizeRules(now, ScreenWidthTwips(), ScreenHeightTwips());
        if (want != now) {
            SetGeometryTwips(want);
            now = want;
        }
    }
    PlaceControls(now.width, now.height);
    txtLog_->moveCursor(QTextCursor::End);
    layingOut_ = false;
}

void MainWindow::PlaceControls(int width, int height) {
    places_ = LayoutPlaces(anchors_, places_, width, height);
    QWidget* controls[kLayoutControls] = {txtLog_, cmdHelp_, cmdCfg_, cmdLog_, lblStat_, cmdStats_};
    for (int i = 0; i < kLayoutControls; ++i) {
        const TwipRect& r = places_[static_cast<size_t>(i)];
        controls[i]->setGeometry(ToPixels(r.left), ToPixels(r.top), ToPixels(r.width),
                                 ToPixels(r.height));
    }
}

}  // namespace velmora
