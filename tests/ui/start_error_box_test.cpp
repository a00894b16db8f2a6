// The box of a start that cannot go on: its title and text.
#include "ui/start_error_box.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(StartErrorBoxTest, AnEmptyTitleShowsNothingRatherThanTheProgramName) {
    struct Case {
        std::string title;
        QString shown;
    };
    // The window system replaces an empty title by the application's name; a blank stays.
    const Case cases[] = {{"", QStringLiteral(" ")},
                          {"Velmora-SMTP", QStringLiteral("Velmora-SMTP")}};
    for (const Case& c : cases) {
        const auto box = StartErrorBox(c.title, "Gateway configuration error");
        EXPECT_EQ(box->windowTitle(), c.shown) << c.title;
        EXPECT_EQ(box->text(), QStringLiteral("Gateway configuration error"));
        EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
    }
}

}  // namespace
}  // namespace velmora
