/*
 * Checks dragging files out of the application against a simulated drag loop, clipboard and clock.
 * A request is turned into entries, a data object serves those entries to the drop target, and a
 * drop source decides in each round whether the drag goes on, drops or is cancelled.
 * start_drag_out joins these parts on the calling thread, and run_drag hands that work to the main
 * thread and returns its result. The simulated drag source carries its button state and counters
 * from one call to the next, so within a test the order of calls matters.
 */
#include "zv-desktop/dragout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/sim/clipboard.h"
#include "platform/sim/clock.h"
#include "platform/sim/drag_source.h"
#include "tests/zv-desktop/log_capture.h"
#include "zv-core/png.h"
#include "zv-desktop/clipboard.h"

namespace zv::desktop {
namespace {

using namespace std::chrono_literals;
using platform::DragFormat;
using platform::DragMedium;
using platform::sim::SimDragSource;
using Step = SimDragSource::Step;
using Kind = SimDragSource::Step::Kind;
using ByteVec = std::vector<std::uint8_t>;

// Makes an opaque picture whose pixels differ from one another: the first two bytes hold the
// pixel's byte offset. In the 30 x 20 image the last pixel starts at 2396, which gives 92 and 9 (9
// * 256 + 92). The offsets repeat only after 65536 bytes, or 16384 pixels.
core::Image gradient(std::uint32_t w, std::uint32_t h) {
    // The product is widened to size_t before multiplying, so it is not cut to 32 bits.
    core::Image img{w, h, ByteVec(std::size_t{w} * h * 4)};
    for (std::size_t i = 0; i < img.data.size(); i += 4) {
        img.data[i] = static_cast<std::uint8_t>(i);
        img.data[i + 1] = static_cast<std::uint8_t>(i >> 8);
        img.data[i + 2] = 77;
        img.data[i + 3] = 255;
    }
    return img;
}

// Dereferences the result without a check, so it is meant only for images that are sure to encode.
ByteVec png_of(const core::Image& img) { return *core::encode_png(img.view(), false); }

// Builds a request as a target would make it: content aspect, in memory, with index -1, the same
// values that the object's own listing carries. Tests change just the part they are about.
DragFormat fmt_req(std::uint32_t format, std::uint32_t media = platform::kDragMediumMemory,
                   std::uint32_t aspect = platform::kDragAspectContent) {
    return DragFormat{format, aspect, -1, media};
}

class DragOut : public testing::Test {
protected:
    // Called for its effect on the log, not for the path, so that log lines are captured before
    // any test body runs.
    DragOut() { test::captured_log_path(); }

    // Looks the id up by name each time. This relies on the clipboard giving the same id for a
    // name already registered, since the entries under test register the names on their own.
    std::uint32_t png_format() { return m_clipboard.register_format("PNG"); }
    std::uint32_t effect_format() { return m_clipboard.register_format("Preferred DropEffect"); }

    // The two flags are independent on purpose: a bitmap may be asked for without the PNG it would
    // be made from.
    core::DragRequest request(bool with_png, bool dib) {
        core::DragRequest r;
        r.paths = {"/tmp/zarvelle/a.png", "/tmp/zarvelle/b.png"};
        if (with_png) r.png = m_png;
        r.offer_dib = dib;
        return r;
    }

