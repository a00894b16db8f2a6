// Pure geometry in twips, no widgets: the rules are tested without a screen.
#include "ui/window_placement.h"

#include <cmath>

#include "base/text_util.h"

namespace velmora {

namespace {
constexpr size_t kWPosPlaces = 32;
constexpr int kWPosNumbers = 5;
}  // namespace

// Example: "0,-30,200" gives state 0, left 100 (negative), top 200, and width and height 0 as
// missing numbers.
WindowPlacement ParseWPos(const std::string& text) {
    const std::vector<std::string> parts = SplitList(text, ",", kWPosPlaces);
    std::array<int32_t, kWPosNumbers> n{};
    for (int i = 0; i < kWPosNumbers; ++i) {
        n[static_cast<size_t>(i)] = LeadingInt32(parts[static_cast<size_t>(i)], 0);
        if (n[static_cast<size_t>(i)] < 0) n[static_cast<size_t>(i)] = kNegativePlacement;
    }
    return WindowPlacement{n[0], n[1], n[2], n[3], n[4]};
}

// The sums are taken in 64 bits, so left and width near the int32 limit cannot overflow. Example:
// left 5000 and width 5000 on a 9000-wide screen moves left to 10; the width is kept, so the
// window can still end beyond the screen.
WindowPlacement FitToScreen(WindowPlacement p, int screenWidth, int screenHeight) {
    if (static_cast<int64_t>(p.left) + p.width > screenWidth) p.left = kOffScreenFallback;
    if (static_cast<int64_t>(p.top) + p.height > screenHeight) p.top = kOffScreenFallback;
    return p;
}

// Writes the numbers in the order ParseWPos reads them back; non-negative values survive the round
// trip unchanged.
std::string FormatWPos(const WindowPlacement& p) {
    return std::to_string(p.state) + "," + std::to_string(p.left) + "," + std::to_string(p.top) +
           "," + std::to_string(p.width) + "," + std::to_string(p.height);
}

// Right and bottom edges are pulled in first and negatives raised to 0 afterwards, so a window
// larger than the screen keeps its top-left corner visible. Example: width 12000 on a 9600 screen
// gives left -2400, then 0.
TwipRect ClampToScreen(TwipRect w, int screenWidth, int screenHeight) {
    if (w.left + w.width > screenWidth) w.left = screenWidth - w.width;
    if (w.top + w.height > screenHeight) w.top = screenHeight - w.height;
    if (w.top < 0) w.top = 0;
    if (w.left < 0) w.left = 0;
    return w;
}

TwipRect ApplyResizeRules(TwipRect w, int screenWidth, int screenHeight) {
    // The minimum size is applied before the clamp, so the clamp moves the window by its final
    // size.
    if (w.width < kMinWindowWidth) w.width = kMinWindowWidth;
    if (w.height < kMinWindowHeight) w.height = kMinWindowHeight;
    return ClampToScreen(w, screenWidth, screenHeight);
}

// Built once. The entries must follow the LayoutControl indices, which is why CmdStats (5) comes
// after LblStat (4).
const ControlPlaces& DesignPlaces() {
    static const ControlPlaces places = {
        TwipRect{0, 45, 4695, 1545},     // TxtLog
        TwipRect{1920, 1665, 615, 330},  // CmdHelp
        TwipRect{3360, 1665, 615, 330},  // CmdCfg
        TwipRect{4080, 1665, 615, 330},  // CmdLog
        TwipRect{30, 1740, 1905, 195},   // LblStat
        TwipRect{2640, 1665, 615, 330},  // CmdStats
    };
    return places;
}

// Example with the design window 4710 by 2025: the log box gets {15, 480}, CmdHelp {2790, 360},
// and the label {0, 480}, whose first number is never read.
LayoutAnchors RecordAnchors(int windowWidth, int windowHeight, const ControlPlaces& places) {
    LayoutAnchors a;
    const TwipRect& log = places[kTxtLog];
    a.pairs[kTxtLog] = {windowWidth - log.width, windowHeight - log.height};
    for (int c : {kCmdHelp, kCmdCfg, kCmdLog, kCmdStats}) {
        const TwipRect& r = places[static_cast<size_t>(c)];
        a.pairs[static_cast<size_t>(c)] = {windowWidth - r.left, windowHeight - r.top};
    }
    a.pairs[kLblStat] = {0, windowHeight - places[kLblStat].top};
    return a;
}

ControlPlaces LayoutPlaces(const LayoutAnchors& a, const ControlPlaces& current, int width,
                           int height) {
    // Starting from current keeps everything the anchors do not set: the log box's left and top,
    // the buttons' sizes, and the label's left and size.
    ControlPlaces out = current;
    out[kTxtLog].width = width - a.pairs[kTxtLog].first;
    out[kTxtLog].height = height - a.pairs[kTxtLog].second;
    for (int c : {kCmdHelp, kCmdCfg, kCmdLog, kCmdStats}) {
        // Example at width 6000: CmdHelp's left becomes 6000 - 2790 = 3210, and the log box's
        // width becomes 6000 - 15 = 5985.
        out[static_cast<size_t>(c)].left = width - a.pairs[static_cast<size_t>(c)].first;
        out[static_cast<size_t>(c)].top = height - a.pairs[static_cast<size_t>(c)].second;
    }
    out[kLblStat].top = height - a.pairs[kLblStat].second;
    return out;
}

std::string TrayTip(const std::string& productTag) {
    return productTag.substr(0, kTrayTipLength);
}

int TwipsToPixels(int twips, double dotsPerInch) {
    // Rounds to the nearest pixel. At 96 dpi, 1440 twips give 96 pixels and 15 twips give 1.
    return static_cast<int>(std::lround(twips * dotsPerInch / kTwipsPerInch));
}

int PixelsToTwips(int pixels, double dotsPerInch) {
    // A zero or negative dpi gives 0 instead of dividing by it.
    if (dotsPerInch <= 0) return 0;
    return static_cast<int>(std::lround(pixels * kTwipsPerInch / dotsPerInch));
}

}  // namespace velmora
