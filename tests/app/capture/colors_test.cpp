// The saved colour commands: normalising the page's list, saving it only when it changed, the
// announcement after every call, the entry limit, a failed save, and the colour-pick request.

#include "app/capture/colors.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tests/app/fake_services.h"
#include "tests/support/test_support.h"
#include "zv-core/config/config.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The capture requests and the native texts' refreshes asked for.
struct RecordedCaptures final : CaptureRequests {
    // Each entry holds the mode and whether the main window is to be hidden first. Both records
    // are mutable because the interface is const.
    mutable std::vector<std::pair<core::CaptureModeValue, bool>> requests;
    mutable int refreshes = 0;
    void request(core::CaptureModeValue mode, bool hide_main_first) const override {
        requests.emplace_back(mode, hide_main_first);
    }
    void refresh_native_texts() const override { ++refreshes; }
};

class ColorCommands : public ::testing::Test {
protected:
    void SetUp() override { make_state(root / "config.json"); }

    // Builds the state, the environment and the table anew for a config path, so a test can call
    // it again to move the config. The table is emptied first, which leaves colors_set bound to
    // the new state alone. The recorded captures and pages carry over.
    void make_state(const fs::path& config_path) {
        AppPaths paths;
        paths.config_path = config_path;
        paths.library_dir = root / "library";
        state = std::make_shared<AppState>(paths, core::Config{}, core::Catalogue{});
        auto e = std::make_shared<ColorEnv>(
            ColorEnv{.state = *state, .captures = captures, .pages = pages});
        table = CommandTable();
        add_color_commands(table, e);
    }

    CommandResult call(const std::string& name, json args) {
        shell::Call c;
        c.window = "main";
        c.command = name;
        c.args = json::parse(args.dump());
        Invocation inv(nullptr, std::move(c));
        const CommandBody* body = table.find(name);
        EXPECT_NE(body, nullptr) << name;
        return (*body)(inv);
    }
    // For calls that should succeed. A failure is reported with its text and returns a placeholder
    // string, which equals no list, so the caller's comparison fails as well.
    json set(const json& colors) {
        auto out = call("colors_set", {{"colors", colors}});
        EXPECT_TRUE(out) << (out ? "" : out.error().text());
        return out ? std::get<json>(*out) : json("<failed>");
    }
    // Copies the list under the config lock, so the caller can compare it after the lock is
    // released.
    std::vector<std::string> saved_in_memory() {
        std::shared_lock lock(state->config_lock);
        return state->config.state.colors;
    }
    // Reads the file again on each call, so it shows what was really written and not what memory
    // holds.
    std::vector<std::string> saved_on_disk() {
        return core::load_config(state->config_path).state.colors;
    }

    zv::test::ScratchDir scratch{"zvcol"};
    // Depends on scratch being declared above it, since its path is read during construction.
    const fs::path root = scratch.path();
    std::shared_ptr<AppState> state;
    CommandTable table;
    RecordedCaptures captures;
    RecordedPages pages;
    // The events sent so far, their payloads parsed.
    std::vector<std::pair<std::string, json>> events() const {
        std::vector<std::pair<std::string, json>> out;
        for (const auto& [name, payload] : pages.sent())
            out.emplace_back(name, json::parse(payload));
        return out;
    }
};

TEST_F(ColorCommands, ListIsNormalisedSavedAndAnnounced) {
    struct Case {
        const char* name;
        json given;
        std::vector<std::string> kept;
    };
    json many = json::array();
    std::vector<std::string> first_twenty;
    for (int i = 0; i < 25; ++i) {
        // i = 0 gives #00FF07 and i = 1 gives #01FE07: all 25 differ and are already in the saved
        // upper-case form, so nothing but the limit of twenty can shorten the list.
        const std::string c = fmt::format("#{:02X}{:02X}{:02X}", i, 255 - i, 7);
        many.push_back(c);
        if (i < 20) first_twenty.push_back(c);
    }
    const Case kCases[] = {
        {"case repeats and a non-colour", {"#a1b2c3", "#A1B2C3", "not a colour"}, {"#A1B2C3"}},
        {"other colour forms",
         {"rgb(255, 0, 0)", "hsl(120, 100%, 50%)", "#abc"},
         {"#FF0000", "#00FF00", "#AABBCC"}},
        {"first twenty of twenty-five", many, first_twenty},
        {"cleared", json::array(), {}},
    };
    // The cases share one state, and each list differs from the one saved before it, so each case
    // has to write. The last one empties a list of twenty.
    for (const Case& c : kCases) {
        pages.clear();
        const json answer = set(c.given);
        EXPECT_EQ(answer, json(c.kept)) << c.name;
        EXPECT_EQ(saved_in_memory(), c.kept) << c.name;
        EXPECT_EQ(saved_on_disk(), c.kept) << c.name;
        ASSERT_EQ(events().size(), 1U) << c.name;
        EXPECT_EQ(events()[0].first, "colors:changed");
        EXPECT_TRUE(events()[0].second.is_null());
    }
    // Unlike the pages, this counter is not cleared between cases: four cases, one refresh each.
    EXPECT_EQ(captures.refreshes, 4);
}

