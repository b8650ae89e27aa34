// The start-up payload: its members in order, the fifteen hotkey rows whatever the status list
// holds, the system facts and their fallbacks, and the settings exactly as "config.json" holds
// them; and "get_bootstrap" through the router.

#include "app/settings/bootstrap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>

#include "app/capture_files.h"
#include "app/history/stored_capture_commands.h"
#include "tests/app/fake_services.h"
#include "tests/support/test_support.h"

namespace zv::app {
namespace {

using core::HotkeyAction;
using nlohmann::json;

// The language picks the catalogue, and the payload's "lang" follows that catalogue, not the
// config's own language setting: with "ko" here and a default config the page is told "ko". The
// save folder is fixed so that the fallback of "saveDir" can be compared with a known text.
std::shared_ptr<AppState> make_state(std::string_view lang = "en") {
    AppPaths paths;
    paths.config_path = "/tmp/zv-bootstrap-test/config.json";
    paths.default_save_dir = "/home/u/Pictures/Screenshots";
    paths.library_dir = "/tmp/zv-bootstrap-test/library";
    return std::make_shared<AppState>(paths, core::default_config(), core::load_catalogue(lang));
}

// The sources of a fresh start: no monitor, no snipping-key setting, no autostart entry, no pin.
const ListedDisplay kNoMonitors;
const FixedSystemSettings kNoSettings;
const UnusedPins kNoPins;
// The display and system sources are held by reference, so the objects above stand at namespace
// scope and outlive the struct returned here. A local object in their place would leave the
// sources dangling.
BootstrapSources fresh_sources() {
    return BootstrapSources{.display = kNoMonitors, .system = kNoSettings, .pins = kNoPins};
}

// Goes through the serialised text and parses it again, so a test sees what a page would get and
// text that is not JSON throws. The parsed object sorts its keys; a test of the member order has
// to parse the text as ordered_json instead.
json payload(AppState& state, const BootstrapSources& sources = fresh_sources()) {
    return json::parse(bootstrap_payload(build_bootstrap(state, sources)));
}

TEST(Bootstrap, MembersInOrderWithTheFallbacksOfAFreshStart) {
    auto state = make_state();
    // The default table binds some actions, Region to PrintScreen for one. Clearing every slot is
    // what makes each row below read null and "disabled".
    for (auto& b : state->config.hotkeys.bindings) b.reset();
    const std::string text = bootstrap_payload(build_bootstrap(*state, fresh_sources()));
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // Keeps the members in the order of the text. The plain json type would hand them back sorted
    // by name and hide a change of order.
    const auto ordered = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : ordered.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "config", "lang", "monitors", "hotkeys",
                                              "snippingKey", "autostart", "lastCapture",
                                              "defaultSaveDir", "saveDir", "os", "pins", "platform",
                                              "hotkeysSuspended", "trayHost", "windowClick"}));
    const json j = json::parse(text);
    EXPECT_EQ(j["version"], "0.4.9");
    EXPECT_EQ(j["lang"], "en");
    EXPECT_EQ(j["monitors"], json::array());
    EXPECT_TRUE(j["snippingKey"].is_null());  // not false
    EXPECT_EQ(j["autostart"], false);
    EXPECT_TRUE(j["lastCapture"].is_null());
    EXPECT_EQ(j["defaultSaveDir"], "/home/u/Pictures/Screenshots");
    // Nothing set a save folder in this state, so the effective folder falls back to the default
    // one.
    EXPECT_EQ(j["saveDir"], j["defaultSaveDir"]);
    // The fresh sources give no os_version; the payload then says "unknown" rather than an empty
    // or missing member.
    EXPECT_EQ(j["os"], "unknown");
    EXPECT_EQ(j["pins"], 0);
    EXPECT_EQ(j["platform"], "linux");
    EXPECT_EQ(j["hotkeysSuspended"], false);
    EXPECT_EQ(j["trayHost"], true);
    EXPECT_EQ(j["windowClick"], true);
    // A desktop that shows no tray and tells no windows (GNOME as it comes) says so to the pages.
    FixedSystemSettings gnome;
    // Both facts are true in an untouched FixedSystemSettings, as the checks above show, so each
    // one is switched off here to prove that it is passed through.
    gnome.tray = false;
    gnome.windows = false;
    const json on_gnome =
        payload(*state, BootstrapSources{.display = kNoMonitors, .system = gnome, .pins = kNoPins});
    EXPECT_EQ(on_gnome["trayHost"], false);
    EXPECT_EQ(on_gnome["windowClick"], false);
    // The row order is part of the contract: other tests pick rows by index, for example 0 for
    // region, 6 for text and 8 for gif.
    const std::vector<std::string> names = {
        "region",    "activeWindow", "fullscreen",  "allMonitors", "lastRegion",
        "scrolling", "text",         "steps",       "gif",         "pinClipboard",
        "present",   "video",        "colorPicker", "pinLast",     "releasePins"};
    ASSERT_EQ(j["hotkeys"].size(), 15u);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // With no status entry for a slot its row still appears, as "disabled" and without a
        // "detail" member.
        EXPECT_EQ(
            j["hotkeys"][i],
            json({{"action", names[i]}, {"binding", nullptr}, {"status", {{"state", "disabled"}}}}))
            << i;
    }
}

