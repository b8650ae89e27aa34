// The native windows' settings as the running application hands them to the capture service.

#include "app/capture/native_texts.h"

#include <gtest/gtest.h>

#include <future>

#include "app/runtime.h"
#include "tests/app/app_fixture.h"

namespace zv::app {
namespace {

using namespace app_fixture;

// Builds an application state from default settings with only the fixed sizes and saved colours
// replaced, then checks what push_native_texts returns for it. Entries that do not parse must not
// fail the call: they are left out or give no value.
TEST(AppNativeTexts, FixedSizesAndTheReferenceColourComeFromTheSettings) {
    struct Case {
        const char* name;
        std::vector<std::string> sizes;
        std::vector<std::string> colors;
        std::vector<desktop::OverlaySize> want_sizes;
        std::optional<std::uint32_t> want_reference;
    };
    // clang-format off
    const Case cases[] = {
        {"sizes that parse, first colour", {"800x600", "bad", "1280 × 720"}, {"#112233", "#FFFFFF"},
         {{800, 600}, {1280, 720}}, 0x112233u},
        {"no saved colours", {}, {}, {}, std::nullopt},
        {"a first colour that does not parse", {"300x250"}, {"nonsense", "#FFFFFF"}, {{300, 250}},
         std::nullopt},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = core::default_config();
        config.capture.fixed_sizes = c.sizes;
        config.state.colors = c.colors;
        AppState state({}, config, core::load_catalogue("ko"));
        const auto texts = push_native_texts(state);
        // "bad" is dropped and the sizes around it keep their order; "1280 × 720" parses despite
        // its spaces and multiplication sign.
        EXPECT_EQ(texts.overlay.fixed_sizes, c.want_sizes);
        // Only the first saved colour counts: after "nonsense" the valid #FFFFFF is not tried, and
        // the reference stays empty.
        EXPECT_EQ(texts.overlay.reference_color, c.want_reference);
        // Malgun Gothic is a Korean typeface, in keeping with the Korean catalogue this state was
        // built with.
        EXPECT_EQ(texts.overlay.font_face, "Malgun Gothic");
        EXPECT_EQ(texts.stop_flag, state.rec_stop);  // the recording's flags are shared
    }
}

}  // namespace
}  // namespace zv::app
