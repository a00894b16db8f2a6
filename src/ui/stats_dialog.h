// "SMTP Statistics": a snapshot of the counter report taken when the dialog opens.
#pragma once

#include <QDialog>
#include <QPlainTextEdit>
#include <QPushButton>
#include <string>

namespace velmora {

class MainWindow;

class StatsDialog : public QDialog {
    Q_OBJECT
  public:
    explicit StatsDialog(MainWindow& window);

    // The report as it was taken, CR LF between lines.
    const std::string& Report() const { return report_; }
    QPlainTextEdit& text() { return *txt_; }
    QPushButton& helpButton() { return *cmdHelp_; }
    QPushButton& resetButton() { return *cmdReset_; }
    QPushButton& closeButton() { return *cmdClose_; }

  private:
    MainWindow& window_;
    std::string report_;
    QPlainTextEdit* txt_ = nullptr;
    QPushButton* cmdHelp_ = nullptr;
    QPushButton* cmdReset_ = nullptr;
    QPushButton* cmdClose_ = nullptr;
};

}  // namespace velmora
