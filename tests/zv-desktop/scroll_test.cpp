#include "zv-desktop/scroll.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>

#include "log_capture.h"
#include "platform/sim/clock.h"
#include "platform/sim/desktop.h"
#include "zv-core/stitch.h"

namespace zv::desktop {
namespace {

using core::Point;
using platform::Edges;
using platform::sim::SimClock;
using platform::sim::SimDesktop;
using platform::sim::SimMonitor;
using platform::sim::SimWindowSpec;

// A page of detailed rows and blank gaps, `w` x `h`.
Image make_page(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Image img;
    img.width = w;
    img.height = h;
    img.data.assign(std::size_t{w} * h * 4, 255);
    for (std::uint32_t y = 0; y < h; ++y) {
        if (y % 37 > 30) continue;  // blank gaps
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.pixel(x, y);
            const std::uint32_t v = rng();
            p[0] = v & 0xFF;
            p[1] = (v >> 8) & 0xFF;
            p[2] = (v >> 16) & 0xFF;
        }
    }
    return img;
}

// A part of an image.
Image part(const Image& img, Rect r) { return *core::crop_view(img.view(), r); }

// Records what the capture does with its bubble.
struct BubbleLog {
    int opened = 0;
    int closed = 0;
    std::vector<std::uint32_t> numbers;
    std::string label;
    Rect monitor;
    std::uint32_t dpi = 0;
};

class RecordingBubble final : public ScrollBubble {
public:
    explicit RecordingBubble(BubbleLog& log) : m_log(log) { ++m_log.opened; }
    ~RecordingBubble() override { ++m_log.closed; }
    void set_number(std::uint32_t n) override { m_log.numbers.push_back(n); }
    void serve_paint() override {}

private:
    BubbleLog& m_log;
};

// One monitor and one scrollable window whose frame is the captured region.
struct ScrollScene {
    SimClock clock;
    SimDesktop desk;
    BubbleLog bubble;
    platform::WindowId window;
    Rect region{100, 100, 320, 240};
    ScrollPlatform platform{desk, clock,
                            [this](Rect m, std::uint32_t dpi, std::string_view label,
                                   std::uint32_t n) -> std::unique_ptr<ScrollBubble> {
                                bubble.monitor = m;
                                bubble.dpi = dpi;
                                bubble.label = std::string(label);
                                bubble.numbers.push_back(n);
                                return std::make_unique<RecordingBubble>(bubble);
                            }};

    explicit ScrollScene(Image content, std::int32_t per_notch) {
        SimMonitor m;
        m.device = "\\\\.\\DISPLAY1";
        m.bounds = Edges{0, 0, 1920, 1080};
        m.work = Edges{0, 0, 1920, 1040};
        m.primary = true;
        desk.set_monitors({m});
        SimWindowSpec w;
        w.title = "Page";
        w.frame = platform::to_edges(region);
        w.content = std::move(content);
        w.scroll_per_notch = per_notch;
        window = desk.add_window(std::move(w));
        desk.move_pointer(Point{5, 7});
    }

    // Something over the region's scroll bar columns (which never take part in the comparison)
    // that changes every 10 ms, so the screen never settles.
    std::function<void()> blink_every_10ms() {
        SimWindowSpec w;
        w.title = "blink";
        w.frame = Edges{region.x + region.w - 8, region.y + 4, region.x + region.w, region.y + 12};
        w.topmost = true;
        const platform::WindowId blinker = desk.add_window(std::move(w));
        auto state = std::make_shared<std::uint32_t>(0);
        auto self = std::make_shared<std::function<void()>>();
        *self = [this, blinker, state, weak = std::weak_ptr<std::function<void()>>(self)] {
            ++*state;
            desk.update_window(blinker, [&](SimWindowSpec& spec) {
                spec.fill = 0xFF000000 | (*state * 0x010203);
            });
            if (auto again = weak.lock()) clock.after(std::chrono::milliseconds(10), *again);
        };
        m_blinkers.push_back(self);
        return *self;
    }
    std::vector<std::shared_ptr<std::function<void()>>> m_blinkers;

