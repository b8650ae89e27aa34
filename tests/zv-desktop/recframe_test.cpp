/*
 * Compares the bands computed for several areas on one 1920 x 1080 screen with exact rectangles,
 * then tests each band against the area and the screen.
 */
#include "zv-desktop/recframe.h"

#include <gtest/gtest.h>

namespace zv::desktop {
namespace {

// The ring's bands: around the area with the gap between, cut to the screen, never over the area.
TEST(RecordingFrameBands, RingAroundTheAreaCutToTheScreenAndNeverOverIt) {
    const Rect screen{0, 0, 1920, 1080};
    struct Row {
        const char* what;
        Rect area;
        std::uint32_t dpi;
        std::vector<Rect> want;
    };
    // Order counts: top, bottom, left, right, with bands cut to nothing left out. At 96 DPI the
    // gap is 1 and a band 3 thick, so the top one starts at 200 - 1 - 3 = 196 and the side ones
    // are 100 + 2 x 1 = 102 high, meeting the others without overlap.
    const Row rows[] = {
        {"inside the screen",
         {100, 200, 300, 100},
         96,
         {{96, 196, 308, 3}, {96, 301, 308, 3}, {96, 199, 3, 102}, {401, 199, 3, 102}}},
        {"twice the pixels at 192 DPI",
         {100, 200, 300, 100},
         192,
         {{92, 192, 316, 6}, {92, 302, 316, 6}, {92, 198, 6, 104}, {402, 198, 6, 104}}},
        {"at the top left corner: the bands there are off the screen",
         {0, 0, 300, 100},
         96,
         {{0, 101, 304, 3}, {301, 0, 3, 101}}},
        {"the whole screen: nothing is left to show", screen, 96, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const auto bands = recording_frame_bands(r.area, screen, r.dpi);
        EXPECT_EQ(bands, r.want);
        for (const Rect& b : bands) {
            EXPECT_FALSE(core::intersect(b, r.area)) << "a band over the recorded area";
            // A band that cutting to the screen leaves unchanged lies wholly inside it.
            EXPECT_TRUE(core::intersect(b, screen) == b) << "a band off the screen";
        }
    }
}

}  // namespace
}  // namespace zv::desktop
