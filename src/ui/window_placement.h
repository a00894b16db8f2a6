// The main window's geometry rules in twips: the stored placement (WPos), the minimum size, the
// screen clamp and the layout anchors that keep the controls at their distance from the edges.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace velmora {

constexpr int kTwipsPerInch = 1440;
// The design-time window; the log box and the buttons keep their distances to its edges.
constexpr int kDesignWidth = 4710;
constexpr int kDesignHeight = 2025;
constexpr int kMinWindowWidth = 4850;
constexpr int kMinWindowHeight = 1650;
// Where a placement that would leave the screen is moved instead.
constexpr int kOffScreenFallback = 10;
// A negative WPos number becomes this.
constexpr int kNegativePlacement = 100;
// The tray tip holds at most this many characters.
constexpr size_t kTrayTipLength = 63;

enum WindowStateCode : int32_t { kStateNormal = 0, kStateMinimized = 1, kStateMaximized = 2 };

// Window state, then left, top, width and height in twips.
struct WindowPlacement {
    int32_t state = 0;
    int32_t left = 0;
    int32_t top = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const WindowPlacement&) const = default;
};

// The five leading numbers of the comma-separated text, missing ones 0, negative ones 100.
WindowPlacement ParseWPos(const std::string& text);
// Left (top) becomes 10 when the window would end beyond the screen's width (height).
WindowPlacement FitToScreen(WindowPlacement placement, int screenWidth, int screenHeight);
// "state,left,top,width,height".
std::string FormatWPos(const WindowPlacement& placement);

struct TwipRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool operator==(const TwipRect&) const = default;
};

// Moves the window back onto the screen: right and bottom edges first, then the negative
// top and left become 0.
TwipRect ClampToScreen(TwipRect window, int screenWidth, int screenHeight);
// The resize of a window in the normal state: the minimum size, then the screen clamp.
TwipRect ApplyResizeRules(TwipRect window, int screenWidth, int screenHeight);

enum LayoutControl : int {
    kTxtLog = 0,
    kCmdHelp = 1,
    kCmdCfg = 2,
    kCmdLog = 3,
    kLblStat = 4,
    kCmdStats = 5,
};
constexpr int kLayoutControls = 6;
using ControlPlaces = std::array<TwipRect, kLayoutControls>;

// The design-time places of the controls, indexed by LayoutControl.
const ControlPlaces& DesignPlaces();

// Per control: distance of the box's size (log box) or of the control's left and top (the
// others) from the window's width and height; the label has no horizontal anchor.
struct LayoutAnchors {
    std::array<std::pair<int, int>, kLayoutControls> pairs{};
};

LayoutAnchors RecordAnchors(int windowWidth, int windowHeight, const ControlPlaces& places);
// The places for a window of width W and height H: the log box resized, the buttons moved,
// the label moved vertically only.
ControlPlaces LayoutPlaces(const LayoutAnchors& anchors, const ControlPlaces& current, int width,
                           int height);

std::string TrayTip(const std::string& productTag);

int TwipsToPixels(int twips, double dotsPerInch);
int PixelsToTwips(int pixels, double dotsPerInch);

}  // namespace velmora
