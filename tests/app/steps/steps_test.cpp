// The step session and its commands on the simulated desktop with the real recorder threads:
// recording through the commands, a 3840x2160 step scaled with its point, labels rewriting
// captions unless edited, editing by uid, moves of every place of a five-step guide both ways,
// the step limit ending the session at 100, a double-click report marking its step and rewriting
// only a caption the user left alone, screenshots fitted in 2560 with their click points rounded
// (halves away from zero), the answers without a session, the label picked among
// recognised words (reach, ties, joined neighbours, trimmed ends, the length cut), the captions
// made from the phrases and the titles and captions cleaned as typed, and the export of a 12-step
// session with a hostile title and caption in all four formats, checked by qpdf, pdfinfo, pdftoppm,
// unzip, an HTML parser and a CommonMark parser.

#include "app/steps/steps.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <tuple>

#include "app/steps/steps_labels.h"
#include "app/wiring.h"
#include "tests/app/app_fixture.h"
#include "tests/app/event_stream.h"
#include "tests/app/main_loop.h"
#include "tests/support/png_mode.h"
#include "tests/support/test_support.h"
#include "tests/zv-ocr/fake_engine.h"
#include "zv-core/locale.h"
#include "zv-core/png.h"

namespace zv::app {
namespace {

using nlohmann::json;
using platform::Edges;
using platform::sim::SimWindowSpec;
using namespace std::chrono_literals;

constexpr const char* kHostile = "<script>alert('x')</script> & \"quotes\" *bold* # {n} | `code`";

struct StepsFixture {
    app_fixture::Fixture f;
    CommandTable table;
    std::shared_ptr<ocr::testing::FakeEngine> engine = std::make_shared<ocr::testing::FakeEngine>();
    platform::WindowId editor;

