// Interval capture on the simulated desktop: the refused starts and those at the bounds; a run of
// five attempts over an unchanging screen (one capture taken, four skipped) with its tick and done
// events; a screen that changes on some frames, whose captures are exactly the run's collection, in
// order; the window target, which never takes our own window; and a run replaced by a newer one,
// which ends without a word and leaves the main window to the newer run.

#include "app/capture/interval.h"

#include <gtest/gtest.h>

#include <future>

#include "app/windows.h"
#include "app/wiring.h"
#include "tests/app/app_fixture.h"
#include "tests/app/event_stream.h"
#include "tests/app/fake_services.h"
#include "tests/app/main_loop.h"
#include "zv-history/collections.h"
#include "zv-history/export.h"
#include "zv-history/query.h"

namespace zv::app {
namespace {

using app_fixture::Fixture;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::Edges;
using platform::sim::SimWindowSpec;

// The run's events up to its "interval:done": the ticks' and the done event's payloads.
struct RunEvents {
    std::vector<json> ticks;
    json done;
};
RunEvents read_run(testing::EventStream& page) {
    RunEvents out;
    for (;;) {
        auto [name, data] = page.next();
        if (name.empty()) {
            ADD_FAILURE() << "no interval:done";
            return out;
        }
        if (name == "interval:tick") out.ticks.push_back(json::parse(data));
        if (name == "interval:done") {
            out.done = json::parse(data);
            return out;
        }
    }
}

json status(bool running, int taken, int skipped, int total, int every) {
    return json{{"running", running},
                {"taken", taken},
                {"skipped", skipped},
                {"total", total},
                {"every", every}};
}

std::vector<history::HistoryItem> captures(Fixture& f) {
    auto items = app_state(f.app).history.access([](history::HistoryLibrary& lib) {
        return history::query_captures(lib, history::HistoryQuery{});
    });
    EXPECT_TRUE(items);
    if (!items) return {};
    std::ranges::sort(*items, {}, &history::HistoryItem::id);
    return *items;
}

// The environment of the runs over a tray that counts its changes.
struct CountedInterval {
    explicit CountedInterval(Fixture& f) : env(running_interval_env(f.app, tray)) {}
    std::shared_ptr<const CountedTrayMenu> tray = std::make_shared<const CountedTrayMenu>();
    std::shared_ptr<const IntervalEnv> env;
};

void small_screen(Fixture& f) {
    f.backend->desktop.set_monitors({platform::sim::SimMonitor{
        .device = "DP-1", .bounds = {0, 0, 320, 200}, .work = {0, 0, 320, 180}, .primary = true}});
}

TEST(Interval, RefusedStartsChangeNothing) {
    Fixture f("interval-refused");
    f.setup();
    const CountedInterval iv(f);
    struct Case {
        std::uint32_t every;
        std::uint32_t count;
        const char* area;
        const char* key;
    };
    // clang-format off
    const Case kCases[] = {
        {1, 0, "Screen", "error.unknown"},   {1, 1, "all", "error.unknown"},
        {1, 1001, "all", "error.unknown"},   {0, 5, "all", "error.unknown"},
        {3601, 5, "all", "error.unknown"},   {1, 5, "last", "interval.noRegion"},
    };
    // clang-format on
    for (const Case& c : kCases) {
        const auto out = start_interval(f.app, iv.env, c.every, c.count, c.area);
        ASSERT_FALSE(out) << c.area << c.count;
        EXPECT_EQ(out.error(), c.key) << c.area << " " << c.every << " " << c.count;
        EXPECT_EQ(interval_snapshot(app_state(f.app)), IntervalStatus{});
    }
}

TEST(Interval, StartsAtTheBoundsAreAccepted) {
    Fixture f("interval-bounds");
    f.setup();
    const CountedInterval iv(f);
    struct Case {
        std::uint32_t every;
        std::uint32_t count;
        const char* area;
    };
    const Case kCases[] = {{3600, 1000, "all"}, {1, 2, "screen"}, {3600, 0, "window"}};
    for (const Case& c : kCases) {
        const auto out = start_interval(f.app, iv.env, c.every, c.count, c.area);
        ASSERT_TRUE(out) << c.area << " " << c.every << " " << c.count << ": " << out.error();
        // The simulated clock may already have reached the first attempt: only the run's own
        // figures are certain.
        EXPECT_TRUE(out->running);
        EXPECT_EQ(out->total, c.count);
        EXPECT_EQ(out->every, c.every);
        // A start right after the stop is accepted, whether the old run has ended or not.
        stop_interval(app_state(f.app));
    }
}

TEST(Interval, AnUnchangingScreenIsTakenOnceAndThenSkipped) {
    Fixture f("interval-run");
    f.setup();
    const CountedInterval iv(f);
    testing::EventStream page(*f.app, "main");
    const auto first = start_interval(f.app, iv.env, 1, 5, "all");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (IntervalStatus{true, 0, 0, 5, 1}));
    const auto again = start_interval(f.app, iv.env, 1, 5, "all");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "interval.running");
    const auto done = page.until("interval:done");
    ASSERT_TRUE(done);
    const auto status = interval_snapshot(app_state(f.app));
    EXPECT_EQ(status, (IntervalStatus{false, 1, 4, 5, 1}));
    EXPECT_EQ(serialize_interval_status(status),
              R"({"running":false,"taken":1,"skipped":4,"total":5,"every":1})");
    // The tray's stop entry followed the start and the end; the refused start told it nothing.
    EXPECT_EQ(iv.tray->wait_changes(2), 2);
}

