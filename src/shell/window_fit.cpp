#include "shell/window_fit.hpp"

#include <algorithm>

namespace th::shell {

MainWindowFit fit_main_window(const Rect& wa) {
    MainWindowFit f;
    // A work area the toolkit cannot tell (zero or negative) leaves the preferred size.
    const int aw = wa.w > 0 ? wa.w : kMainWidth;
    const int ah = wa.h > 0 ? wa.h : kMainHeight;
    f.min_w = std::min(kMainMinWidth, aw);
    f.min_h = std::min(kMainMinHeight, ah);
    f.frame.w = std::min(kMainWidth, aw);
    f.frame.h = std::min(kMainHeight, ah);
    f.frame.x = wa.x + (aw - f.frame.w) / 2;
    f.frame.y = wa.y + (ah - f.frame.h) / 2;
    return f;
}

}  // namespace th::shell