    explicit StepsFixture(const std::string& name) : f(name) {
        f.setup();
        const auto services = shared_program_services(f.app);
        add_steps_commands(table, std::shared_ptr<const StepsEnv>(services, &services->steps));
        auto& desk = f.backend->desktop;
        desk.set_monitors({platform::sim::SimMonitor{.device = "DP-1",
                                                     .bounds = {0, 0, 3840, 2160},
                                                     .work = {0, 0, 3840, 2120},
                                                     .primary = true}});
        editor = desk.add_window(SimWindowSpec{.title = "Notes",
                                               .exe_path = "/usr/bin/editor",
                                               .class_name = "Editor",
                                               .pid = 2000,
                                               .frame = Edges{0, 0, 3840, 2120}});
        desk.set_foreground(editor);
        // The word "Settings" right at the click point of the crop the labeller reads.
        engine->during = [e = engine.get()] {
            const float k = static_cast<float>(e->seen_width) / 640.0f;
            e->answer = ocr::testing::one_word("Settings", 300 * k, 80 * k, 60 * k, 20 * k);
        };
        set_step_label_engine(app_state(f.app), engine);
    }
    ~StepsFixture() { stop_step_recorder(app_state(f.app)); }
    CommandResult call(const std::string& name, json args = json::object()) {
        shell::Call c;
        c.window = "main";
        c.command = name;
        c.args = std::move(args);
        Invocation inv(f.app, std::move(c));
        const CommandBody* body = table.find(name);
        EXPECT_NE(body, nullptr) << name;
        return (*body)(inv);
    }
    json state() { return json(steps_snapshot_json(snapshot_steps(app_state(f.app)))); }
    // Reads "steps:changed" until the state satisfies `done`.
    bool wait(testing::EventStream& page, const std::function<bool(const json&)>& done) {
        for (int i = 0; i < 400; ++i) {
            if (done(state())) return true;
            if (!page.until("steps:changed")) return done(state());
        }
        return false;
    }
    void at(std::chrono::milliseconds after, std::function<void()> action) {
        f.clock().at(f.clock().now() + after, std::move(action));
    }
};

TEST(StepsSession, RecordingScalingLabelsAndEditsThroughTheCommands) {
    StepsFixture s("steps-record");
    auto& desk = s.f.backend->desktop;
    testing::EventStream page(*s.f.app, "main");
    // Input comes once the recorder listens, in order from this one thread: actions scripted on
    // the virtual clock run on whichever thread moves it, and two of them can overlap.
    ASSERT_TRUE(s.call("steps_start"));
    desk.click({1920, 1080});
    desk.press_combo(platform::kModCtrl | platform::kModWin, 'S');
    desk.click({400, 300});
    // Starting again while recording changes nothing.
    ASSERT_TRUE(s.call("steps_start"));
    ASSERT_TRUE(s.wait(page, [](const json& j) {
        return j["steps"].size() == 3 && !j["steps"][0]["label"].is_null();
    })) << s.state().dump();
    ASSERT_TRUE(s.call("steps_stop"));
    ASSERT_EQ(page.until("steps:stopped"), "false");

    json j = s.state();
    EXPECT_FALSE(j["running"]);
    EXPECT_TRUE(j["session"]);
    EXPECT_EQ(j["title"].get<std::string>().rfind("Steps 2026-", 0), 0u) << j["title"];
    const json& first = j["steps"][0];
    EXPECT_EQ(first["width"], 2560);
    EXPECT_EQ(first["height"], 1440);
    EXPECT_EQ(first["point"], (json{{"x", 1280}, {"y", 720}}));
    EXPECT_EQ(first["action"], (json{{"kind", "click"}, {"button", "left"}, {"double", false}}));
    EXPECT_EQ(first["label"], "Settings");
    EXPECT_EQ(first["text"], "Click 'Settings'");
    EXPECT_EQ(first["title"], "Notes");
    EXPECT_EQ(first["app"], "editor");
    const json& key = j["steps"][1];
    // The action keeps the stored spelling; the caption names the keys as the desktop does.
    EXPECT_EQ(key["action"], (json{{"kind", "key"}, {"combo", "Ctrl+Win+S"}}));
    EXPECT_TRUE(key["point"].is_null());
    EXPECT_TRUE(key["label"].is_null());
    EXPECT_EQ(key["text"], "Press Ctrl+Super+S");
    // The image route serves the stored screenshot.
    const auto png = step_png(app_state(s.f.app), first["uid"].get<std::uint64_t>());
    ASSERT_TRUE(png);
    const auto decoded = core::decode_png(
        std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size()), 1u << 28);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 2560u);
    // Encoded in the PNG fast mode while the recording goes on.
    EXPECT_EQ(zv::test::png_zlib_header(
                  std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size())),
              "78 01");

    const auto a = j["steps"][0]["uid"].get<std::uint64_t>();
    const auto b = j["steps"][1]["uid"].get<std::uint64_t>();
    const auto c = j["steps"][2]["uid"].get<std::uint64_t>();
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    const auto uids = [&] {
        std::vector<std::uint64_t> out;
        const json now = s.state();
        for (const auto& st : now["steps"]) out.push_back(st["uid"]);
        return out;
    };
    ASSERT_TRUE(s.call("steps_move", {{"uid", c}, {"up", true}}));
    EXPECT_EQ(uids(), (std::vector{a, c, b}));
    ASSERT_TRUE(s.call("steps_move", {{"uid", a}, {"up", true}}));   // first stays first
    ASSERT_TRUE(s.call("steps_move", {{"uid", b}, {"up", false}}));  // last stays last
    EXPECT_EQ(uids(), (std::vector{a, c, b}));
    EXPECT_EQ(s.state()["steps"][2]["index"], 2);

    ASSERT_TRUE(s.call("steps_set_title", {{"title", "   "}}));
    EXPECT_EQ(s.state()["title"], j["title"]);
    ASSERT_TRUE(s.call("steps_set_title", {{"title", std::string(130, 'T') + "\n"}}));
    EXPECT_EQ(s.state()["title"], std::string(120, 'T'));
    ASSERT_TRUE(s.call("steps_set_text", {{"uid", c}, {"text", " line one\r\nline two\t "}}));
    EXPECT_EQ(s.state()["steps"][1]["text"], "line one\nline two");
    ASSERT_TRUE(s.call("steps_set_text", {{"uid", a}, {"text", std::string(600, 'x')}}));
    EXPECT_EQ(s.state()["steps"][0]["text"], std::string(500, 'x'));

    ASSERT_TRUE(s.call("steps_delete", {{"uid", c}}));
    EXPECT_EQ(uids(), (std::vector{a, b}));
    EXPECT_EQ(s.state()["steps"][1]["index"], 1);
    ASSERT_TRUE(s.call("steps_delete", {{"uid", 999999}}));  // no such step: nothing changes
    EXPECT_EQ(uids(), (std::vector{a, b}));

    ASSERT_TRUE(s.call("steps_discard"));
    EXPECT_EQ(steps_snapshot_json(snapshot_steps(app_state(s.f.app))).dump(),
              R"({"running":false,"session":false,"title":"","started":"","steps":[]})");
}

TEST(StepsSession, SynthesisedInputCountsOnlyWhenATestToolDrivesTheDesktop) {
    for (const bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "accepted" : "dropped");
        StepsFixture s(accept ? "steps-injected-on" : "steps-injected-off");
        auto& desk = s.f.backend->desktop;
        s.f.rt->test_hooks.steps_accept_injected = accept;
        testing::EventStream page(*s.f.app, "main");
        ASSERT_TRUE(s.call("steps_start"));
        desk.set_injecting(true);
        desk.click({1920, 1080});
        desk.press_combo(platform::kModCtrl, 'P');
        desk.set_injecting(false);
        // The user's own key after them: once it is a step, the others were looked at.
        desk.press_combo(platform::kModCtrl, 'S');
        ASSERT_TRUE(s.wait(page, [](const json& j) {
            return !j["steps"].empty() && j["steps"].back()["action"]["combo"] == "Ctrl+S";
        })) << s.state().dump();
        ASSERT_TRUE(s.call("steps_stop"));
        std::vector<std::string> kinds;
        const json recorded = s.state();
        for (const json& step : recorded["steps"]) {
            kinds.push_back(
                step["action"].value("combo", step["action"]["kind"].get<std::string>()));
        }
        if (accept) {
            EXPECT_EQ(kinds, (std::vector<std::string>{"click", "Ctrl+P", "Ctrl+S"}));
        } else {
            EXPECT_EQ(kinds, (std::vector<std::string>{"Ctrl+S"}));
        }
    }
}