    // Declaration order matters here: the drag source holds the clock, the context refers to all
    // three objects above it, and the PNG is encoded from the image.
    platform::sim::SimClock m_clock;
    platform::sim::SimClipboard m_clipboard;
    SimDragSource m_drag{m_clock};
    DragContext m_context{m_drag, m_clipboard, m_clock};
    core::Image m_image = gradient(30, 20);
    ByteVec m_png = png_of(m_image);
};

// File list and preferred effect are always offered, the PNG only when the request has one, and
// the bitmap only when it is asked for and there is a PNG to make it from. The order of the
// listing is checked too.
TEST_F(DragOut, EntriesOfferedPerRequest) {
    struct Case {
        const char* what;
        bool png;
        bool dib;
        std::vector<std::uint32_t> formats;
    };
    const Case kCases[] = {
        {"files only", false, false, {platform::kClipboardFileList, effect_format()}},
        {"bitmap asked without a PNG",
         false,
         true,
         {platform::kClipboardFileList, effect_format()}},
        {"PNG without bitmap",
         true,
         false,
         {platform::kClipboardFileList, effect_format(), png_format()}},
        {"PNG and bitmap",
         true,
         true,
         {platform::kClipboardFileList, effect_format(), png_format(), platform::kClipboardBitmap}},
    };
    for (const auto& c : kCases) {
        DragDataObject data(drag_entries(request(c.png, c.dib), m_clipboard));
        auto list = data.formats(platform::DragDirection::Get);
        ASSERT_TRUE(list) << c.what;
        std::vector<std::uint32_t> got;
        for (const auto& f : *list) {
            got.push_back(f.format);
            EXPECT_EQ(f.aspect, platform::kDragAspectContent);
            EXPECT_EQ(f.index, -1);
            EXPECT_EQ(f.media, platform::kDragMediumMemory);
        }
        EXPECT_EQ(got, c.formats) << c.what;
        // The answer to a query must agree with the listing, so a bitmap that is not listed is
        // refused here as well.
        const std::uint32_t dib_answer = data.query_data(fmt_req(platform::kClipboardBitmap));
        EXPECT_EQ(dib_answer, c.png && c.dib ? platform::kDragOk : platform::kDragBadFormat)
            << c.what;
    }
    DragDataObject data(drag_entries(request(true, true), m_clipboard));
    EXPECT_EQ(data.get_data(fmt_req(platform::kClipboardFileList))->bytes,
              build_drop_files(request(false, false).paths));
    // The preferred effect is the number 1, copy, as four bytes with the lowest first.
    EXPECT_EQ(data.get_data(fmt_req(effect_format()))->bytes, ByteVec({1, 0, 0, 0}));
    EXPECT_EQ(data.get_data(fmt_req(png_format()))->bytes, m_png);
    // Only the formats that can be read are listed; asking for those that can be set gets an
    // error, not an empty list.
    EXPECT_EQ(data.formats(platform::DragDirection::Set).error(), platform::kDragNotImplemented);
}

TEST_F(DragOut, BitmapIsMadeOnceOnFirstRequest) {
    DragDataObject data(drag_entries(request(true, true), m_clipboard));
    // Building the object decodes nothing, so a drag whose target never wants the bitmap doesn't
    // pay for it.
    EXPECT_EQ(data.dib_conversions(), 0);
    auto first = data.get_data(fmt_req(platform::kClipboardBitmap));
    auto second = data.get_data(fmt_req(platform::kClipboardBitmap));
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    // Two reads, one conversion: the second read is served from the kept result.
    EXPECT_EQ(data.dib_conversions(), 1);
    EXPECT_EQ(first->bytes, core::encode_dib(m_image.view()));
    EXPECT_EQ(second->bytes, first->bytes);

    // The bitmap is 24-bit: a translucent pixel lands on white, not on black.
    core::Image clear = gradient(2, 1);
    // Clears the alpha of the first pixel only. Its colour bytes remain 0, 0 and 77, so without
    // blending the bitmap would show a nearly black pixel.
    clear.data[3] = 0;
    core::DragRequest translucent = request(false, true);
    translucent.png = png_of(clear);
    DragDataObject see_through(drag_entries(translucent, m_clipboard));
    const ByteVec dib = see_through.get_data(fmt_req(platform::kClipboardBitmap))->bytes;
    ASSERT_GE(dib.size(), 43u);
    // The bitmap starts with a 40-byte header, so bytes 40 to 42 are the first pixel. The image
    // has a single row, so the bottom-up order of rows plays no part.
    EXPECT_EQ(ByteVec(dib.begin() + 40, dib.begin() + 43), ByteVec({255, 255, 255}));

    // A PNG that does not decode: no bitmap, the rest still served.
    core::DragRequest broken = request(false, true);
    // Begins like a PNG but is shorter than the eight-byte signature, so decoding has to fail.
    broken.png = ByteVec{0x89, 'P', 'N', 'G', 1, 2, 3};
    DragDataObject bad(drag_entries(broken, m_clipboard));
    EXPECT_EQ(bad.get_data(fmt_req(platform::kClipboardBitmap)).error(), platform::kDragBadFormat);
    EXPECT_TRUE(bad.get_data(fmt_req(platform::kClipboardFileList)));
    // The PNG entry passes the request's bytes on unread, so even broken ones reach the target as
    // they are.
    EXPECT_EQ(bad.get_data(fmt_req(png_format()))->bytes, *broken.png);
}

// The media in a request are a set of bits, and one bit in common with the entry is enough. A
// wrong format or aspect gives the bad-format answer; the medium answer is kept for an entry that
// matches in everything else.
TEST_F(DragOut, RequestsAreCheckedForAspectAndMedium) {
    DragDataObject data(drag_entries(request(true, false), m_clipboard));
    const std::uint32_t list = platform::kClipboardFileList;
    struct Case {
        const char* what;
        DragFormat request;
        std::uint32_t want;
    };
    const Case kCases[] = {
        {"content in memory", fmt_req(list), platform::kDragOk},
        {"memory among other media",
         fmt_req(list, platform::kDragMediumMemory | platform::kDragMediumStream),
         platform::kDragOk},
        {"icon aspect", fmt_req(list, platform::kDragMediumMemory, platform::kDragAspectIcon),
         platform::kDragBadFormat},
        {"stream only for a memory entry", fmt_req(list, platform::kDragMediumStream),
         platform::kDragBadMedium},
        {"unknown format", fmt_req(0xC999), platform::kDragBadFormat},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(data.query_data(c.request), c.want) << c.what;
        auto got = data.get_data(c.request);
        // Turns success into kDragOk, so that reading and querying are held to the same expected
        // code.
        EXPECT_EQ(got ? platform::kDragOk : got.error(), c.want) << c.what;
    }
}

TEST_F(DragOut, StoredFormatsReplaceAndComeBack) {
    DragDataObject data(drag_entries(request(true, false), m_clipboard));
    const std::uint32_t helper = 0xC100;
    auto stream = std::make_shared<const platform::DragStream>(platform::DragStream{{7, 7}});
    // Stores a format that the request never offered, as a stream and not as bytes.
    EXPECT_EQ(data.set_data(fmt_req(helper), DragMedium{platform::kDragMediumStream, {}, stream}),
              platform::kDragOk);
    // A stream entry answers only stream requests, with the same stream.
    EXPECT_EQ(data.get_data(fmt_req(helper)).error(), platform::kDragBadMedium);
    auto got = data.get_data(fmt_req(helper, platform::kDragMediumStream));
    ASSERT_TRUE(got);
    // Compares pointers: the target must get the very stream that was stored, not a copy with
    // equal content.
    EXPECT_EQ(got->stream, stream);

    // Storing an existing format replaces it; the listing shows it once, at the end.
    EXPECT_EQ(
        data.set_data(fmt_req(png_format()), DragMedium{platform::kDragMediumMemory, {5}, {}}),
        platform::kDragOk);
    auto formats = data.formats(platform::DragDirection::Get);
    ASSERT_TRUE(formats);
    // The request gave three entries and the helper made four. Replacing the PNG adds none but
    // moves it behind the helper, so the helper slides from index 3 to 2.
    ASSERT_EQ(formats->size(), 4u);
    EXPECT_EQ((*formats)[2].format, helper);
    EXPECT_EQ((*formats)[2].media, platform::kDragMediumStream);
    EXPECT_EQ((*formats)[3].format, png_format());
    EXPECT_EQ(data.get_data(fmt_req(png_format()))->bytes, ByteVec{5});

    // Only memory and stream media are taken here: a file medium is refused by its kind, and a
    // stream medium without a stream by its null pointer.
    EXPECT_EQ(data.set_data(fmt_req(1), DragMedium{platform::kDragMediumFile, {}, {}}),
              platform::kDragBadMedium);
    EXPECT_EQ(data.set_data(fmt_req(1), DragMedium{platform::kDragMediumStream, {}, {}}),
              platform::kDragNullPointer);
}

// The first argument tells whether Esc is down, the second which buttons are held. Only the left
// button keeps the drag going; with just the right one held, the left counts as released and the
// drag drops.
TEST_F(DragOut, DropSourceRounds) {
    const auto deadline = m_clock.now() + 10s;
    DragDropSource source(m_clock, deadline);
    using C = platform::DragContinue;
    EXPECT_EQ(source.query_continue(false, platform::kDragKeyLeftButton), C::Continue);
    EXPECT_EQ(source.query_continue(false, platform::kDragKeyRightButton), C::Drop);
    EXPECT_EQ(source.query_continue(false, 0), C::Drop);
    // Esc wins over a button that is still held.
    EXPECT_EQ(source.query_continue(true, platform::kDragKeyLeftButton), C::Cancel);
    m_clock.advance(10s);
    // The deadline itself already counts as passed: the clock stands at exactly 10 s.
    EXPECT_EQ(source.query_continue(false, platform::kDragKeyLeftButton), C::Cancel);
    // The deadline is tested before the release. The same call gave Drop a moment earlier, and a
    // late release must not turn into a drop.
    EXPECT_EQ(source.query_continue(false, 0), C::Cancel);
}

TEST_F(DragOut, ButtonAlreadyUpStartsNothing) {
    m_drag.set_buttons(false, false, false);
    EXPECT_EQ(start_drag_out(request(true, true), m_context), core::DragOutcome::NotPressed);
    // The button is checked before the drag machinery is entered, so there is nothing to leave
    // afterwards.
    EXPECT_EQ(m_drag.enters(), 0);
    EXPECT_TRUE(m_drag.sessions().empty());

    // With swapped buttons the right one is the primary one.
    m_drag.set_buttons(true, true, false);
    // The left button is held, but with the buttons swapped it is not the primary one, so this
    // counts as not pressed.
    EXPECT_EQ(start_drag_out(request(false, false), m_context), core::DragOutcome::NotPressed);
    m_drag.set_buttons(true, false, true);
    m_drag.script({{100ms, Kind::Release}});
    EXPECT_EQ(start_drag_out(request(false, false), m_context), core::DragOutcome::Copied);
    EXPECT_EQ(m_drag.enters(), 1);
    EXPECT_EQ(m_drag.leaves(), 1);
}

TEST_F(DragOut, DropOnATargetThatReadsEveryFormat) {
    core::DragRequest r = request(true, true);
    r.drag_image = core::drag_feedback_image(m_image.view(), 1);
    // Copied now, because the request is moved into start_drag_out below and its image is gone
    // afterwards.
    const core::Image picture = *r.drag_image;
    // Makes the target ask for the bitmap while the drag is still under way, 800 ms before the
    // drop.
    Step ask_dib{200ms, Kind::Request};
    ask_dib.format = fmt_req(platform::kClipboardBitmap);
    Step move{300ms, Kind::Move};
    move.pos = {400, 300};
    m_drag.script(
        {ask_dib, move, {1s, Kind::Release}},
        SimDragSource::DropTarget{{fmt_req(platform::kClipboardFileList), fmt_req(effect_format()),
                                   fmt_req(png_format()), fmt_req(platform::kClipboardBitmap)},
                                  platform::kDropEffectCopy | platform::kDropEffectMove});
    EXPECT_EQ(start_drag_out(std::move(r), m_context), core::DragOutcome::Copied);

    const auto sessions = m_drag.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const auto& s = sessions[0];
    // The target would accept a move as well, but only copying is allowed, so a drop can never
    // tell the target to take the original files away.
    EXPECT_EQ(s.allowed, platform::kDropEffectCopy);
    ASSERT_TRUE(s.image);
    EXPECT_EQ(s.image->width, picture.width);
    EXPECT_EQ(s.image->pixels, picture.data);
    // The cursor's place in the picture is worked out from the size of the original, 30 x 20, and
    // not from that of the feedback image.
    EXPECT_EQ(s.image->offset, core::drag_image_cursor_offset(30, 20));
    ASSERT_TRUE(s.result);
    EXPECT_EQ(s.result->end, platform::DragEnd::Dropped);
    EXPECT_EQ(s.result->effect, platform::kDropEffectCopy);
    EXPECT_EQ(s.ended_at, 1s);

    // The early request and the four reads on drop; the bitmap is the same both times.
    ASSERT_EQ(s.exchanges.size(), 5u);
    EXPECT_EQ(s.exchanges[0].at, 200ms);
    ASSERT_TRUE(s.exchanges[0].medium);
    const ByteVec dib = core::encode_dib(m_image.view());
    EXPECT_EQ(s.exchanges[0].medium->bytes, dib);
    EXPECT_EQ(s.exchanges[1].medium->bytes, build_drop_files(request(false, false).paths));
    EXPECT_EQ(s.exchanges[2].medium->bytes, ByteVec({1, 0, 0, 0}));
    EXPECT_EQ(s.exchanges[3].medium->bytes, m_png);
    EXPECT_EQ(s.exchanges[4].medium->bytes, dib);

    // Every round until the release went on; the release dropped.
    ASSERT_FALSE(s.rounds.empty());
    // Stops one short of the last round, which is the release and is checked after the loop.
    for (std::size_t i = 0; i + 1 < s.rounds.size(); ++i) {
        EXPECT_EQ(s.rounds[i].answer, platform::DragContinue::Continue);
        EXPECT_EQ(s.rounds[i].key_state, platform::kDragKeyLeftButton);
    }
    EXPECT_EQ(s.rounds.back().answer, platform::DragContinue::Drop);
    EXPECT_EQ(s.rounds.back().key_state, 0u);
    EXPECT_EQ(m_drag.leaves(), 1);
}

// A drop is not enough for success. A target that only moves has no effect in common with the
// allowed copy, so its release counts as cancelled just like one over a place that accepts
// nothing.
TEST_F(DragOut, CancelledSessions) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::uint32_t target_effect;
    };
    const Case kCases[] = {
        {"escape", {{500ms, Kind::Escape}}, platform::kDropEffectCopy},
        {"released over a place that accepts nothing",
         {{500ms, Kind::Release}},
         platform::kDropEffectNone},
        {"target that only moves", {{500ms, Kind::Release}}, platform::kDropEffectMove},
    };
    for (const auto& c : kCases) {
        // Each case gets its own clock and drag source, so times, sessions and button state start
        // afresh.
        platform::sim::SimClock clock;
        SimDragSource drag(clock);
        DragContext context{drag, m_clipboard, clock};
        drag.script(c.steps, SimDragSource::DropTarget{{}, c.target_effect});
        EXPECT_EQ(start_drag_out(request(false, false), context), core::DragOutcome::Cancelled)
            << c.what;
        ASSERT_EQ(drag.sessions().size(), 1u);
        EXPECT_EQ(drag.sessions()[0].ended_at, 500ms) << c.what;
    }
}