TEST(Interval, ChangedFramesAreTakenAndGatheredInTheRunsCollection) {
    Fixture f("interval-frames");
    f.setup();
    const CountedInterval iv(f);
    small_screen(f);
    auto& desk = f.backend->desktop;
    // The screen changes just before the third and the fifth frame.
    desk.set_before_grab([&desk](std::uint64_t n) {
        if (n == 3) desk.set_wallpaper(0xFF803020);
        if (n == 5) desk.set_wallpaper(0xFF208030);
    });
    testing::EventStream page(*f.app, "main");
    ASSERT_TRUE(start_interval(f.app, iv.env, 1, 6, "all"));
    const RunEvents run = read_run(page);
    desk.set_before_grab({});

    // The start's own tick may come before or after the thread's first one.
    std::vector<json> from_thread;
    int initial = 0;
    for (const json& t : run.ticks) {
        if (t == status(true, 0, 0, 6, 1)) {
            ++initial;
        } else {
            from_thread.push_back(t);
        }
    }
    EXPECT_EQ(initial, 1);
    const std::vector<json> kExpected = {status(true, 1, 0, 6, 1), status(true, 1, 1, 6, 1),
                                         status(true, 2, 1, 6, 1), status(true, 2, 2, 6, 1),
                                         status(true, 3, 2, 6, 1), status(true, 3, 3, 6, 1)};
    EXPECT_EQ(from_thread, kExpected);
    EXPECT_EQ(run.done, status(false, 3, 3, 6, 1));

    const auto items = captures(f);
    ASSERT_EQ(items.size(), 3u);
    auto lists = app_state(f.app).history.access(
        [](history::HistoryLibrary& lib) { return history::list_collections(lib); });
    ASSERT_TRUE(lists);
    ASSERT_EQ(lists->size(), 1u);
    EXPECT_EQ(lists->front().name, "Interval 2026-01-01 00:00");
    auto members = app_state(f.app).history.access([&](history::HistoryLibrary& lib) {
        return history::read_collection_export(lib, lists->front().id);
    });
    ASSERT_TRUE(members);
    std::vector<std::int64_t> in_collection, recorded;
    for (const auto& m : members->items) in_collection.push_back(m.loaded.item.id);
    for (const auto& item : items) recorded.push_back(item.id);
    EXPECT_EQ(in_collection, recorded);
    // Three different pictures, each of the whole screen.
    EXPECT_NE(items[0].sha256, items[1].sha256);
    EXPECT_NE(items[1].sha256, items[2].sha256);
    EXPECT_EQ(items[2].width, 320u);
    // History names them as an interval's shots.
    for (const auto& item : items) EXPECT_EQ(item.source, "interval");
}

