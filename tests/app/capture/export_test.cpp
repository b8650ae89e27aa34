// The export commands: the six format names, and estimates of the sample picture and of the
// newest capture, with the options read strictly and decoding or encoding failures answered by
// their message keys. Options are parsed from text, as the pages send them.

#include "app/capture/export.h"

#include <gtest/gtest.h>

#include "tests/app/router_fixture.h"
#include "tests/support/fixed_clock.h"
#include "zv-core/png.h"

namespace zv::app {
namespace {

using nlohmann::json;

// Serves the export commands through the router fixture, over an AppState built anew for each
// test. SetUp registers the commands before any call is made; answer() sends a call and unwraps
// its JSON, while the failure tests use call() directly to see the error text. Storing a picture
// with capture() switches export_estimate from the built-in sample to that picture. The display is
// handed over by reference, so its counter shows what the commands asked of it.
class ExportCommands : public router_fixture::RouterFixture {
protected:
    std::shared_ptr<AppState> state = [] {
        AppPaths paths;
        paths.config_path = "config.json";
        return std::make_shared<AppState>(paths, core::default_config(),
                                          core::load_catalogue("en"));
    }();
    std::shared_ptr<StoredCapture> newest;
    // Two monitors at 144 dpi; counts the lists asked for.
    struct TwoMonitors final : DisplayLayout {
        // Mutable because monitors() is const and still has to count its calls.
        mutable int lists = 0;
        std::vector<desktop::Monitor> monitors() const override {
            ++lists;
            return {desktop::Monitor{0, "A", {0, 0, 100, 100}, {0, 0, 100, 100}, 144, true},
                    desktop::Monitor{1, "B", {100, 0, 100, 100}, {100, 0, 100, 100}, 144, false}};
        }
        core::Rect virtual_screen() const override { return {0, 0, 200, 100}; }
        core::Point cursor() const override { return {}; }
    } display;
    zv::test::FixedClock clock{0, platform::LocalTime{2026, 3, 4, 5, 6, 7, 8}};

    void SetUp() override {
        auto env = std::make_shared<ExportEnv>(
            ExportEnv{.display = display, .clock = clock, .state = *state});
        CommandTable table;
        add_export_commands(table, env);
        serve(std::move(table));
    }