TEST_F(DragOut, HoldingStillEndsAtTheDeadline) {
    // No step at all: only the watchdog's wake-ups turn the loop.
    const auto begin = m_clock.now();
    EXPECT_EQ(start_drag_out(request(true, true), m_context), core::DragOutcome::Cancelled);
    const auto s = m_drag.sessions().at(0);
    // The session's times count from its own start, so the start is added back to measure from
    // before the call.
    const auto lasted = s.started + s.ended_at - begin;
    EXPECT_GE(lasted, 120s);
    // The deadline is noticed only when a round comes along, so the end may be late by up to one
    // 250 ms period.
    EXPECT_LE(lasted, 120s + 250ms);
    // 120 s divided by 250 ms is 480 wake-ups. Without them no round would run while the mouse is
    // still, and the deadline would never be looked at.
    EXPECT_GE(s.wakes, 480u);
    EXPECT_EQ(s.rounds.back().answer, platform::DragContinue::Cancel);
    // The button is still down in the last round, so it was the deadline and not a release that
    // ended the drag.
    EXPECT_EQ(s.rounds.back().key_state, platform::kDragKeyLeftButton);
    // Rounds came at the watchdog's period.
    EXPECT_EQ(s.rounds[1].at - s.rounds[0].at, 250ms);
}