TEST_F(ColorCommands, UnchangedListWritesNothingButStillAnnounces) {
    set(json::array({"#112233"}));
    ASSERT_TRUE(fs::exists(state->config_path));
    // With the file deleted, a second write would show up as the file coming back. 17, 34, 51 is
    // 11, 22, 33 in hex, so both entries below fold into the one colour already saved.
    fs::remove(state->config_path);
    // The same colour in another form normalises to the saved list.
    EXPECT_EQ(set(json::array({"#112233", "rgb(17,34,51)"})), json::array({"#112233"}));
    EXPECT_FALSE(fs::exists(state->config_path));
    EXPECT_EQ(events().size(), 2U);
    EXPECT_EQ(captures.refreshes, 2);
}

TEST_F(ColorCommands, EntryLimitCountsEveryEntry) {
    // None of the 201 entries is a colour, yet the call is refused: the limit counts entries as
    // given, before normalising drops them. The refusal also comes before the announcement and the
    // refresh.
    const json over(std::vector<std::string>(201, "nope"));
    const auto refused = call("colors_set", {{"colors", over}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "error.unknown");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(captures.refreshes, 0);

    set(json::array({"#FFFFFF"}));
    // 200 entries are accepted and all dropped. The empty result differs from the saved #FFFFFF,
    // so the list on disk is emptied.
    const json limit(std::vector<std::string>(200, "nope"));
    EXPECT_EQ(set(limit), json::array());
    EXPECT_TRUE(saved_on_disk().empty());
}

TEST_F(ColorCommands, FailedSaveKeepsTheListInMemoryAndSendsNothing) {
    // A regular file in place of the parent folder makes the save fail whatever rights the test
    // runs with, which permission bits would not do for root.
    std::ofstream(root / "blocker") << "a file where a folder should be";
    make_state(root / "blocker" / "config.json");
    const auto out = call("colors_set", {{"colors", {"#010203"}}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().rfind("error.", 0), 0U) << out.error();
    // The list in memory is replaced even though the save fails, and it is not rolled back.
    EXPECT_EQ(saved_in_memory(), std::vector<std::string>{"#010203"});
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(captures.refreshes, 0);
}

TEST_F(ColorCommands, ArgumentMustBeAListOfTexts) {
    // Three wrong shapes: no colors key, a list with a number in it, and a bare text in place of a
    // list.
    for (const json& args :
         {json::object(), json{{"colors", {"#FFFFFF", 3}}}, json{{"colors", "#FFFFFF"}}}) {
        const auto out = call("colors_set", args);
        ASSERT_FALSE(out) << args.dump();
        EXPECT_TRUE(out.error().starts_with("invalid args `colors` for command `colors_set`"))
            << out.error();
    }
    EXPECT_TRUE(events().empty());
}

TEST_F(ColorCommands, PickAsksForAColourCaptureWithTheMainWindowHidden) {
    const auto out = call("color_pick", json::object());
    ASSERT_TRUE(out);
    EXPECT_TRUE(std::get<json>(*out).is_null());
    // The command just files the request and answers null; the picked colour is no part of its
    // answer.
    ASSERT_EQ(captures.requests.size(), 1U);
    EXPECT_EQ(captures.requests[0].first, core::CaptureMode::Color);
    EXPECT_TRUE(captures.requests[0].second);
}

}  // namespace
}  // namespace zv::app
