// The notification-area icon with its menu "Open", "Config", "Quit".
#pragma once

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <string>

namespace velmora {

// The program's icon, drawn at run time: the window and the tray icon carry it.
QIcon ProgramIcon();

class TrayIcon : public QObject {
    Q_OBJECT
  public:
    explicit TrayIcon(QObject* parent = nullptr);
    ~TrayIcon() override;

    // Shows the icon with the tip cut to 63 characters.
    void Add(const std::string& tip);
    void Remove();
    bool Present() const { return present_; }
    QString Tip() const { return icon_.toolTip(); }

    QMenu& Menu() { return *menu_; }
    QAction& OpenAction() { return *open_; }
    QAction& ConfigAction() { return *config_; }
    QAction& QuitAction() { return *quit_; }

    // Whether the desktop has a notification area to show the icon in; tests replace it.
    std::function<bool()> systemTrayAvailable = &QSystemTrayIcon::isSystemTrayAvailable;

  Q_SIGNALS:
    void leftClicked();
    void rightClicked();

  private:
    QSystemTrayIcon icon_;
    std::unique_ptr<QMenu> menu_;
    QAction* open_ = nullptr;
    QAction* config_ = nullptr;
    QAction* quit_ = nullptr;
    bool present_ = false;
};

}  // namespace velmora