TEST(StepsSession, WindowAndKeyStepsNameTheWindowInFront) {
    StepsFixture s("steps-windows");
    auto& desk = s.f.backend->desktop;
    const auto mail = desk.add_window(SimWindowSpec{.title = "Mail",
                                                    .exe_path = "/opt/mail/bin/mailer",
                                                    .class_name = "Mailer",
                                                    .pid = 2100,
                                                    .frame = Edges{100, 100, 1900, 1100}});
    desk.set_foreground(s.editor);
    desk.add_window(SimWindowSpec{.title = "Zarvelle",
                                  .exe_path = s.f.rt->exe_path->string(),
                                  .class_name = "Zarvelle",
                                  .pid = desk.own_pid(),
                                  .frame = Edges{2000, 1200, 2400, 1500},
                                  .topmost = true});
    testing::EventStream page(*s.f.app, "main");
    ASSERT_TRUE(s.call("steps_start"));
    // A key names the window in front; once it is a step, the recorder watches the foreground.
    desk.press_combo(platform::kModCtrl, 'S');
    ASSERT_TRUE(s.wait(page, [](const json& j) { return j["steps"].size() == 1; }));
    json step = s.state()["steps"][0];
    EXPECT_EQ(step["action"], (json{{"kind", "key"}, {"combo", "Ctrl+S"}}));
    EXPECT_EQ(step["title"], "Notes");
    EXPECT_EQ(step["app"], "editor");

    // Long after the last input the switch is a step of its own. The quiet time passes on the
    // virtual clock first, whichever thread would have moved it.
    s.f.clock().advance(2s);
    desk.set_foreground(mail);
    ASSERT_TRUE(s.wait(page, [](const json& j) { return j["steps"].size() >= 2; }));
    step = s.state()["steps"][1];
    EXPECT_EQ(step["action"], (json{{"kind", "window"}}));
    EXPECT_EQ(step["title"], "Mail");
    EXPECT_EQ(step["app"], "mailer");
    EXPECT_EQ(step["text"], "Switch to Mail");
    EXPECT_TRUE(step["point"].is_null());
    EXPECT_EQ(step["width"], 2560);

    // A click on one of our own windows (which brings it to the front) is no step, and neither
    // is our window in front. Without stored window titles a step names the program instead.
    desk.click({2100, 1300});
    {
        AppState& state = app_state(s.f.app);
        std::unique_lock guard(state.config_lock);
        state.config.privacy.store_window_titles = false;
    }
    s.f.clock().advance(2s);
    desk.set_foreground(s.editor);
    ASSERT_TRUE(s.wait(page, [](const json& j) { return j["steps"].size() >= 3; }));
    ASSERT_TRUE(s.call("steps_stop"));
    const json j = s.state();
    ASSERT_EQ(j["steps"].size(), 3u) << j.dump();
    step = j["steps"][2];
    EXPECT_EQ(step["action"], (json{{"kind", "window"}}));
    EXPECT_EQ(step["title"], "");
    EXPECT_EQ(step["app"], "editor");
    EXPECT_EQ(step["text"], "Switch to editor");
}

TEST(StepsSession, TheEndOfAReplacedRecordingIsQuiet) {
    StepsFixture s("steps-replaced");
    s.f.open_main_window();
    testing::MainLoop loop(s.f.app);
    testing::EventStream page(*s.f.app, "main");
    ASSERT_TRUE(s.call("steps_start"));
    const auto main_visible = [&] {
        loop.settle();
        return s.f.app->window(std::string(kMainLabel))->visible;
    };
    EXPECT_FALSE(main_visible());
    // An earlier recording's worker reports its end only now (no session ever has the id 0).
    on_steps_event(program_services(s.f.app).steps, 0, desktop::StepStopped{true});
    (void)s.f.app->emit("test:marker", nullptr);
    for (auto [name, data] = page.next(); name != "test:marker";
         std::tie(name, data) = page.next()) {
        ASSERT_FALSE(name.empty());
        EXPECT_NE(name, "steps:stopped");
    }
    EXPECT_FALSE(main_visible());
    EXPECT_TRUE(s.state()["running"]);
    // The current recording's end is told and brings the main window back.
    ASSERT_TRUE(s.call("steps_stop"));
    EXPECT_EQ(page.until("steps:stopped"), "false");
    EXPECT_TRUE(main_visible());
}

TEST(StepsSession, AnEditedCaptionSurvivesTheLabel) {
    StepsFixture s("steps-edited");
    auto& desk = s.f.backend->desktop;
    testing::EventStream page(*s.f.app, "main");
    // The label is read only after the caption was edited.
    std::promise<void> edited;
    auto edited_done = edited.get_future().share();
    auto inner = s.engine->during;
    s.engine->during = [inner, edited_done] {
        edited_done.wait();
        inner();
    };
    ASSERT_TRUE(s.call("steps_start"));
    s.at(100ms, [&] { desk.click({1920, 1080}); });
    ASSERT_TRUE(s.wait(page, [](const json& j) { return j["steps"].size() == 1; }));
    const auto uid = s.state()["steps"][0]["uid"].get<std::uint64_t>();
    ASSERT_TRUE(s.call("steps_set_text", {{"uid", uid}, {"text", "Open the settings"}}));
    edited.set_value();
    ASSERT_TRUE(s.wait(page, [](const json& j) { return !j["steps"][0]["label"].is_null(); }));
    EXPECT_EQ(s.state()["steps"][0]["label"], "Settings");
    EXPECT_EQ(s.state()["steps"][0]["text"], "Open the settings");
}

