// The window at its default size shows every button whole, also with a desktop font larger than
// the one the window was designed for.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>

#include "server/lifecycle.h"
#include "support/engine_harness.h"
#include "ui/main_window.h"

namespace velmora {
namespace {

// For each of three application font pixel sizes, the test builds a fresh harness, lifecycle and
// main window and shows the window at its default size. It then checks that each of the four
// buttons has a contents rectangle wide enough for its caption, sits inside the window and
// overlaps no other button. The original font is restored at the end.
TEST(WindowDefaultSize, ShowsEveryButtonWhole) {
    const QFont original = QApplication::font();
    for (int pixelSize : {11, 16, 22}) {
        SCOPED_TRACE(pixelSize);
        QFont font = original;
        font.setPixelSize(pixelSize);
        QApplication::setFont(font);
        EngineHarness harness;
        Lifecycle lifecycle(harness.server, harness.hooks);
        MainWindow window(lifecycle, [](const std::string&) { return true; });
        window.show();
        // Processing events lets the show and the layout run before any geometry is read.
        QCoreApplication::processEvents();
        const QList<QPushButton*> buttons = window.findChildren<QPushButton*>();
        ASSERT_EQ(buttons.size(), 4);
        for (QPushButton* button : buttons) {
            SCOPED_TRACE(button->text().toStdString());
            QString caption = button->text();
            // The '&' only marks the mnemonic and is not drawn, so it is left out of the width
            // being measured.
            caption.remove(QLatin1Char('&'));
            QStyleOptionButton option;
            option.initFrom(button);
            option.rect = button->rect();
            const QRect contents =
                button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
            // The style's contents rectangle excludes the frame and margins, so comparing it with
            // the caption's advance shows whether the text fits without being cut.
            EXPECT_GE(contents.width(), button->fontMetrics().horizontalAdvance(caption));
            EXPECT_GE(button->x(), 0);
            EXPECT_LE(button->geometry().right(), window.width() - 1);
            EXPECT_LE(button->geometry().bottom(), window.height() - 1);
            for (QPushButton* other : buttons) {
                if (other != button) {
                    EXPECT_FALSE(button->geometry().intersects(other->geometry()));
                }
            }
        }
    }
    // The font is application-wide, so without this every later test would run with the largest
    // size.
    QApplication::setFont(original);
}

}  // namespace
}  // namespace velmora