    Result<std::vector<Image>> run(ScrollOptions options = {}) {
        options.label = "Scrolling · Esc stops";
        return scroll_capture(platform, region, Rect{0, 0, 1920, 1080}, 144, options);
    }
};

TEST(ScrollCapture, ScrollsToTheEndAndStitchesToThePage) {
    const Image page = make_page(320, 1500, 1);
    ScrollScene s(page, 40);
    const auto frames = s.run();
    ASSERT_TRUE(frames.has_value()) << core::format_core_error(frames.error());
    EXPECT_GT(frames->size(), 3u);
    // The last kept frame shows the end of the page; the steps after it changed nothing.
    EXPECT_TRUE(frames->back() == part(page, Rect{0, 1500 - 240, 320, 240}));
    const auto stitched = core::finish_scroll(*frames, false);
    ASSERT_TRUE(stitched.has_value());
    EXPECT_EQ(stitched->status, core::StitchStatus::Success);
    EXPECT_TRUE(stitched->image == page);
    // The pointer rested over the centre for every wheel step and is back where it was.
    for (const auto& w : s.desk.injected_wheels()) {
        EXPECT_EQ(w.at, (Point{260, 220}));
        EXPECT_FALSE(w.horizontal);
        EXPECT_LT(w.delta, 0);
        EXPECT_EQ(w.delta % platform::kWheelNotch, 0);
    }
    EXPECT_EQ(s.desk.cursor_pos(), (Point{5, 7}));
    // The bubble counted the frames and was closed.
    EXPECT_EQ(s.bubble.opened, 1);
    EXPECT_EQ(s.bubble.closed, 1);
    EXPECT_EQ(s.bubble.label, "Scrolling · Esc stops");
    EXPECT_EQ(s.bubble.dpi, 144u);
    EXPECT_EQ(s.bubble.numbers.front(), 1u);
    EXPECT_EQ(s.bubble.numbers.back(), frames->size());
}

TEST(ScrollCapture, NotchesAdaptToHowFarAStepMoved) {
    // 4 pixels a notch: the first step of 3 notches moves 12 rows of a 240-row band, so the next
    // ones take the most, 15 notches (60 rows).
    const Image page = make_page(320, 3000, 2);
    ScrollScene s(page, 4);
    ScrollOptions o;
    o.max_frames = 4;
    ASSERT_TRUE(s.run(o).has_value());
    const auto wheels = s.desk.injected_wheels();
    ASSERT_EQ(wheels.size(), 3u);
    EXPECT_EQ(wheels[0].delta, -3 * 120);
    EXPECT_EQ(wheels[1].delta, -15 * 120);
    EXPECT_EQ(wheels[2].delta, -15 * 120);
}

TEST(ScrollCapture, NextNotchesRule) {
    struct Case {
        const char* name;
        std::uint32_t shift, notches, span, header, footer, expected;
    };
    const Case kCases[] = {
        {"few pixels a notch: the most", 12, 3, 240, 0, 0, 15},
        {"sixty percent exactly", 144, 3, 240, 0, 0, 3},
        {"larger steps get fewer notches", 200, 3, 240, 0, 0, 2},
        {"never below one", 230, 1, 240, 0, 0, 1},
        {"the fixed bands are left out", 60, 3, 240, 60, 80, 3},
        {"a band below 2 counts as 1", 1, 3, 10, 5, 5, 1},
        {"shift below a notch counts a pixel a notch", 1, 15, 1000, 0, 0, 15},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(next_scroll_notches(c.shift, c.notches, c.span, c.header, c.footer), c.expected)
            << c.name;
    }
}

TEST(ScrollCapture, ContentThatDoesNotScrollGivesOneFrame) {
    ScrollScene s(make_page(320, 1000, 3), 0);
    const auto frames = s.run();
    ASSERT_TRUE(frames.has_value());
    EXPECT_EQ(frames->size(), 1u);
    EXPECT_EQ(s.desk.injected_wheels().size(), 2u);  // two steps without movement
    EXPECT_EQ(s.desk.cursor_pos(), (Point{5, 7}));
}

TEST(ScrollCapture, EscBeforeTheFirstStepAndDuringAGrab) {
    {
        ScrollScene s(make_page(320, 1000, 4), 40);
        s.desk.press_key(platform::kKeyEscape);
        const auto frames = s.run();
        ASSERT_TRUE(frames.has_value());
        EXPECT_EQ(frames->size(), 1u);
        EXPECT_TRUE(s.desk.injected_wheels().empty());
    }
    {
        // Esc goes down while the frame after the second step is being taken: that frame is
        // dropped, the two before it stay.
        ScrollScene s(make_page(320, 3000, 5), 40);
        s.clock.after(std::chrono::milliseconds(150 + 70 + 70 + 10),
                      [&] { s.desk.press_key(platform::kKeyEscape); });
        const auto frames = s.run();
        ASSERT_TRUE(frames.has_value());
        EXPECT_EQ(s.desk.injected_wheels().size(), 2u);
        EXPECT_EQ(frames->size(), 2u);
        EXPECT_EQ(s.desk.cursor_pos(), (Point{5, 7}));
    }
}

TEST(ScrollCapture, WaitsForASettlingAnimation) {
    // The window scrolls itself: each wheel step moves its content in four stages 30 ms apart, as
    // smooth scrolling does. Only the settled positions may be kept.
    const Image page = make_page(320, 2400, 6);
    ScrollScene s(page, 0);
    std::size_t wheels_seen = 0;
    std::int64_t shown = 0;  // the content row at the top of the window
    std::vector<std::int64_t> settled{0};
    std::function<void()> tick = [&] {
        const auto wheels = s.desk.injected_wheels();
        for (; wheels_seen < wheels.size(); ++wheels_seen) {
            const std::int64_t from = shown;
            const std::int64_t to =
                std::min<std::int64_t>(from - wheels[wheels_seen].delta / 120 * 20, 2400 - 240);
            settled.push_back(to);
            for (int stage = 1; stage <= 4; ++stage) {
                s.clock.after(std::chrono::milliseconds(30 * stage), [&, from, to, stage] {
                    shown = from + (to - from) * stage / 4;
                    s.desk.update_window(s.window, [&](SimWindowSpec& w) {
                        w.content = part(page, Rect{0, static_cast<std::int32_t>(shown), 320, 240});
                    });
                });
            }
            shown = to;  // where the next step starts from, once this one is done
        }
        s.clock.after(std::chrono::milliseconds(5), tick);
    };
    s.desk.update_window(s.window, [&](SimWindowSpec& w) {
        w.content = part(page, Rect{0, 0, 320, 240});
    });
    s.clock.after(std::chrono::milliseconds(1), tick);
    ScrollOptions o;
    o.max_frames = 6;
    const auto frames = s.run(o);
    ASSERT_TRUE(frames.has_value());
    ASSERT_EQ(frames->size(), 6u);
    for (std::size_t i = 0; i < frames->size(); ++i) {
        EXPECT_TRUE((*frames)[i] ==
                    part(page, Rect{0, static_cast<std::int32_t>(settled[i]), 320, 240}))
            << "frame " << i;
    }
}

TEST(ScrollCapture, AScreenThatNeverSettlesIsTakenAfterAbout900ms) {
    ScrollScene s(make_page(320, 1000, 7), 0);
    std::function<void()> tick = s.blink_every_10ms();
    s.clock.after(std::chrono::milliseconds(1), tick);
    const auto t0 = s.clock.now();
    const auto frame = grab_scroll_frame(s.desk, s.clock, s.region, nullptr);
    ASSERT_TRUE(frame.has_value());
    const auto waited = s.clock.now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::milliseconds(900) + kScrollSettlePoll);
}