TEST(Bootstrap, HotkeyRowsTrimBindingsAndTakeTheFirstStatusOfTheirSlot) {
    auto state = make_state();
    // Blanks around a binding are trimmed for the page, so this one arrives as "Ctrl+PrintScreen".
    // The next one is nothing but blanks and arrives as null, like an unset slot.
    state->config.hotkeys[HotkeyAction::Region] = "  Ctrl+PrintScreen ";
    state->config.hotkeys[HotkeyAction::Fullscreen] = "   ";
    state->config.hotkeys[HotkeyAction::Text] = "Ctrl+Nope";
    state->config.hotkeys[HotkeyAction::Gif] = "Ctrl+G";
    using S = desktop::HotkeyStatus::Kind;
    // The list covers the cases of the lookup: a leftover text on a registered key, two entries
    // for Gif, an entry for Steps that has no binding text, and no entry at all for ActiveWindow.
    state->hotkey_status = {
        {HotkeyAction::Region, "Ctrl+PrintScreen", {S::Registered, "stale text"}},
        {HotkeyAction::Text, "Ctrl+Nope", {S::Invalid, "unknown key"}},
        {HotkeyAction::Gif, "Ctrl+G", {S::Failed, "duplicate"}},
        {HotkeyAction::Gif, "Ctrl+G", {S::Registered, ""}},
        {HotkeyAction::Steps, std::nullopt, {S::InUse, ""}},
    };
    const json rows = payload(*state)["hotkeys"];
    EXPECT_EQ(rows[0]["binding"], "Ctrl+PrintScreen");
    // The text that came with a registered key is dropped; json equality would fail on an extra
    // "detail" member.
    EXPECT_EQ(rows[0]["status"], json({{"state", "registered"}}));
    EXPECT_TRUE(rows[2]["binding"].is_null());
    EXPECT_EQ(rows[6]["status"], json({{"state", "invalid"}, {"detail", "unknown key"}}));
    EXPECT_EQ(rows[7]["status"], json({{"state", "inUse"}}));
    // Gif is listed as failed and then as registered. The first entry wins, so the later success
    // does not hide the failure.
    EXPECT_EQ(rows[8]["status"], json({{"state", "failed"}, {"detail", "duplicate"}}));
    // ActiveWindow has no entry in the list, so its state falls back to "disabled".
    EXPECT_EQ(rows[1]["status"], json({{"state", "disabled"}}));
}

