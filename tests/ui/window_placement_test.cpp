// The geometry rules of the main window and the window's text edge, as tables of cases.
#include "ui/window_placement.h"

#include <gtest/gtest.h>

#include "ui/adjust_fonts.h"
#include "ui/ansi_text.h"

namespace velmora {
namespace {

// Table tests of the pure geometry and text helpers behind the main window, none of which needs a
// window. They cover the stored position string (a leading value, then left, top, width and height
// in twips) and moving a window back when it runs past the screen. They also cover the
// minimum-size and screen-clamp rules, edge anchoring of controls, the tray tip cut, and twip and
// pixel conversion. The last groups are Windows-1252 text conversion and the sans-serif font
// choice by system version.
TEST(WindowPlacementRules, WPosParsing) {
    struct Case {
        const char* text;
        WindowPlacement want;
    };
    // A negative value becomes 100 in every field, the first one included, while text that is not
    // a number gives 0; compare the -1 case with the abc case.
    const Case cases[] = {
        {"0,1500,1200,6000,3000", {0, 1500, 1200, 6000, 3000}},
        {"2,15,30,5000,2000,99", {2, 15, 30, 5000, 2000}},
        {"1", {1, 0, 0, 0, 0}},                          // fewer than five numbers
        {"0,100,,4000", {0, 100, 0, 4000, 0}},           // empty parts give 0
        {"0,10,20,-5000,2000", {0, 10, 20, 100, 2000}},  // negative becomes 100
        {"-1,-2,-3,-4,-5", {100, 100, 100, 100, 100}},
        {" 0 , 1499.5 ,12x,4850,1650", {0, 1500, 12, 4850, 1650}},  // leading number, rounded
        {"abc,def", {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseWPos(c.text), c.want) << c.text;
}

TEST(WindowPlacementRules, WPosFormatRoundTrip) {
    const WindowPlacement cases[] = {
        {0, 1500, 1200, 6000, 3000}, {1, 0, 0, 0, 0}, {2, 10, 10, 4850, 1650}};
    const char* texts[] = {"0,1500,1200,6000,3000", "1,0,0,0,0", "2,10,10,4850,1650"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(FormatWPos(cases[i]), texts[i]);
        // Formatting and then parsing returns the same placement, so the stored string loses
        // nothing for these values.
        EXPECT_EQ(ParseWPos(FormatWPos(cases[i])), cases[i]);
    }
}

TEST(WindowPlacementRules, PlacementBeyondTheScreenStartsAtTen) {
    struct Case {
        WindowPlacement in;
        WindowPlacement want;
    };
    // Screen 12000 x 9000 twips.
    const Case cases[] = {
        {{0, 1000, 1000, 5000, 2000}, {0, 1000, 1000, 5000, 2000}},
        {{0, 7000, 1000, 5000, 2000}, {0, 7000, 1000, 5000, 2000}},  // ends at the edge
        {{0, 7001, 1000, 5000, 2000}, {0, 10, 1000, 5000, 2000}},
        {{0, 1000, 7500, 5000, 2000}, {0, 1000, 10, 5000, 2000}},
        {{1, 9000, 8000, 5000, 2000}, {1, 10, 10, 5000, 2000}},
    };
    // A window goes back to 10 on an axis only when its far edge passes the screen. Left 7000 plus
    // width 5000 ends exactly at 12000 and stays, but 7001 moves; top 7500 plus height 2000 passes
    // 9000, so it moves too.
    for (const Case& c : cases) EXPECT_EQ(FitToScreen(c.in, 12000, 9000), c.want);
}

TEST(WindowPlacementRules, ResizeRulesAndScreenClamp) {
    struct Case {
        TwipRect in;
        TwipRect resized;  // minimum size, then clamp
        TwipRect clamped;  // clamp only
    };
    // The resize rules first raise the size to the 4850 by 1650 minimum and then clamp, while the
    // clamp alone keeps the size. In the last case, 9000 + 4850 passes 12000, so left becomes
    // 12000 - 4850 = 7150.
    const Case cases[] = {
        // Too small: snaps to the minimum size.
        {{100, 100, 3000, 1000}, {100, 100, 4850, 1650}, {100, 100, 3000, 1000}},
        // Dragged beyond the right edge: moved back so its right edge touches the screen's.
        {{10000, 200, 5000, 2000}, {7000, 200, 5000, 2000}, {7000, 200, 5000, 2000}},
        // Beyond the bottom edge.
        {{100, 8000, 5000, 2000}, {100, 7000, 5000, 2000}, {100, 7000, 5000, 2000}},
        // Negative left and top become 0.
        {{-300, -45, 5000, 2000}, {0, 0, 5000, 2000}, {0, 0, 5000, 2000}},
        // Wider than the screen: the right edge first, then the negative left becomes 0.
        {{500, 0, 13000, 2000}, {0, 0, 13000, 2000}, {0, 0, 13000, 2000}},
        // The minimum size itself pushes the window over the edge.
        {{9000, 100, 100, 100}, {7150, 100, 4850, 1650}, {9000, 100, 100, 100}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ApplyResizeRules(c.in, 12000, 9000), c.resized) << c.in.left << "," << c.in.top;
        EXPECT_EQ(ClampToScreen(c.in, 12000, 9000), c.clamped) << c.in.left << "," << c.in.top;
    }
}

TEST(WindowPlacementRules, AnchorsKeepTheDistancesToTheEdges) {
    // Anchors are recorded at the design size; at any other size each control keeps its distance
    // to the right and bottom edges, so at width 4850 the Help button's left is 4850 - 2790 =
    // 2060.
    const LayoutAnchors anchors = RecordAnchors(kDesignWidth, kDesignHeight, DesignPlaces());
    // The design size lays the controls out where they were designed.
    EXPECT_EQ(LayoutPlaces(anchors, DesignPlaces(), kDesignWidth, kDesignHeight), DesignPlaces());

    struct Case {
        int width, height;
    };
    for (const Case c : {Case{4850, 1650}, Case{9000, 6000}}) {
        const ControlPlaces p = LayoutPlaces(anchors, DesignPlaces(), c.width, c.height);
        EXPECT_EQ(p[kTxtLog], (TwipRect{0, 45, c.width - 15, c.height - 480}));
        EXPECT_EQ(p[kCmdHelp], (TwipRect{c.width - 2790, c.height - 360, 615, 330}));
        EXPECT_EQ(p[kCmdStats], (TwipRect{c.width - 2070, c.height - 360, 615, 330}));
        EXPECT_EQ(p[kCmdCfg], (TwipRect{c.width - 1350, c.height - 360, 615, 330}));
        EXPECT_EQ(p[kCmdLog], (TwipRect{c.width - 630, c.height - 360, 615, 330}));
        // The label moves only vertically.
        EXPECT_EQ(p[kLblStat], (TwipRect{30, c.height - 285, 1905, 195}));
    }
}

TEST(WindowPlacementRules, TrayTipIsCutTo63Characters) {
    const std::string long70(70, 'x');
    struct Case {
        std::string tip;
        size_t length;
    };
    // TrayTip keeps at most the first 63 characters; shorter tips, including the empty one, pass
    // through unchanged.
    const Case cases[] = {{"Velmora-SMTP", 12},
                          {"", 0},
                          {std::string(63, 'y'), 63},
                          {std::string(64, 'y'), 63},
                          {long70, 63}};
    for (const Case& c : cases) {
        EXPECT_EQ(TrayTip(c.tip).size(), c.length);
        EXPECT_EQ(TrayTip(c.tip), c.tip.substr(0, c.length));
    }
}

TEST(WindowPlacementRules, TwipsAndPixels) {
    struct Case {
        int twips;
        double dpi;
        int pixels;
    };
    // Pixels are twips times dpi divided by 1440; for example, 4850 twips at 96 dpi is about 323.3
    // and is expected as 323, while 15 twips is exactly 1 pixel.
    const Case cases[] = {{1440, 96, 96}, {4710, 96, 314},  {4850, 96, 323},
                          {15, 96, 1},    {1440, 120, 120}, {4850, 144, 485}};
    for (const Case& c : cases) {
        EXPECT_EQ(TwipsToPixels(c.twips, c.dpi), c.pixels) << c.twips << "@" << c.dpi;
        // The way back can be off by up to half a pixel, so the tolerance is half a pixel in twips
        // plus one, which is 8.5 twips at 96 dpi.
        EXPECT_NEAR(PixelsToTwips(c.pixels, c.dpi), c.twips, 1440 / c.dpi / 2 + 1);
    }
}

TEST(WindowText, Windows1252BothWays) {
    struct Case {
        std::string bytes;
        QString text;
    };
    const Case cases[] = {
        {"plain", QStringLiteral("plain")},
        {"\x80 5", QString(QChar(0x20AC)) + QStringLiteral(" 5")},
        {"\xE4\xC4", QString(QChar(0xE4)) + QChar(0xC4)},
        {"\x93q\x94", QString(QChar(0x201C)) + QChar('q') + QChar(0x201D)},
        {"\x81\x9D", QString(QChar(0x81)) + QChar(0x9D)},  // undefined bytes keep their code
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FromAnsi(c.bytes), c.text);
        EXPECT_EQ(ToAnsi(c.text), c.bytes);
    }
    // A character with no Windows-1252 byte becomes a question mark, so this direction is not
    // reversible.
    EXPECT_EQ(ToAnsi(QString(QChar(0x4E2D))), "?");
}

TEST(WindowText, SansFontReplacementOnlyFromNt51) {
    struct Case {
        SystemVersion version;
        bool wants;
    };
    // The answer is true only on the NT platform, from version 5.1 upward; version 6.1 on another
    // platform stays false.
    const Case cases[] = {{{true, 5, 1}, true}, {{true, 5, 0}, false},  {{true, 4, 9}, false},
                          {{true, 6, 0}, true}, {{false, 6, 1}, false}, {{true, 10, 0}, true}};
    for (const Case& c : cases)
        EXPECT_EQ(WantsSansSerifFont(c.version), c.wants)
            << c.version.platformNt << " " << c.version.major << "." << c.version.minor;
    // On the test host the system query is expected to give a version that does not ask for the
    // sans-serif font.
    EXPECT_FALSE(WantsSansSerifFont(QuerySystemVersion()));
}

}  // namespace
}  // namespace velmora
