// Left and right clicks are passed on as signals; what they do is the window's decision.
#include "ui/tray_icon.h"

#include <QPainter>
#include <QPixmap>

#include "ui/ansi_text.h"
#include "ui/window_placement.h"

namespace velmora {

// Draws on a 32 by 32 pixmap filled transparent, so only the rectangle and the two lines from its
// top corners to the point (16, 18) are opaque; the painter is ended before the pixmap goes into
// the QIcon, so the drawing is complete by then.
QIcon ProgramIcon() {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x20, 0x3a, 0x6a), 2));
    painter.setBrush(QColor(0xf4, 0xf1, 0xe6));
    painter.drawRect(3, 7, 26, 18);
    painter.drawLine(3, 7, 16, 18);
    painter.drawLine(29, 7, 16, 18);
    painter.end();
    return QIcon(pixmap);
}

// The menu has no Qt parent and is owned by menu_; Open is the default action.
TrayIcon::TrayIcon(QObject* parent) : QObject(parent), menu_(std::make_unique<QMenu>()) {
    menu_->setTitle(QStringLiteral("PopMenu"));
    open_ = menu_->addAction(QStringLiteral("Open"));
    config_ = menu_->addAction(QStringLiteral("Config"));
    quit_ = menu_->addAction(QStringLiteral("Quit"));
    menu_->setDefaultAction(open_);
    icon_.setIcon(ProgramIcon());
    // The menu opens on the right button where the platform shows it itself.
    icon_.setContextMenu(menu_.get());
    connect(&icon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Only a single left click (Trigger) and the context request are passed on; double
                // and middle clicks emit nothing.
                if (reason == QSystemTrayIcon::Trigger) Q_EMIT leftClicked();
                if (reason == QSystemTrayIcon::Context) Q_EMIT rightClicked();
            });
}

// menu_ is declared after icon_, so it is destroyed first; detaching it here keeps icon_ from
// holding a deleted menu while it is torn down.
TrayIcon::~TrayIcon() {
    icon_.setContextMenu(nullptr);
}

void TrayIcon::Add(const std::string& tip) {
    // TrayTip cuts the narrow string to 63 bytes before FromAnsi converts it.
    icon_.setToolTip(FromAnsi(TrayTip(tip)));
    icon_.show();
    present_ = true;
}

void TrayIcon::Remove() {
    icon_.hide();
    // The tip is cleared, so Tip() reads empty until the next Add.
    icon_.setToolTip(QString());
    present_ = false;
}

}  // namespace velmora
