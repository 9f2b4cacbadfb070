#pragma once
// Where the main window opens: its preferred inner size reduced to the monitor's work area (never
// below the minimum size while the screen allows it) and centred in that area. Logical pixels.

namespace th::shell {

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

struct MainWindowFit {
    Rect frame;            // size and position to open with
    int min_w = 0, min_h = 0;  // the minimum size to enforce: lowered on a screen smaller than it
};

inline constexpr int kMainWidth = 1440, kMainHeight = 900;
inline constexpr int kMainMinWidth = 1100, kMainMinHeight = 700;

MainWindowFit fit_main_window(const Rect& work_area);

}  // namespace th::shell