TEST(ScrollCapture, FrameLimitTimeLimitAndStitchedAreaLimit) {
    {
        ScrollScene s(make_page(320, 30000, 8), 40);
        const auto frames = s.run();
        ASSERT_TRUE(frames.has_value());
        EXPECT_EQ(frames->size(), kScrollMaxFrames);
    }
    {
        // Every grab waits out its 900 ms; the 90 s end comes before 200 frames.
        test::captured_log_path();  // the log is installed before anything is written
        ScrollScene s(make_page(320, 60000, 9), 40);
        std::function<void()> tick = s.blink_every_10ms();
        s.clock.after(std::chrono::milliseconds(1), tick);
        ScrollOptions o;
        o.max_frames = 200;
        const auto start = s.clock.now();
        const auto frames = s.run(o);
        ASSERT_TRUE(frames.has_value());
        const auto took = s.clock.now() - start;
        EXPECT_GT(took, std::chrono::seconds(90));
        EXPECT_LT(took, std::chrono::seconds(93));
        EXPECT_LT(frames->size(), 200u);
        EXPECT_NE(test::captured_log().find(
                      fmt::format("scroll: stopped after 90s ({} frames)", frames->size())),
                  std::string::npos);
    }
    {
        // 320 columns: the stitched length passes 1000 rows at the frame that crossed it.
        ScrollScene s(make_page(320, 30000, 10), 40);
        ScrollOptions o;
        o.limits.stitched_pixels = 320 * 1000;
        const auto frames = s.run(o);
        ASSERT_TRUE(frames.has_value());
        const auto stitched = core::finish_scroll(*frames, false);
        EXPECT_GT(stitched->image.height, 1000u);
        std::vector<Image> fewer(frames->begin(), frames->end() - 1);
        EXPECT_LE(core::finish_scroll(fewer, false)->image.height, 1000u);
    }
}