TEST(StepsSession, WithoutASession) {
    StepsFixture s("steps-none");
    const std::pair<const char*, json> kCalls[] = {
        {"steps_move", {{"uid", 1}, {"up", true}}},
        {"steps_delete", {{"uid", 1}}},
        {"steps_set_title", {{"title", "T"}}},
        {"steps_set_text", {{"uid", 1}, {"text", "x"}}},
        {"steps_export", {{"format", "pdf"}, {"path", (s.f.root / "guide").string()}}},
    };
    for (const auto& [name, args] : kCalls) {
        const auto out = s.call(name, args);
        ASSERT_FALSE(out) << name;
        EXPECT_EQ(out.error(), "steps.none") << name;
    }
    EXPECT_TRUE(s.call("steps_discard"));
    EXPECT_TRUE(s.call("steps_stop"));
    const auto bad = s.call("steps_move", {{"uid", -1}, {"up", true}});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error(), "steps.none");  // refused by the argument reading first
}

// A finished guide of five key steps put straight into the session: uids 1 to 5 as A to E.
void seed_guide(AppState& state) {
    StepSession guide;
    guide.id = take_step_id();
    guide.title = "Guide";
    for (std::uint64_t uid = 1; uid <= 5; ++uid) {
        RecordedStep step;
        step.uid = uid;
        step.action = core::StepAction{.kind = core::StepAction::Kind::Key,
                                       .combo = std::string(1, static_cast<char>('A' + uid - 1))};
        step.text = step.action.combo;
        guide.steps.push_back(std::move(step));
    }
    std::lock_guard guard(state.steps->lock);
    state.steps->session = std::move(guide);
}

TEST(StepsSession, EveryPlaceOfAGuideMovesOnePlaceEachWay) {
    StepsFixture s("steps-moves");
    testing::EventStream page(*s.f.app, "main");
    struct Case {
        std::uint64_t uid;
        bool up;
        const char* order;
    };
    // clang-format off
    const Case cases[] = {
        {1, true, "ABCDE"}, {1, false, "BACDE"},
        {2, true, "BACDE"}, {2, false, "ACBDE"},
        {3, true, "ACBDE"}, {3, false, "ABDCE"},
        {4, true, "ABDCE"}, {4, false, "ABCED"},
        {5, true, "ABCED"}, {5, false, "ABCDE"},
        {9, false, "ABCDE"},  // no such step
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("step {} {}", c.uid, c.up ? "up" : "down"));
        seed_guide(app_state(s.f.app));
        ASSERT_TRUE(s.call("steps_move", {{"uid", c.uid}, {"up", c.up}}));
        // Told also when nothing moved.
        EXPECT_TRUE(page.until("steps:changed"));
        std::string order;
        std::size_t index = 0;
        const json now = s.state();
        for (const auto& step : now["steps"]) {
            EXPECT_EQ(step["index"], index++);
            const std::string combo = step["action"]["combo"];
            EXPECT_EQ(step["uid"], static_cast<std::uint64_t>(combo[0] - 'A' + 1));
            order += combo;
        }
        EXPECT_EQ(order, c.order);
    }
}

TEST(StepsSession, TheStepLimitEndsTheRecording) {
    StepsFixture s("steps-limit");
    auto& desk = s.f.backend->desktop;
    desk.set_monitors({platform::sim::SimMonitor{
        .device = "DP-1", .bounds = {0, 0, 320, 200}, .work = {0, 0, 320, 180}, .primary = true}});
    testing::EventStream page(*s.f.app, "main");
    ASSERT_TRUE(s.call("steps_start"));
    for (int i = 0; i < 110; ++i) {
        s.at(std::chrono::milliseconds(100 + 1000 * i),
             [&desk] { desk.press_combo(platform::kModCtrl, 'S'); });
    }
    ASSERT_EQ(page.until("steps:stopped"), "true");
    const json j = s.state();
    // The pages promise "up to 100 steps": the number itself, not the constant that sets it.
    EXPECT_EQ(j["steps"].size(), 100u);
    EXPECT_FALSE(j["running"]);
}

// A finished recording of four steps put straight into the session, with the recorder's step
// numbers: 0 a click labelled "Save" (uid 11), 1 a click without a label (uid 12), 2 a key step
// (uid 13), 3 a click since deleted (uid 14, no longer in the list). Returns the session's id.
std::uint64_t seed_recorded(AppState& state) {
    using Kind = core::StepAction::Kind;
    StepSession rec;
    rec.id = take_step_id();
    rec.title = "Recorded";
    const auto step = [](std::uint64_t uid, core::StepAction action, std::string text,
                         std::optional<std::string> label) {
        RecordedStep r;
        r.uid = uid;
        r.action = std::move(action);
        r.text = std::move(text);
        r.app = "editor";
        r.title = "Notes";
        r.label = std::move(label);
        return r;
    };
    rec.steps.push_back(step(11, core::StepAction{.kind = Kind::Click}, "Click 'Save'", "Save"));
    rec.steps.push_back(step(12, core::StepAction{.kind = Kind::Click}, "Click in Notes", {}));
    rec.steps.push_back(
        step(13, core::StepAction{.kind = Kind::Key, .combo = "Ctrl+S"}, "Press Ctrl+S", {}));
    rec.step_uids = {{0, 11}, {1, 12}, {2, 13}, {3, 14}};
    const std::uint64_t id = rec.id;
    std::lock_guard guard(state.steps->lock);
    state.steps->session = std::move(rec);
    return id;
}

