// The file-name example: the pattern expanded with the local time now, mode "region", app
// "chrome.exe", 1280 x 720 and ".png"; a pattern that gives nothing usable names "Screenshot".

#include "app/capture/file_names.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/support/fixed_clock.h"

namespace zv::app {
namespace {

using nlohmann::json;

// Sends preview_file_name through a real router, as a page would, and compares the name it
// answers. The clock is fixed, so the time fields expand to the same digits on every run. The
// helper turns the asynchronous responder into a plain return value by waiting on a future.
TEST(FileNameCommands, ThePatternIsExpandedWithNowAndTheSampleFacts) {
    CommandTable table;
    add_file_name_commands(table, std::make_shared<zv::test::FixedClock>(
                                      0, platform::LocalTime{2026, 3, 4, 5, 6, 7, 8}));
    Router router({}, std::move(table), std::make_shared<shell::AsyncRuntime>(1));
    auto preview = [&](json args) {
        // The promise is held by a shared pointer so that the responder's callback can be copied
        // and can keep it alive until the answer arrives.
        auto promise = std::make_shared<std::promise<shell::Outcome>>();
        auto future = promise->get_future();
        shell::Call c;
        c.window = "main";
        c.command = "preview_file_name";
        c.args = std::move(args);
        c.responder =
            shell::Responder([promise](shell::Outcome o) { promise->set_value(std::move(o)); });
        EXPECT_TRUE(router.invoke_handler(c));
        return future.get();
    };
    struct Case {
        const char* pattern;
        const char* name;
    };
    // Fields are padded with zeros: 8 milliseconds give 008, and month 3 gives 03. The app name
    // loses its extension and gains a capital, and the slash and the colon each become an
    // underscore.
    const Case kCases[] = {
        {"Screenshot_{yyyy}{MM}{dd}_{HH}{mm}{ss}", "Screenshot_20260304_050607.png"},
        {"{app}-{mode}-{w}x{h}-{ms}", "Chrome-region-1280x720-008.png"},
        {"a/b:c", "a_b_c.png"},
        {"", "Screenshot.png"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(preview({{"pattern", c.pattern}}), shell::Answer{json(c.name)}) << c.pattern;
    }
    // A pattern of the wrong type is refused with an error, not converted to text.
    EXPECT_EQ(preview({{"pattern", 5}}),
              std::unexpected(invalid_args_text("pattern", "preview_file_name",
                                                "invalid type: integer `5`, expected a string")));
}

}  // namespace
}  // namespace zv::app
