/*
 * Ties each capture mode to its position, its JSON name and its variant name, and checks that the
 * JSON name leads back to the same mode. Lookup by name is exact, and a miss gives nullopt.
 */
#include "zv-core/capture_mode.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zv::core {
namespace {

TEST(CaptureMode, JsonNamesRoundTripInVariantOrder) {
    const char* const kJson[] = {
        "region",    "activeWindow", "fullscreen",          "monitor", "allMonitors", "lastRegion",
        "fixedSize", "scrolling",    "scrollingHorizontal", "text",    "gif",         "video",
        "color"};
    const char* const kVariant[] = {
        "Region",    "ActiveWindow", "Fullscreen",          "Monitor", "AllMonitors", "LastRegion",
        "FixedSize", "Scrolling",    "ScrollingHorizontal", "Text",    "Gif",         "Video",
        "Color"};
    // Both tables above need one entry per mode, at the mode's numeric value, as i indexes them
    // together with kCaptureModes.
    for (std::size_t i = 0; i < kCaptureModeCount; ++i) {
        const CaptureMode mode = kCaptureModes[i];
        SCOPED_TRACE(kJson[i]);
        EXPECT_EQ(static_cast<std::size_t>(mode), i);
        EXPECT_EQ(capture_mode_name(mode), kJson[i]);
        EXPECT_EQ(capture_mode_variant(mode), kVariant[i]);
        EXPECT_EQ(capture_mode_from_name(kJson[i]), mode);
    }
}

TEST(CaptureMode, NamesMatchExactly) {
    // The near misses cover case, separators, a trailing space and a cut name, so neither trimming
    // nor prefix matching can slip in.
    for (const char* text : {"Region", "REGION", "scrolling-horizontal", "active-window", "",
                             "region ", "regio", "fixed_size"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(capture_mode_from_name(text), std::nullopt);
    }
}

}  // namespace
}  // namespace zv::core
