/*
 * Pins the description, key and debug text of CoreError values, then the early return of ZV_TRY.
 * The first test walks a table of errors built through the CoreError factories, so a new error
 * kind needs only a new row. The last test runs two small functions that pass failures up through
 * Result.
 */
#include "zv-core/error.h"

#include <gtest/gtest.h>

namespace zv::core {
namespace {

struct Case {
    const char* name;
    CoreError error;
    const char* description;
    const char* key;
};

// A key does not identify a single error kind: decode shares its key with invalid_image,
// text_too_large with too_large, and an errno failure with save.
const Case kCases[] = {
    {"invalid_image", CoreError::invalid_image("bad"), "invalid image: bad", "error.invalidImage"},
    {"decode_shares_invalid_image_key", CoreError::decode("crc"), "png decode failed: crc",
     "error.invalidImage"},
    {"empty_selection", CoreError::empty_selection(), "selection is empty or outside the screen",
     "error.emptySelection"},
    {"too_large_width_first", CoreError::too_large(20000, 300), "image too large: 20000x300",
     "error.tooLarge"},
    {"text_too_large", CoreError::text_too_large("a text of 9 bytes"),
     "too large: a text of 9 bytes", "error.tooLarge"},
    {"encode", CoreError::encode("x"), "png encode failed: x", "error.encode"},
    {"capture", CoreError::capture("x"), "screen capture failed: x", "error.capture"},
    {"window_gone", CoreError::window_gone(),
     "the target window closed before it could be captured", "error.windowGone"},
    {"clipboard", CoreError::clipboard("x"), "clipboard is busy or unavailable: x",
     "error.clipboard"},
    {"save", CoreError::save("x"), "could not save file: x", "error.save"},
    {"hotkey", CoreError::invalid_hotkey("x"), "invalid hotkey: x", "error.hotkey"},
    {"config", CoreError::config("x"), "config error: x", "error.config"},
    {"io_is_a_save_failure", CoreError::from_errno(ENOENT), "io error: No such file or directory",
     "error.save"},
    {"other_empty", CoreError::other(""), "", "error.unknown"},
    {"no_display", CoreError::no_display("Region"), "no display to select on: Region refused",
     "error.noDisplay"},
    {"drag_out", CoreError::drag_out("x"), "drag out failed: x", "dragout.failed"},
};

TEST(CoreError, DescriptionsAndKeys) {
    for (const auto& c : kCases) {
        // Both checks sit on the same lines for every row, so the trace is what tells which row
        // failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_core_error(c.error), c.description);
        EXPECT_EQ(error_key(c.error), c.key);
    }
}

TEST(CoreError, DebugFormAndExportKeys) {
    EXPECT_EQ(debug_core_error(CoreError::too_large(3, 4)), "TooLarge(3, 4)");
    EXPECT_EQ(debug_core_error(CoreError::window_gone()), "WindowGone");
    EXPECT_EQ(debug_core_error(CoreError::save("a")), "Save(\"a\")");
    EXPECT_EQ(save_error_key(std::make_error_code(std::errc::no_space_on_device)), "error.save");
    EXPECT_EQ(too_large_error_key("40000 px"), "error.tooLarge");
}

Result<int> half(int v) {
    if (v % 2) return fail(CoreError::other("odd"));
    return v / 2;
}

// Uses ZV_TRY both as an initialiser and inside a return. For 8 the steps give 4, then 2; for 6
// the first half gives 3, and the second fails with "odd".
Result<int> quarter(int v) {
    int h = ZV_TRY(half(v));
    return ZV_TRY(half(h));
}

TEST(CoreError, TryReturnsTheFirstFailure) {
    EXPECT_EQ(quarter(8).value(), 2);
    // ASSERT ends the test here, so error() is read only from a failed result.
    ASSERT_FALSE(quarter(6).has_value());
    EXPECT_EQ(quarter(6).error().text, "odd");
}

}  // namespace
}  // namespace zv::core
