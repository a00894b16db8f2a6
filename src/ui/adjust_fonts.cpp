// The system's version is a parameter, so that the rule is tested for every version; each
// window and dialog applies it to its own children once they exist.
#include "ui/adjust_fonts.h"

#include <QFont>
#include <QWidget>

namespace velmora {

namespace {
constexpr const char* kReplacementFont = "Microsoft Sans Serif";
}

SystemVersion QuerySystemVersion() {
    return SystemVersion{};
}

bool WantsSansSerifFont(const SystemVersion& v) {
    return v.platformNt && ((v.major == 5 && v.minor != 0) || v.major > 5);
}

void AdjustFonts(QWidget* window, const SystemVersion& version) {
    if (window == nullptr || !WantsSansSerifFont(version)) return;
    for (QWidget* control : window->findChildren<QWidget*>()) {
        QFont font = control->font();
        if (!font.family().contains(QLatin1String("Sans"), Qt::CaseInsensitive)) continue;
        font.setFamily(QString::fromLatin1(kReplacementFont));
        control->setFont(font);
    }
}

void AdjustFonts(QWidget* window) {
    AdjustFonts(window, QuerySystemVersion());
}

}  // namespace velmora