    json answer(std::string command, json args) {
        auto outcome = call(std::move(command), std::move(args));
        if (!outcome) {
            ADD_FAILURE() << outcome.error();
            return nullptr;
        }
        // std::get throws if the answer holds something other than JSON, so an answer of the wrong
        // kind fails the test too.
        return std::get<json>(*outcome);
    }
    void capture(std::uint32_t width, std::uint32_t height, std::optional<std::uint64_t> monitor) {
        // Four bytes a pixel, all 200, alpha included: a uniform, partly transparent picture. 40 x
        // 30 takes 4800 bytes.
        core::Image image{width, height, std::vector<std::uint8_t>(width * height * 4, 200)};
        newest = std::make_shared<StoredCapture>();
        // The capture is kept as PNG bytes, so an estimate has to decode it before encoding; the
        // broken-picture check below depends on that.
        newest->png = *core::encode_png(image.view(), true);
        newest->width = width;
        newest->height = height;
        newest->monitor = monitor;
        remember_capture(*state, newest);
    }
};

TEST_F(ExportCommands, FormatsAreTheSixNamesInCodeOrder) {
    EXPECT_EQ(answer("export_formats", json::object()),
              json::parse(R"(["png","jpeg","webp","avif","bmp","tiff"])"));
}

TEST_F(ExportCommands, WithoutACaptureTheSampleIsEncodedAndMeasured) {
    struct Case {
        const char* what;
        json options;
        std::uint32_t width, height;
    };
    // The source size stays 1280 x 800 in each case; only the output size follows the options.
    // With maxWidth 640 the height keeps the ratio: 800 * 640 / 1280 = 400.
    const Case kCases[] = {
        {"defaults", json::object(), 1280, 800},
        {"downscaled", json::parse(R"({"maxWidth": 640})"), 640, 400},
        {"jpeg at quality 0, encoded at 1", json::parse(R"({"format": "jpeg", "jpegQuality": 0})"),
         1280, 800},
    };
    for (const auto& c : kCases) {
        const json a = answer("export_estimate", {{"options", c.options}});
        EXPECT_EQ(a["source"], "sample") << c.what;
        EXPECT_EQ(a["sourceWidth"], 1280) << c.what;
        EXPECT_EQ(a["sourceHeight"], 800) << c.what;
        EXPECT_EQ(a["width"], c.width) << c.what;
        EXPECT_EQ(a["height"], c.height) << c.what;
        // The exact size depends on the encoder and the time on the machine, so only a non-empty
        // result and a numeric duration are required.
        EXPECT_GT(a["bytes"].get<std::uint64_t>(), 0u) << c.what;
        EXPECT_TRUE(a["ms"].is_number()) << c.what;
    }
}

TEST_F(ExportCommands, TheNewestCaptureIsEncodedWithItsMonitorsDpi) {
    capture(40, 30, 1);
    const json a = answer("export_estimate", {{"options", {{"format", "bmp"}}}});
    EXPECT_EQ(a["source"], "last");
    EXPECT_EQ(a["width"], 40);
    EXPECT_EQ(a["sourceHeight"], 30);
    // A BMP of 40 x 30 pixels, 32 bits each, after its headers.
    EXPECT_GT(a["bytes"].get<std::uint64_t>(), 40u * 30u * 3u);
    // The capture names monitor 1, so its dpi has to be looked up, and one estimate does that with
    // a single listing.
    EXPECT_EQ(display.lists, 1);
    // A monitor past the list's end, or none, gives dpi 0 and still encodes.
    capture(4, 4, 7);
    EXPECT_EQ(answer("export_estimate", {{"options", json::object()}})["source"], "last");
}

TEST_F(ExportCommands, BadOptionsAndBadPicturesAnswerTheirFailures) {
    // An unknown format, a quality out of range, a chroma that is not accepted, and options that
    // are a string instead of an object.
    for (const char* options : {R"({"format": "gif"})", R"({"jpegQuality": 300})",
                                R"({"jpegChroma": "422"})", R"("png")"}) {
        const auto outcome = call("export_estimate", {{"options", json::parse(options)}});
        ASSERT_FALSE(outcome) << options;
        // Only the prefix is compared, because the rest of the text differs with each mistake.
        EXPECT_TRUE(
            outcome.error().starts_with("invalid args `options` for command `export_estimate`: "))
            << outcome.error();
    }
    // A missing key is reported inside the same invalid-args text, with the missing-key message as
    // its detail.
    EXPECT_EQ(call("export_estimate", json::object()),
              std::unexpected(invalid_args_text("options", "export_estimate",
                                                missing_key_text("export_estimate", "options"))));
    // WebP stops at 16383 pixels a side.
    capture(17000, 1, std::nullopt);
    EXPECT_EQ(call("export_estimate", {{"options", {{"format", "webp"}}}}),
              std::unexpected(std::string("error.tooLarge")));
    // The same 17000-pixel capture now passes: the side limit applies to the picture after
    // scaling, and 16000 is below 16383.
    EXPECT_EQ(
        answer("export_estimate",
               {{"options", json::parse(R"({"format": "webp", "maxWidth": 16000})")}})["width"],
        16000);
    // The state shares this object with the fixture, so changing its bytes damages the newest
    // capture without storing another. The bytes begin like a PNG but break off inside the
    // signature, so decoding fails before any encoding.
    newest->png = {0x89, 'P', 'N', 'G', 0, 0};
    EXPECT_EQ(call("export_estimate", {{"options", json::object()}}),
              std::unexpected(std::string("error.invalidImage")));
}

}  // namespace
}  // namespace zv::app