TEST(Bootstrap, SystemFactsComeFromTheirSources) {
    auto state = make_state("ko");
    state->config.output.save_dir = "/data/shots";
    auto first = std::make_shared<StoredCapture>();
    first->id = 1;
    auto second = std::make_shared<StoredCapture>();
    second->id = 2;
    remember_capture(*state, first);
    remember_capture(*state, second);
    // An engaged pins member stands for a running pin service. Without it the count is 0 even
    // though the source below reports three open pins.
    state->pins.emplace();

    ListedDisplay display;
    FixedSystemSettings system;
    system.starts = true;
    UnusedPins pins;
    pins.open = 3;
    // Built before the monitors and the snipping value are filled in. That works because the
    // sources refer to these objects, so each payload reads their present values.
    BootstrapSources sources{
        .display = display, .system = system, .pins = pins, .os_version = "10.0.22631"};
    desktop::Monitor left;
    left.index = 0;
    left.device = "\\\\.\\DISPLAY2";
    left.rect = {-1920, 0, 1920, 1080};
    left.work = {-1920, 0, 1920, 1040};
    desktop::Monitor right;
    right.index = 1;
    right.device = "\\\\.\\DISPLAY1";
    right.rect = {0, 0, 2560, 1440};
    right.work = right.rect;
    right.dpi = 144;
    right.primary = true;
    display.list = {left, right};
    // Filled in after the capture was remembered. The expected value in the loop is computed from
    // this same object, so both sides describe the 10 by 20 capture.
    second->width = 10;
    second->height = 20;
    // An absent setting gives null, 0 gives false and any other number gives true; 7 is there to
    // show that the test is for non-zero, not for 1.
    for (const auto& [value, expected] : std::vector<std::pair<std::optional<std::uint32_t>, json>>{
             {std::nullopt, nullptr}, {0u, false}, {1u, true}, {7u, true}}) {
        system.snipping = value;
        const json j = payload(*state, sources);
        EXPECT_EQ(j["snippingKey"], expected);
        EXPECT_EQ(j["lang"], "ko");
        EXPECT_EQ(j["saveDir"], "/data/shots");
        EXPECT_EQ(j["defaultSaveDir"], "/home/u/Pictures/Screenshots");
        EXPECT_EQ(j["autostart"], true);
        EXPECT_EQ(j["os"], "10.0.22631");
        EXPECT_EQ(j["pins"], 3);
        EXPECT_EQ(j["lastCapture"]["id"], 2);
        EXPECT_EQ(j["lastCapture"], json::parse(core::capture_info_json(capture_info(*second))));
        ASSERT_EQ(j["monitors"].size(), 2u);
        // The dump and parse bring the expected monitor to the same json type as the payload, and
        // take the backslashes of the device name through escaping as well.
        EXPECT_EQ(j["monitors"][0], json::parse(desktop::monitor_json(left).dump()));
        EXPECT_EQ(j["monitors"][1]["primary"], true);
        EXPECT_EQ(j["monitors"][1]["dpi"], 144);
    }
    // With the pin service stopped there are no pins, whatever the pin windows say.
    state->pins.reset();
    EXPECT_EQ(payload(*state, sources)["pins"], 0);
}

TEST(Bootstrap, ConfigIsTheStoredDocument) {
    auto state = make_state();
    // UTF-8 outside ASCII, so that the file and the payload must also agree on how such text is
    // written.
    state->config.output.save_dir = "/data/\xC3\xA9t\xC3\xA9";
    state->config.hotkeys[HotkeyAction::Video] = "Alt+V";
    const zv::test::ScratchDir dir("zv-bootstrap-config");
    ASSERT_TRUE(core::write_config(dir.path() / "config.json", state->config));
    std::ifstream in(dir.path() / "config.json");
    const std::string stored{std::istreambuf_iterator<char>(in), {}};
    const std::string text = bootstrap_payload(build_bootstrap(*state, fresh_sources()));
    const auto j = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(j["config"], nlohmann::ordered_json::parse(stored));
    EXPECT_EQ(j["config"].dump(), nlohmann::ordered_json::parse(stored).dump());  // same order
}

TEST(Bootstrap, PathsThatAreNotUtf8StillGiveValidJson) {
    auto state = make_state();
    // The bytes FF and FE cannot occur in UTF-8, and the json library's default dump throws on
    // them. Each bad byte becomes one U+FFFD (EF BF BD), hence two of them in the expected text.
    state->config.output.save_dir = std::string("/data/\xFF\xFE");
    const json j = payload(*state);
    EXPECT_EQ(j["saveDir"], "/data/\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(BootstrapCommand, AnswersThePayloadAndMarksTheMainPageLoaded) {
    auto state = make_state();
    CommandTable table;
    int loaded = 0;
    // Copying the sources into shared storage is fine here: the copy still refers to the
    // namespace-scope objects.
    add_bootstrap_commands(table, state, std::make_shared<BootstrapSources>(fresh_sources()),
                           [&] { ++loaded; });
    const CommandBody* body = table.find("get_bootstrap");
    ASSERT_NE(body, nullptr);
    // The numbers are running totals, not counts per call: preview leaves 0, main raises it to 1,
    // and editor leaves it at 1. Each window gets the payload, but only a call from "main" marks
    // the page as loaded.
    for (const auto& [window, marks] :
         std::vector<std::pair<std::string, int>>{{"preview", 0}, {"main", 1}, {"editor", 1}}) {
        shell::Call call;
        call.window = window;
        call.command = "get_bootstrap";
        Invocation inv(nullptr, std::move(call));
        const CommandResult result = (*body)(inv);
        ASSERT_TRUE(result.has_value());
        const auto* value = std::get_if<json>(&*result);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ((*value)["version"], "0.4.9");
        EXPECT_EQ(loaded, marks) << window;
    }
}

}  // namespace
}  // namespace zv::app