TEST_F(DragOut, FailuresOfTheDrag) {
    // Nothing to drag: an error text, the drag machinery balanced.
    core::DragRequest empty;
    EXPECT_EQ(core::format_core_error(start_drag_out(empty, m_context).error()),
              "drag: nothing to drag");
    // The empty request is found out only after entering, so the error path has to leave again.
    EXPECT_EQ(m_drag.enters(), 1);
    EXPECT_EQ(m_drag.leaves(), 1);
    EXPECT_TRUE(m_drag.sessions().empty());

    // The loop itself fails.
    m_drag.fail_next_drag(0x8000FFFF);
    EXPECT_EQ(core::format_core_error(start_drag_out(request(false, false), m_context).error()),
              "drag: DoDragDrop HRESULT(0x8000FFFF)");

    // Joining fails: the drag still runs, and nothing is balanced that did not succeed.
    m_drag.set_enter_result(false);
    m_drag.set_image_result(false);
    core::DragRequest r = request(false, false);
    r.drag_image = core::drag_feedback_image(m_image.view(), 1);
    m_drag.set_buttons(false, true, false);
    m_drag.script({{250ms, Kind::Release}});
    EXPECT_EQ(start_drag_out(r, m_context), core::DragOutcome::Copied);
    // Attempts are counted, failed ones too: three enters, but only two leaves, because the third
    // enter did not succeed.
    EXPECT_EQ(m_drag.enters(), 3);
    EXPECT_EQ(m_drag.leaves(), 2);
    EXPECT_FALSE(m_drag.sessions().back().image);
}