TEST(StepsSession, ADoubleClickReportRewritesOnlyACaptionTheUserLeftAlone) {
    StepsFixture s("steps-double");
    testing::EventStream page(*s.f.app, "main");
    struct Case {
        const char* what;
        std::uint32_t index;   // the recorder's step number in the report
        bool other_session;    // the report comes from another recording
        const char* edit;      // the caption the user typed for uid 11 first, if any
        const char* captions;  // the captions after the report, joined by " | "
        const char* doubles;   // "double" of the three steps, as 0 and 1
    };
    // clang-format off
    const Case cases[] = {
        {"a labelled click", 0, false, nullptr,
         "Double-click 'Save' | Click in Notes | Press Ctrl+S", "100"},
        {"a click without a label reads as before", 1, false, nullptr,
         "Click 'Save' | Click in Notes | Press Ctrl+S", "010"},
        {"an edited caption stays as typed", 0, false, "My own words",
         "My own words | Click in Notes | Press Ctrl+S", "100"},
        {"a key step is left alone", 2, false, nullptr,
         "Click 'Save' | Click in Notes | Press Ctrl+S", "000"},
        {"a deleted step", 3, false, nullptr,
         "Click 'Save' | Click in Notes | Press Ctrl+S", "000"},
        {"a step number never recorded", 9, false, nullptr,
         "Click 'Save' | Click in Notes | Press Ctrl+S", "000"},
        {"another recording's report", 0, true, nullptr,
         "Click 'Save' | Click in Notes | Press Ctrl+S", "000"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t id = seed_recorded(app_state(s.f.app));
        if (c.edit) {
            ASSERT_TRUE(s.call("steps_set_text", {{"uid", 11}, {"text", c.edit}}));
            ASSERT_TRUE(page.until("steps:changed"));
        }
        on_steps_event(program_services(s.f.app).steps, c.other_session ? 0 : id,
                       desktop::StepDoubleClick{c.index});
        // Told also when nothing changed.
        EXPECT_TRUE(page.until("steps:changed"));
        std::string captions;
        std::string doubles;
        const json now = s.state();
        for (const auto& step : now["steps"]) {
            captions += (captions.empty() ? "" : " | ") + step["text"].get<std::string>();
            doubles += step["action"].value("double", false) ? '1' : '0';
        }
        EXPECT_EQ(captions, c.captions);
        EXPECT_EQ(doubles, c.doubles);
    }
}

// A grab's screenshot and click point as the session stores them.
TEST(StepsSession, AScreenshotFitsIn2560WithItsClickPointRounded) {
    using P = core::Point;
    struct Case {
        const char* what;
        std::uint32_t width, height;
        std::optional<P> point;
        std::uint32_t stored_width, stored_height;
        std::optional<P> stored;
    };
    // clang-format off
    const Case cases[] = {
        {"3840 x 2160", 3840, 2160, P{1920, 1080}, 2560, 1440, P{1280, 720}},
        {"to the nearest pixel (666.67 and 667.33)", 3840, 2160, P{1000, 1001}, 2560, 1440,
         P{667, 667}},
        {"halves away from zero", 5120, 8, P{5, 3}, 2560, 4, P{3, 2}},
        {"negative halves away from zero", 5120, 8, P{-5, -3}, 2560, 4, P{-3, -2}},
        {"a tall screen, by the width's factor", 1600, 5120, P{800, 5119}, 800, 2560,
         P{400, 2560}},
        {"a longer side of exactly 2560 is kept", 2560, 1600, P{2559, 1599}, 2560, 1600,
         P{2559, 1599}},
        {"no point", 3840, 2160, std::nullopt, 2560, 1440, std::nullopt},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core::Image image{c.width, c.height,
                          std::vector<std::uint8_t>(std::size_t{c.width} * c.height * 4, 200)};
        const ScaledStep out = scale_step_grab(std::move(image), c.point);
        EXPECT_EQ(out.image.width, c.stored_width);
        EXPECT_EQ(out.image.height, c.stored_height);
        EXPECT_EQ(out.point, c.stored);
    }
}

ocr::OcrWord word(std::string text, float x, float y, float w, float h) {
    return ocr::OcrWord{std::move(text), x, y, w, h};
}
ocr::OcrLine line(std::vector<ocr::OcrWord> words) {
    std::string text;
    for (const auto& w : words) text += (text.empty() ? "" : " ") + w.text;
    return ocr::OcrLine{text, std::move(words)};
}

TEST(StepLabels, TheNearestWordWithinReachIsTheLabel) {
    struct Case {
        const char* what;
        std::vector<ocr::OcrLine> lines;
        float px, py;
        std::optional<std::string> label;
    };
    // A word's reach is 1.6 times its height, at least 18 px; the click lies to its right (or
    // below it) at the distance given.
    const auto beside = [](float height) {
        return std::vector{line({word("Open", 100, 100, 40, height)})};
    };
    const std::optional<std::string> none;
    // clang-format off
    const Case cases[] = {
        {"inside the box", beside(8), 120, 104, "Open"},
        {"height 8, 10 px away (reach 18)", beside(8), 150, 104, "Open"},
        {"height 5, 18 px away (reach 18)", beside(5), 158, 102, "Open"},
        {"height 5, 18.5 px away", beside(5), 158.5f, 102, none},
        {"height 12, 19 px away (reach 19.2)", beside(12), 159, 106, "Open"},
        {"height 12, 20 px away", beside(12), 160, 106, none},
        {"height 16, 25 px away (reach 25.6)", beside(16), 165, 108, "Open"},
        {"height 16, 30 px away", beside(16), 170, 108, none},
        {"height 20, 30 px away (reach 32)", beside(20), 170, 110, "Open"},
        {"height 20, 33 px below", beside(20), 120, 153, none},
        {"height 20, 18 right and 24 below (30)", beside(20), 158, 144, "Open"},
        {"height 20, 24 right and 24 below (33.9)", beside(20), 164, 144, none},
        {"no words", {}, 10, 10, none},
        {"the word clicked in wins over one within reach",
         {line({word("Cancel", 0, 0, 100, 20)}), line({word("OK", 100, 22, 30, 20)})},
         99, 10, "Cancel"},
        {"the nearer word of two within reach",
         {line({word("Left", 0, 0, 40, 20), word("Right", 100, 0, 40, 20)})}, 72, 10, "Right"},
        {"equal distances: the earlier line wins",
         {line({word("Top", 0, 0, 40, 20)}), line({word("Bottom", 0, 40, 40, 20)})},
         20, 30, "Top"},
        {"equal distances: the earlier word wins",
         {line({word("One", 0, 0, 40, 20), word("Two", 80, 0, 40, 20)})}, 60, 10, "One"},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(pick_click_label(c.lines, c.px, c.py), c.label) << c.what;
    }
}

TEST(StepLabels, NeighboursJoinTheRunAndTheEndsAreTrimmed) {
    struct Case {
        const char* what;
        std::vector<ocr::OcrWord> words;
        std::optional<std::string> label;
    };
    // The click is always inside the word at x 100 (height 10: words join across gaps below 9).
    const auto at = [](std::string text, float x, float w = 30) {
        return word(std::move(text), x, 0, w, 10);
    };
    const std::string forty(40, 'x');
    std::string forty_e;
    for (int i = 0; i < 40; ++i) forty_e += "\u00e9";
    // clang-format off
    const Case cases[] = {
        {"a gap of 8.9 joins", {at("Save", 100), at("as", 138.9f)}, "Save as"},
        {"a gap of 9 does not", {at("Save", 100), at("as", 139)}, "Save"},
        {"to the left as well", {at("Save", 61.1f), at("as", 100)}, "Save as"},
        {"a far word stops the run", {at("File", 100), at("Edit", 131), at("View", 200)},
         "File Edit"},
        {"overlapping words join", {at("Sign", 100), at("in", 120)}, "Sign in"},
        {"marks at the ends go", {at("\u00bb", 85, 10), at("Settings:", 100)}, "Settings"},
        {"dots and slashes stay", {at("File...", 100)}, "File..."},
        {"a path keeps its slashes", {at("/usr/bin/", 100)}, "/usr/bin/"},
        {"only marks: no label", {at("\u2192", 100), at("|", 131)}, std::nullopt},
        {"40 characters stay", {at(forty, 100)}, forty},
        {"41 characters: 39 and an ellipsis", {at(forty + "y", 100)},
         std::string(39, 'x') + "\u2026"},
        {"the cut drops white space before the ellipsis",
         {at(std::string(38, 'x'), 100), at("tail", 131)},
         std::string(38, 'x') + "\u2026"},
        {"characters, not bytes", {at(forty_e, 100)}, forty_e},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(pick_click_label({line(c.words)}, 110, 5), c.label) << c.what;
    }
}

TEST(StepTexts, CaptionsFromTheEnglishPhrases) {
    AppState state(AppPaths{}, core::default_config(), core::load_catalogue("en"));
    const core::StepPhrases en = load_step_phrases(state);
    using Kind = core::StepAction::Kind;
    const auto click = [](std::uint8_t button, bool dbl) {
        return core::StepAction{.kind = Kind::Click, .button = button, .dbl = dbl};
    };
    const std::optional<std::string> none;
    struct Case {
        core::StepAction action;
        std::optional<std::string> label;
        const char* title;
        const char* app;
        const char* caption;
    };
    // clang-format off
    const Case cases[] = {
        {click(0, false), none, "", "notepad.exe", "Click in notepad"},
        {click(0, false), none, "", "NOTEPAD.EXE", "Click in NOTEPAD"},
        {click(0, false), none, "", "app.Exe", "Click in app.Exe"},
        {click(0, false), none, "", ".exe", "Click"},
        {click(0, false), none, "", "exe", "Click in exe"},
        {click(0, false), none, "", "", "Click"},
        {click(0, false), none, " \t ", "", "Click"},
        {click(0, false), none, "  Notes  ", "editor.exe", "Click in Notes"},
        {click(0, false), "Save", "Notes", "editor", "Click 'Save'"},
        {click(0, true), "Save", "Notes", "editor", "Double-click 'Save'"},
        {click(0, true), none, "Notes", "editor", "Click in Notes"},
        {click(0, true), none, "", "", "Click"},
        {click(2, false), "Save", "Notes", "editor", "Click 'Save'"},
        {click(2, true), "Save", "Notes", "editor", "Double-click 'Save'"},
        {click(1, false), "Save", "Notes", "editor", "Right-click 'Save'"},
        {click(1, true), "Save", "Notes", "editor", "Right-click 'Save'"},
        {click(1, false), none, "Notes", "editor", "Right-click"},
        {click(1, true), none, "Notes", "editor", "Right-click"},
        {core::StepAction{.kind = Kind::Key, .combo = "Ctrl+S"}, none, "Notes", "", "Press Ctrl+S"},
        {core::StepAction{.kind = Kind::Window}, none, "Notes", "editor", "Switch to Notes"},
        {core::StepAction{.kind = Kind::Window}, none, "", "code.EXE", "Switch to code"},
        // Each placeholder is replaced in the text the one before it left.
        {click(0, false), "{window}", "Notes", "editor", "Click 'Notes'"},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(core::format_step_caption(en, c.action, c.label, c.title, c.app), c.caption)
            << c.caption;
    }
    // Every placeholder is understood in every phrase.
    core::StepPhrases all;
    for (std::string* p : {&all.click_label, &all.click_window, &all.click, &all.key})
        *p = "[{label}|{window}|{app}|{combo}]";
    EXPECT_EQ(core::format_step_caption(all, click(0, false), "OK", "", "Calc.exe"),
              "[OK|Calc|Calc|]");
    EXPECT_EQ(core::format_step_caption(all, core::StepAction{.kind = Kind::Key, .combo = "F5"},
                                        none, "Doc", "calc.exe"),
              "[|Doc|calc|F5]");
}

TEST(StepTexts, TitlesAndCaptionsAsTyped) {
    std::string e130;
    for (int i = 0; i < 130; ++i) e130 += "\u00e9";
    std::string e120 = e130.substr(0, 240);
    struct Case {
        const char* what;
        std::string typed;
        std::string title;    // clean_step_title
        std::string caption;  // clean_step_text
    };
    // clang-format off
    const Case cases[] = {
        {"spaces only", "   ", "", ""},
        {"control characters only", "\t\r\x01\x7f", "", ""},
        {"C1 controls go", "\u0085Title\u009f", "Title", "Title"},
        {"line feeds", "one\r\ntwo\n", "onetwo", "one\ntwo"},
        {"white space and line feeds at the ends", "\n \u00a0x y\u3000\n ", "x y", "x y"},
        {"a tab inside", "a\tb", "ab", "ab"},
        {"130 letters", std::string(130, 'T'), std::string(120, 'T'), std::string(130, 'T')},
        {"characters, not bytes", e130, e120, e130},
        {"left-out characters do not count", "\x01\x02" + std::string(125, 'a'),
         std::string(120, 'a'), std::string(125, 'a')},
        {"the cut comes before the trim", " " + std::string(130, 'a'), std::string(119, 'a'),
         std::string(130, 'a')},
        {"600 letters", std::string(600, 'x'), std::string(120, 'x'), std::string(500, 'x')},
        {"line feeds count towards 500", std::string(10, '\n') + std::string(495, 'x'),
         std::string(120, 'x'), std::string(490, 'x')},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(core::clean_step_title(c.typed), c.title) << c.what;
        EXPECT_EQ(core::clean_step_text(c.typed), c.caption) << c.what;
    }
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return "popen failed";
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = ::pclose(p);
    return rc == 0 ? out : "FAILED(" + std::to_string(rc) + "): " + out;
}

bool failed(const std::string& out) { return out.rfind("FAILED(", 0) == 0; }

TEST(StepsExport, TwelveHostileStepsInEveryFormat) {
    StepsFixture s("steps-export");
    auto& desk = s.f.backend->desktop;
    desk.set_monitors({platform::sim::SimMonitor{.device = "DP-1",
                                                 .bounds = {0, 0, 1280, 720},
                                                 .work = {0, 0, 1280, 680},
                                                 .primary = true}});
    testing::EventStream page(*s.f.app, "main");
    ASSERT_TRUE(s.call("steps_start"));
    // In order, from this thread (see the recording test above).
    for (int i = 0; i < 12; ++i) {
        if (i % 2) {
            desk.press_combo(platform::kModCtrl, 'S');
        } else {
            desk.click({100 + 40 * i, 300});
        }
    }
    ASSERT_TRUE(s.wait(page, [](const json& j) { return j["steps"].size() == 12; }));
    ASSERT_TRUE(s.call("steps_stop"));
    ASSERT_TRUE(s.call("steps_set_title", {{"title", kHostile}}));
    const auto first = s.state()["steps"][0]["uid"].get<std::uint64_t>();
    const auto second = s.state()["steps"][1]["uid"].get<std::uint64_t>();
    ASSERT_TRUE(s.call("steps_set_text", {{"uid", first}, {"text", kHostile}}));
    ASSERT_TRUE(s.call("steps_set_text", {{"uid", second}, {"text", "  "}}));

    for (const char* refused : {"zip", "HTML", ""}) {
        const auto out = s.call("steps_export", {{"format", refused}, {"path", "/tmp/x"}});
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "error.unknown") << refused;
    }
    const auto exported = [&](const char* format, const char* name) {
        const auto out =
            s.call("steps_export", {{"format", format}, {"path", (s.f.root / name).string()}});
        EXPECT_TRUE(out) << format << ": " << (out ? "" : out.error().text());
        return out ? std::get<json>(*out).get<std::string>() : std::string();
    };

    const std::string pdf = exported("pdf", "guide");
    EXPECT_EQ(pdf, (s.f.root / "guide.pdf").string());
    std::string out = run("qpdf --check " + pdf);
    EXPECT_FALSE(failed(out)) << out;
    out = run("pdfinfo " + pdf);
    EXPECT_NE(out.find("Pages:           12"), std::string::npos) << out;
    EXPECT_NE(out.find("<script>alert"), std::string::npos) << out;  // the title, as text
    // Each page has its words: the guide's title, the step's number and its caption (the first
    // step's is the hostile text as typed, so it shows twice there; the second's is blank).
    const auto count = [](const std::string& text, std::string_view what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    for (const auto& [page, number, hostile] :
         {std::tuple{1, "Step 1\n", 2u}, {2, "Step 2\n", 1u}, {12, "Step 12\n", 1u}}) {
        out = run(fmt::format("pdftotext -f {0} -l {0} {1} -", page, pdf));
        EXPECT_FALSE(failed(out)) << out;
        EXPECT_EQ(count(out, kHostile), hostile) << page << ": " << out;
        EXPECT_NE(out.find(number), std::string::npos) << page << ": " << out;
    }
    out = run("pdftoppm -r 20 -f 1 -l 12 -png " + pdf + " " + (s.f.root / "page").string());
    EXPECT_FALSE(failed(out)) << out;
    EXPECT_TRUE(std::filesystem::exists(s.f.root / "page-01.png"));
    EXPECT_TRUE(std::filesystem::exists(s.f.root / "page-12.png"));

    const std::string html_zip = exported("html", "web");
    EXPECT_EQ(html_zip, (s.f.root / "web.zip").string());
    // The same name again goes to the first free one.
    EXPECT_EQ(exported("html", "web"), (s.f.root / "web_1.zip").string());
    const std::string md_zip = exported("md", "notes.ZIP");
    EXPECT_EQ(md_zip, (s.f.root / "notes.ZIP").string());
    const std::string txt_zip = exported("images", "list");
    for (const auto& zip : {html_zip, md_zip, txt_zip}) {
        out = run("unzip -t " + zip);
        EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
        out = run("unzip -l " + zip);
        EXPECT_NE(out.find("images/step-01.png"), std::string::npos) << out;
        EXPECT_NE(out.find("images/step-12.png"), std::string::npos) << out;
    }
    const auto dir = s.f.root / "unpacked";
    std::filesystem::create_directories(dir);
    out = run("unzip -o -q " + html_zip + " -d " + (dir / "html").string() + " && unzip -o -q " +
              md_zip + " -d " + (dir / "md").string() + " && unzip -o -q " + txt_zip + " -d " +
              (dir / "txt").string());
    ASSERT_FALSE(failed(out)) << out;
    // The exported pictures are written in the PNG fast mode.
    for (const char* folder : {"html", "md", "txt"})
        EXPECT_EQ(zv::test::png_zlib_header(
                      zv::test::read_bytes(dir / folder / "images" / "step-01.png")),
                  "78 01")
            << folder;

    // The page parses without errors and shows the hostile texts as text, never as markup.
    const std::string parse = R"(/usr/bin/python3 -c '
import sys, html5lib
p = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False)
doc = p.parse(open(sys.argv[1], "rb").read())
assert doc.find(".//script") is None, "script element"
print(doc.find(".//title").text)
print(doc.find(".//h1").text)
print(len(doc.findall(".//section")))
print(doc.findall(".//h2")[0].text)
print(doc.findall(".//h2")[1].text)
' )";
    out = run(parse + (dir / "html" / "index.html").string());
    ASSERT_FALSE(failed(out)) << out;
    EXPECT_EQ(out, std::string(kHostile) + "\n" + kHostile + "\n12\n" + kHostile + "\nStep 2\n");

    // Markdown: the CommonMark rendering keeps the hostile text as text and fills "{n}" only in
    // the fallback caption.
    out = run("cmark --safe " + (dir / "md" / "steps.md").string());
    ASSERT_FALSE(failed(out)) << out;
    EXPECT_EQ(out.find("<script>"), std::string::npos) << out;
    EXPECT_NE(out.find("&lt;script&gt;alert('x')&lt;/script&gt; &amp; &quot;quotes&quot; "
                       "*bold* # {n} | `code`"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("<h2>2. Step 2</h2>"), std::string::npos) << out;
    EXPECT_NE(out.find("<img src=\"images/step-10.png\" alt=\"Step 10\" />"), std::string::npos)
        << out;

    const std::string list = app_fixture::read_text(dir / "txt" / "steps.txt");
    EXPECT_EQ(list.substr(0, list.find('\n', list.find('\n') + 1) + 1),
              std::string("1. ") + kHostile + "\n2. \n");
}

}  // namespace
}  // namespace zv::app
