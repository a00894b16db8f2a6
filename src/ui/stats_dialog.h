// "SMTP Statistics": a snapshot of the counter report taken when the dialog opens, and under it
// the last 24 hours of the RRD database as a graph drawn by rrdtool.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <string>

namespace velmora {

class MainWindow;

class StatsDialog : public QDialog {
    Q_OBJECT
  public:
    explicit StatsDialog(MainWindow& window);
    ~StatsDialog() override;

    // The report as it was taken, CR LF between lines.
    const std::string& Report() const { return report_; }
    QPlainTextEdit& text() { return *txt_; }
    QPushButton& helpButton() { return *cmdHelp_; }
    QPushButton& resetButton() { return *cmdReset_; }
    QPushButton& closeButton() { return *cmdClose_; }
    // Empty until rrdtool has drawn the graph; hidden when there is no database.
    QLabel& graph() { return *graph_; }

  private:
    MainWindow& window_;
    std::string report_;
    QPlainTextEdit* txt_ = nullptr;
    QPushButton* cmdHelp_ = nullptr;
    QPushButton* cmdReset_ = nullptr;
    QPushButton* cmdClose_ = nullptr;
    QLabel* graph_ = nullptr;
    QProcess* grapher_ = nullptr;

    // Starts rrdtool; the picture arrives when it ends, the window goes on meanwhile.
    void DrawGraph();
};

}  // namespace velmora
