#include "shell/window_fit.hpp"

#include <gtest/gtest.h>

using namespace th::shell;

TEST(MainWindowFit, ShrinksToTheWorkAreaAndCentres) {
    struct Case {
        Rect wa;
        Rect want;
        int min_w, min_h;
    } cases[] = {
        // Room to spare: the preferred size, centred.
        {{0, 0, 1920, 1080}, {240, 90, 1440, 900}, 1100, 700},
        // A work area that starts below a top panel and right of a side panel.
        {{64, 32, 1856, 1048}, {272, 106, 1440, 900}, 1100, 700},
        // 1366 x 768: nothing is cut off.
        {{0, 0, 1366, 768}, {0, 0, 1366, 768}, 1100, 700},
        {{0, 27, 1366, 741}, {0, 27, 1366, 741}, 1100, 700},
        // Smaller than the minimum: the screen wins.
        {{0, 0, 1024, 600}, {0, 0, 1024, 600}, 1024, 600},
        // A second monitor to the left of the first.
        {{-1280, 0, 1280, 1024}, {-1280, 62, 1280, 900}, 1100, 700},
        // Unknown work area: the preferred size at the origin.
        {{0, 0, 0, 0}, {0, 0, 1440, 900}, 1100, 700},
    };
    for (const auto& c : cases) {
        auto f = fit_main_window(c.wa);
        SCOPED_TRACE(testing::Message() << c.wa.x << "," << c.wa.y << " " << c.wa.w << "x" << c.wa.h);
        EXPECT_EQ(f.frame.x, c.want.x);
        EXPECT_EQ(f.frame.y, c.want.y);
        EXPECT_EQ(f.frame.w, c.want.w);
        EXPECT_EQ(f.frame.h, c.want.h);
        EXPECT_EQ(f.min_w, c.min_w);
        EXPECT_EQ(f.min_h, c.min_h);
    }
}
