// A single blank stands for an empty title, which would otherwise show the program's name.
#include "ui/start_error_box.h"

#include "ui/ansi_text.h"

namespace velmora {

std::unique_ptr<QMessageBox> StartErrorBox(const std::string& title, const std::string& message) {
    // Qt and the window manager put the application's name in place of an empty title; a
    // single blank is a title that shows nothing.
    const QString shown = title.empty() ? QStringLiteral(" ") : FromAnsi(title);
    return std::make_unique<QMessageBox>(QMessageBox::NoIcon, shown, FromAnsi(message),
                                         QMessageBox::Ok);
}

}  // namespace velmora