TEST(Interval, TheWindowTargetNeverTakesOurOwnWindow) {
    Fixture f("interval-window");
    f.setup();
    const CountedInterval iv(f);
    small_screen(f);
    auto& desk = f.backend->desktop;
    const auto own = desk.add_window(SimWindowSpec{.title = "Zarvelle Editor",
                                                   .exe_path = f.rt->exe_path->string(),
                                                   .class_name = "Zarvelle",
                                                   .pid = 3000,
                                                   .frame = Edges{0, 0, 200, 150}});
    const auto notes = desk.add_window(SimWindowSpec{.title = "Notes",
                                                     .exe_path = "/usr/bin/editor",
                                                     .class_name = "Editor",
                                                     .pid = 2000,
                                                     .frame = Edges{20, 10, 260, 170}});
    std::atomic<int> grabs{0};
    desk.set_before_grab([&grabs](std::uint64_t) { ++grabs; });
    testing::EventStream page(*f.app, "main");

    desk.set_foreground(own);
    ASSERT_TRUE(start_interval(f.app, iv.env, 1, 3, "window"));
    EXPECT_EQ(read_run(page).done, status(false, 0, 3, 3, 1));
    EXPECT_EQ(grabs.load(), 0) << "our own window is not even grabbed";
    EXPECT_TRUE(captures(f).empty());

    desk.set_foreground(notes);
    ASSERT_TRUE(start_interval(f.app, iv.env, 1, 2, "window"));
    EXPECT_EQ(read_run(page).done, status(false, 1, 1, 2, 1));
    desk.set_before_grab({});
    const auto items = captures(f);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].width, 240u);
    EXPECT_EQ(items[0].height, 160u);
    EXPECT_EQ(items[0].app, "editor");
    EXPECT_EQ(items[0].title, "Notes");
}

TEST(Interval, ARunReplacedByANewerOneEndsWithoutAWord) {
    Fixture f("interval-replaced");
    f.setup();
    const CountedInterval iv(f);
    small_screen(f);
    f.open_main_window();
    testing::MainLoop loop(f.app);
    auto& desk = f.backend->desktop;
    // The first run's first frame is held until the newer run has started.
    std::promise<void> held, release;
    auto released = release.get_future().share();
    desk.set_before_grab([&held, released](std::uint64_t n) {
        if (n != 1) return;
        held.set_value();
        released.wait();
    });
    testing::EventStream page(*f.app, "main");
    ASSERT_TRUE(start_interval(f.app, iv.env, 1, 0, "all"));
    EXPECT_FALSE(f.app->window(std::string(kMainLabel))->visible);
    ASSERT_EQ(held.get_future().wait_for(60s), std::future_status::ready);
    stop_interval(app_state(f.app));
    const auto newer = start_interval(f.app, iv.env, 1, 3, "all");
    ASSERT_TRUE(newer) << newer.error();
    release.set_value();

    const RunEvents run = read_run(page);
    EXPECT_EQ(run.done["total"], 3);
    EXPECT_EQ(run.done["running"], false);
    int older = 0;
    for (const json& t : run.ticks) older += t["total"] == 0 ? 1 : 0;
    EXPECT_EQ(older, 1) << "only the older run's start tick";
    // Both threads end; the older one says nothing more, and the main window is back.
    ASSERT_TRUE(core::wait_for_helper_threads(60s));
    desk.set_before_grab({});
    loop.settle();
    (void)f.app->emit("test:marker", nullptr);
    for (;;) {
        auto [name, data] = page.next();
        ASSERT_FALSE(name.empty());
        if (name == "test:marker") break;
        EXPECT_NE(name, "interval:done") << data;
        EXPECT_NE(name, "interval:tick") << data;
    }
    EXPECT_TRUE(f.app->window(std::string(kMainLabel))->visible);
    EXPECT_EQ(interval_snapshot(app_state(f.app)).total, 3u);
}

}  // namespace
}  // namespace zv::app