TEST(ScrollCapture, MemoryRule) {
    // 4000 x 3000 frames take 48,000,000 bytes: horizontally the step that would hold a twelfth
    // frame is refused; vertically 22 frames fit.
    const std::uint64_t bytes = 4000ull * 3000 * 4;
    EXPECT_FALSE(scroll_memory_exceeded(10, bytes, true, 0x40000000));
    EXPECT_TRUE(scroll_memory_exceeded(11, bytes, true, 0x40000000));
    EXPECT_FALSE(scroll_memory_exceeded(21, bytes, false, 0x40000000));
    EXPECT_TRUE(scroll_memory_exceeded(22, bytes, false, 0x40000000));
    EXPECT_TRUE(scroll_memory_exceeded(~0ull, bytes, false, 0x40000000));
    // Exactly 1 GiB still fits.
    EXPECT_FALSE(scroll_memory_exceeded(0, 0x40000000, false, 0x40000000));

    ScrollScene s(make_page(320, 30000, 11), 40);
    ScrollOptions o;
    o.limits.memory_bytes = 320ull * 240 * 4 * 5;
    const auto frames = s.run(o);
    ASSERT_TRUE(frames.has_value());
    EXPECT_EQ(frames->size(), 5u);
}

TEST(ScrollCapture, HorizontalScrollsRightAndStitchesByColumns) {
    const Image page = make_page(1400, 240, 12);
    ScrollScene s(page, 40);
    ScrollOptions o;
    o.horizontal = true;
    const auto frames = s.run(o);
    ASSERT_TRUE(frames.has_value());
    EXPECT_GT(frames->size(), 2u);
    for (const auto& w : s.desk.injected_wheels()) {
        EXPECT_TRUE(w.horizontal);
        EXPECT_GT(w.delta, 0);
    }
    const auto stitched = core::finish_scroll(*frames, true);
    ASSERT_TRUE(stitched.has_value());
    EXPECT_TRUE(stitched->image == page);
}

TEST(ScrollCapture, FailedGrabEndsTheCaptureWithThePointerRestored) {
    ScrollScene s(make_page(320, 3000, 13), 40);
    s.clock.after(std::chrono::milliseconds(600), [&] {
        s.desk.set_grab_failure(platform::GrabFailure{platform::GrabFailure::Step::Copy, 5});
    });
    const auto frames = s.run();
    ASSERT_FALSE(frames.has_value());
    EXPECT_EQ(frames.error().kind, core::CoreError::Kind::Capture);
    EXPECT_EQ(s.desk.cursor_pos(), (Point{5, 7}));
    EXPECT_EQ(s.bubble.closed, 1);

    // A bubble that cannot be made is no failure.
    ScrollScene t(make_page(320, 600, 14), 40);
    t.platform.bubble = [](Rect, std::uint32_t, std::string_view, std::uint32_t) {
        return std::unique_ptr<ScrollBubble>();
    };
    EXPECT_TRUE(t.run().has_value());
}

}  // namespace
}  // namespace zv::desktop