TEST_F(DragOut, RunDragHandsTheDragToTheMainThread) {
    // The main thread: a loop taking queued tasks.
    std::mutex lock;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool quit = false;
    std::thread main_thread([&] {
        std::unique_lock guard(lock);
        while (true) {
            cv.wait(guard, [&] { return quit || !tasks.empty(); });
            // Leaves only when the queue is empty, so tasks queued before the quit still run.
            if (tasks.empty()) return;
            auto task = std::move(tasks.front());
            tasks.pop_front();
            // The lock is released while the task runs. Otherwise nobody could queue another task,
            // or set quit, until the drag had ended.
            guard.unlock();
            task();
            guard.lock();
        }
    });
    // Returns as soon as the task is queued. The true means accepted, not done, so run_drag itself
    // has to wait for the result.
    const MainThreadRunner queue_on_main = [&](std::function<void()> task) {
        std::lock_guard guard(lock);
        tasks.push_back(std::move(task));
        cv.notify_all();
        return true;
    };

    m_drag.script({{250ms, Kind::Release}});
    EXPECT_EQ(run_drag(queue_on_main, request(true, false), m_context), core::DragOutcome::Copied);

    // An error text is logged and answered as "dragout.failed".
    m_drag.set_buttons(false, true, false);  // pressed again
    EXPECT_EQ(core::error_key(run_drag(queue_on_main, core::DragRequest{}, m_context).error()),
              "dragout.failed");
    // The caller gets only a general key, so the log is the one place where the actual reason can
    // be found.
    EXPECT_NE(
        test::captured_log().find("[zarvelle_lib::dragout] drag out: drag: nothing to drag\n"),
        std::string::npos);

    {
        std::lock_guard guard(lock);
        // Changed under the lock, so the thread cannot miss it between testing its condition and
        // going to sleep.
        quit = true;
        cv.notify_all();
    }
    // The thread uses this function's locals by reference, so it has to end before they do.
    main_thread.join();

    // A main thread that refuses the task, and one that drops it unrun.
    const MainThreadRunner refuse = [](std::function<void()>) { return false; };
    // A refused task will never run, so run_drag must not wait for it. The key differs from that
    // of a drag that was accepted and then failed.
    EXPECT_EQ(core::error_key(run_drag(refuse, request(false, false), m_context).error()),
              "error.unknown");
    const MainThreadRunner drop = [](std::function<void()> task) {
        // Destroys the task without running it, although the runner reports it as accepted.
        // run_drag has to notice the loss, or it would wait forever for a result.
        task = nullptr;
        return true;
    };
    EXPECT_EQ(core::error_key(run_drag(drop, request(false, false), m_context).error()),
              "dragout.failed");

    // Already on the main thread: run at once.
    const MainThreadRunner inline_runner = [](std::function<void()> task) {
        // The result is there before the runner returns. Waiting for another thread to deliver it
        // would block for good.
        task();
        return true;
    };
    m_drag.set_buttons(false, false, false);
    EXPECT_EQ(run_drag(inline_runner, request(false, false), m_context),
              core::DragOutcome::NotPressed);
}

}  // namespace
}  // namespace zv::desktop
