// The global hotkeys of the running application: the statuses the service answers, presses
// reaching the service, the bindings of a settings document and a late answer.

#include "app/hotkeys.h"

#include <gtest/gtest.h>

#include <future>

#include "app/runtime.h"
#include "app/wiring.h"
#include "tests/app/app_fixture.h"
#include "tests/app/event_stream.h"

namespace zv::app {
namespace {

using namespace app_fixture;

TEST(AppHotkeys, DuplicateBindingMarksTheLaterSlotAndPressesReachTheService) {
    Fixture f("hotkeys");
    auto config = settings_with_first_run_done();
    config.hotkeys[core::HotkeyAction::Region] = "Ctrl+Shift+1";
    config.hotkeys[core::HotkeyAction::Fullscreen] = "ctrl + shift + 1";
    config.hotkeys[core::HotkeyAction::Text] = "   ";
    config.hotkeys[core::HotkeyAction::AllMonitors] = "Ctrl+Nonsense";
    f.write_settings(config);
    f.setup();
    const auto statuses = hotkey_status_snapshot(app_state(f.app));
    ASSERT_EQ(statuses.size(), core::kHotkeyActionCount);
    EXPECT_EQ(statuses[0].status.kind, desktop::HotkeyStatus::Kind::Registered);
    EXPECT_EQ(statuses[0].binding, "Ctrl+Shift+1");
    EXPECT_EQ(statuses[2].status,
              (desktop::HotkeyStatus{desktop::HotkeyStatus::Kind::Invalid, "duplicate"}));
    EXPECT_EQ(statuses[3].status.kind, desktop::HotkeyStatus::Kind::Invalid);
    EXPECT_TRUE(statuses[3].status.reason.starts_with("invalid hotkey: "))
        << statuses[3].status.reason;
    EXPECT_EQ(statuses[6].status.kind, desktop::HotkeyStatus::Kind::Disabled);
    EXPECT_EQ(statuses[6].binding, std::nullopt);
    const auto log = f.new_log();
    EXPECT_NE(log.find("hotkey Fullscreen: Invalid(\"duplicate\")"), std::string::npos) << log;

    // The press on the simulated keyboard reaches the service as a capture of its slot's mode.
    f.backend->desktop.press_combo(platform::kModCtrl | platform::kModShift, '1');
    ASSERT_TRUE(f.runs->wait_for(1));
    const auto runs = f.runs->snapshot();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].mode, core::CaptureModeValue(core::CaptureMode::Region));
    EXPECT_EQ(runs[0].delay, 0u);
}

TEST(AppHotkeys, BindingsOfADocumentAsTheServiceGetsThem) {
    auto config = core::default_config();
    config.hotkeys[core::HotkeyAction::Region] = " Ctrl+Shift+2 ";
    config.hotkeys[core::HotkeyAction::Text] = "\u3000";  // ideographic space: blank
    config.hotkeys[core::HotkeyAction::Gif] = "Shift";
    const auto bindings = hotkey_bindings(config);
    ASSERT_EQ(bindings.size(), core::kHotkeyActionCount);
    const auto* region = std::get_if<desktop::KeyCombo>(&bindings[0].binding);
    ASSERT_TRUE(region);
    EXPECT_EQ(region->modifiers, platform::kModCtrl | platform::kModShift);
    EXPECT_EQ(region->key, static_cast<platform::KeyCode>('2'));
    EXPECT_TRUE(std::holds_alternative<desktop::HotkeyUnbound>(bindings[6].binding));
    const auto* gif = std::get_if<desktop::HotkeyRefused>(&bindings[8].binding);
    ASSERT_TRUE(gif);
    EXPECT_TRUE(gif->reason.starts_with("invalid hotkey: ")) << gif->reason;
}

// Bindings are written with the desktop's key names in the catalogue's language; every spelling
// the settings reader accepts is written the same way.
TEST(AppHotkeys, BindingLabelsUseTheDesktopsKeyNamesInTheLanguage) {
    struct Case {
        const char* binding;
        const char* english;
        const char* german;
    };
    const Case kCases[] = {
        {"PrintScreen", "Print", "Druck"},
        {"Ctrl+Alt+Shift+Win+PrintScreen", "Ctrl+Alt+Shift+Super+Print",
         "Strg+Alt+Umschalt+Super+Druck"},
        {"ctrl + prtsc", "Ctrl+Print", "Strg+Druck"},
        {"Shift+Win+T", "Shift+Super+T", "Umschalt+Super+T"},
        {"Alt+PageUp", "Alt+Page Up", "Alt+Bild auf"},
        {"Ctrl+Delete", "Ctrl+Delete", "Strg+Entf"},
        {"Ctrl+Left", "Ctrl+\xE2\x86\x90", "Strg+\xE2\x86\x90"},
        {"Ctrl+Numpad5", "Ctrl+Num 5", "Strg+Num 5"},
        {"Alt+f4", "Alt+F4", "Alt+F4"},
        {"Ctrl+Minus", "Ctrl+-", "Strg+-"},
        {"", "", ""},
    };
    const core::Catalogue english = core::load_catalogue("en");
    const core::Catalogue german = core::load_catalogue("de");
    for (const auto& c : kCases) {
        EXPECT_EQ(binding_label(english, c.binding), c.english) << c.binding;
        EXPECT_EQ(binding_label(german, c.binding), c.german) << c.binding;
    }
}

TEST(AppHotkeys, LateAnswerIsStoredByTheForwarderAndThePagesAreTold) {
    Fixture f("hotkeys-late");
    f.setup();
    auto& state = app_state(f.app);
    const auto before = hotkey_status_snapshot(state);
    ASSERT_EQ(before.at(0).status.kind, desktop::HotkeyStatus::Kind::Registered);
    {
        // A capture that holds the service, so the next answer comes after the bound.
        std::lock_guard guard(f.runs->lock);
        f.runs->hold = true;
    }
    program_services(f.app).capture_requester.request(core::CaptureMode::Region);
    ASSERT_TRUE(f.runs->wait_holding());
    {
        std::unique_lock guard(state.config_lock);
        state.config.hotkeys[core::HotkeyAction::Region] = "";
    }
    // The bound passes on this clock as soon as the registration waits; it outlives the
    // forwarding thread.
    static platform::sim::SimClock answer_clock;
    f.rt->test_hooks.answer_clock = &answer_clock;
    f.rt->test_hooks.answer_limit.reset();  // the program's own bound
    const Instant asked = answer_clock.now();
    testing::EventStream page(*f.app, "main");
    auto returned = std::make_shared<std::promise<std::vector<HotkeySlotStatus>>>();
    auto result = returned->get_future();
    std::thread([app = f.app, returned] { returned->set_value(register_hotkeys(app)); }).detach();
    const bool in_time = result.wait_for(60s) == std::future_status::ready;
    f.runs->release();  // the service answers now, late
    ASSERT_TRUE(in_time) << "the registration did not give up at its bound";
    EXPECT_EQ(answer_clock.now() - asked, kHotkeyAnswerLimit);
    EXPECT_EQ(result.get(), before);  // the previous outcome, while the answer is awaited

    ASSERT_TRUE(page.until("config:changed"));
    const auto after = hotkey_status_snapshot(state);
    ASSERT_EQ(after.size(), core::kHotkeyActionCount);
    EXPECT_EQ(after[0].status.kind, desktop::HotkeyStatus::Kind::Disabled);
    EXPECT_EQ(after[0].binding, std::nullopt);
    EXPECT_EQ(after[1], before[1]);
}

}  // namespace
}  // namespace zv::app
