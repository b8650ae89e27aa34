// Dragging out over XDND on a real X server (Xvfb, started by each test): the test moves and
// presses the pointer through XTest, and a small XDND drop target of its own takes (or refuses)
// the drop and reads the URIs from the XdndSelection.

#include "platform/x11/drag_source.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/clipboard.h"
#include "tests/support/xdnd_target.h"
#include "tests/support/xvfb.h"

namespace zv::platform::x11 {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

template <typename T>
std::unique_ptr<T, decltype(&std::free)> own(T* p) {
    return {p, &std::free};
}

// Xcb buffers requests, so asking for a reply flushes them and blocks until the server has handled
// everything sent earlier on this connection. The reply's content is of no interest, but it is
// heap memory the caller must free; a null reply is fine for free too.
void round_trip(xcb_connection_t* c) {
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

using zv::test::XdndTarget;

// The user's hand: pointer moves, button and key presses through XTest.
class Hand {
public:
    // A connection separate from the drag source's, so the input comes from outside it. The root
    // is taken from the first screen, which needs a server that is already running.
    explicit Hand(const std::string& display) {
        m_conn = xcb_connect(display.c_str(), nullptr);
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data->root;
        if (auto* syms = xcb_key_symbols_alloc(m_conn)) {
            // The keycode depends on the server's keymap, so it is looked up by keysym. The list
            // is allocated for the caller; its first entry is enough to press the key, and a
            // failed lookup leaves the default of m_escape.
            if (xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms, 0xFF1B)) {
                m_escape = codes[0];
                std::free(codes);
            }
            xcb_key_symbols_free(syms);
        }
    }
    ~Hand() { xcb_disconnect(m_conn); }
    void move(std::int16_t x, std::int16_t y) { fake(XCB_MOTION_NOTIFY, 0, x, y); }
    void press() { fake(XCB_BUTTON_PRESS, 1); }
    void release() { fake(XCB_BUTTON_RELEASE, 1); }
    void escape_down() { fake(XCB_KEY_PRESS, m_escape); }
    void escape_up() { fake(XCB_KEY_RELEASE, m_escape); }

private:
    // For motion, detail 0 makes x and y absolute root coordinates; for buttons and keys the
    // position is not used. After the round trip the server has processed the event, but the drag
    // loop may not have seen it yet, which is why the tests still wait on the target or on the
    // source's rounds.
    void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
        xcb_test_fake_input(m_conn, type, detail, XCB_CURRENT_TIME, m_root, x, y, 0);
        round_trip(m_conn);
    }
    xcb_connection_t* m_conn = nullptr;
    xcb_window_t m_root = 0;
    xcb_keycode_t m_escape = 9;
};

// The program's data object, reduced to what a drag offers: the file list and maybe PNG bytes.
class Data final : public DragData {
public:
    Data(std::vector<std::string> paths, std::uint32_t png_format)
        : m_list(file_list_from_paths(paths)), m_png_format(png_format) {}
    std::expected<DragMedium, std::uint32_t> get_data(const DragFormat& f) override {
        ++reads;
        if (f.format == kClipboardFileList) return DragMedium{kDragMediumMemory, m_list, nullptr};
        // A format id of 0 means that no PNG is offered; the first check keeps a request for
        // format 0 from matching it.
        if (m_png_format && f.format == m_png_format) {
            return DragMedium{kDragMediumMemory, {0x89, 'P', 'N', 'G'}, nullptr};
        }
        return std::unexpected(kDragBadFormat);
    }
    std::uint32_t query_data(const DragFormat&) override { return kDragOk; }
    std::expected<std::vector<DragFormat>, std::uint32_t> formats(DragDirection) override {
        // The order counts: the first test expects the target to see text/uri-list before
        // image/png.
        std::vector<DragFormat> out = {DragFormat{kClipboardFileList}};
        if (m_png_format) out.push_back(DragFormat{m_png_format});
        return out;
    }
    std::uint32_t set_data(const DragFormat&, const DragMedium&) override { return kDragOk; }
    std::atomic<int> reads{0};

private:
    Bytes m_list;
    std::uint32_t m_png_format = 0;
};

// Goes on while the primary button is held; Escape cancels; a release drops.
class Source final : public DropSource {
public:
    // The loop runs on the drag thread while the test thread reads the count, hence the lock.
    // Escape is looked at first, so it cancels even in a round where the button is also up.
    DragContinue query_continue(bool escape, std::uint32_t keys) override {
        std::lock_guard lock(m_mutex);
        // Counted before the decision, so the round that answers Cancel or Drop is included.
        ++m_rounds;
        m_cv.notify_all();
        if (escape) return DragContinue::Cancel;
        return (keys & kDragKeyLeftButton) ? DragContinue::Continue : DragContinue::Drop;
    }
    int rounds() {
        std::lock_guard lock(m_mutex);
        return m_rounds;
    }
    // The count never goes down, so a round that ran before this call satisfies the wait at once.
    // False means that 20 seconds passed without reaching n.
    bool wait_rounds(int n) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, 20s, [&] { return m_rounds >= n; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_rounds = 0;
};

class X11DragSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_XVFB(m_x);
        auto made = X11DragSource::connect(m_x.display().c_str(),
                                           [](std::uint32_t f) -> std::optional<std::string> {
                                               // The one registered format this resolver can name;
                                               // other ids get no name.
                                               if (f == kPngFormat) return "png";
                                               return std::nullopt;
                                           });
        ASSERT_TRUE(made) << core::format_core_error(made.error());
        drag = std::move(*made);
        hand = std::make_unique<Hand>(m_x.display());
    }
    void TearDown() override {
        // A failed assertion can leave a test before finish() has joined, and destroying a
        // std::thread that is still joinable terminates the process.
        if (m_loop.joinable()) m_loop.join();
    }

    // Starts the drag on its own thread, as the program's main thread would run it.
    void start(DragData& data, Source& source) {
        ASSERT_TRUE(drag->enter());
        // The lambda holds references, so data and source must outlive the thread. m_result is
        // written there and may be read only after the join.
        m_loop = std::thread([&] { m_result = drag->do_drag(data, source, kDropEffectCopy); });
        // With one round run, the loop is known to be going before the test moves the pointer or
        // releases the button.
        ASSERT_TRUE(source.wait_rounds(1));
    }
    // The test must already have made the input that ends the drag, or the join blocks. leave()
    // pairs with the enter() in start() and comes after the loop has returned.
    std::expected<DragResult, std::uint32_t> finish() {
        m_loop.join();
        drag->leave();
        return m_result;
    }

    static constexpr std::uint32_t kPngFormat = 0xC001;
    // Declared first so that it is destroyed last: the drag source and the hand go before their
    // server does.
    zv::test::Xvfb m_x;
    std::unique_ptr<X11DragSource> drag;
    std::unique_ptr<Hand> hand;
    std::thread m_loop;
    // Starts as an error, so a drag that stored nothing cannot pass for a success.
    std::expected<DragResult, std::uint32_t> m_result = std::unexpected(kDragUnexpected);
};

TEST_F(X11DragSourceTest, DropOnAnAwareWindowHandsItTheFiles) {
    XdndTarget target(m_x.display(), 300, 200, true);
    ASSERT_TRUE(target.ok());
    Data data({"/home/user/Pictures/shot 1.png", "/tmp/Grüße.png"}, kPngFormat);
    Source source;
    hand->move(50, 50);
    // The button has to be down before the loop starts, since Source answers Drop in the first
    // round that finds it up.
    hand->press();
    EXPECT_FALSE(drag->buttons_swapped());
    EXPECT_TRUE(drag->button_down(MouseButton::Left));
    EXPECT_FALSE(drag->button_down(MouseButton::Right));
    EXPECT_EQ(drag->cursor(), (Point{50, 50}));
    ASSERT_NO_FATAL_FAILURE(start(data, source));

    hand->move(400, 275);
    // Releasing only after a position has arrived puts the release while the drag is over the
    // target.
    ASSERT_TRUE(target.wait([](const auto& s) { return s.positions >= 1; }));
    hand->release();
    ASSERT_TRUE(target.wait([](const auto& s) { return s.drops == 1; }));
    const auto result = finish();
    ASSERT_TRUE(result) << std::hex << result.error();
    EXPECT_EQ(*result, (DragResult{DragEnd::Dropped, kDropEffectCopy}));

    const auto seen = target.seen();
    EXPECT_EQ(seen.version, kXdndVersion);
    EXPECT_EQ(seen.types, (std::vector<std::string>{"text/uri-list", "image/png"}));
    EXPECT_EQ(seen.dropped_type, "text/uri-list");
    // Paths are percent-encoded byte by byte in UTF-8: the space becomes %20, ü becomes %C3%BC and
    // ß becomes %C3%9F. Every URI ends in CRLF, the last one included.
    EXPECT_EQ(seen.uris,
              "file:///home/user/Pictures/shot%201.png\r\nfile:///tmp/Gr%C3%BC%C3%9Fe.png\r\n");
    EXPECT_EQ(seen.leaves, 0);
}

TEST_F(X11DragSourceTest, EscapeCancelsAndLeavesTheTarget) {
    XdndTarget target(m_x.display(), 300, 200, true);
    ASSERT_TRUE(target.ok());
    Data data({"/tmp/a.png"}, 0);
    Source source;
    hand->move(50, 50);
    hand->press();
    ASSERT_NO_FATAL_FAILURE(start(data, source));
    hand->move(350, 250);
    ASSERT_TRUE(target.wait([](const auto& s) { return s.positions >= 1; }));
    // The button stays held, so Escape alone can end this drag. The key is let go only after
    // finish(), so it is still down whenever the loop looks at it.
    hand->escape_down();
    const auto result = finish();
    hand->escape_up();
    hand->release();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (DragResult{DragEnd::Cancelled, kDropEffectNone}));
    // The target learns of the leave on its own connection, possibly after the drag has returned,
    // so this waits instead of reading the count once.
    ASSERT_TRUE(target.wait([](const auto& s) { return s.leaves == 1; }));
    EXPECT_EQ(target.seen().drops, 0);
    EXPECT_EQ(target.seen().types, std::vector<std::string>{"text/uri-list"});
}

TEST_F(X11DragSourceTest, AReleaseWhereNothingTakesTheDropEndsWithNoEffect) {
    struct Case {
        const char* name;
        bool window_there;
        bool accepts;
    };
    const Case kCases[] = {{"over the bare root", false, false},
                           {"over a window that refuses", true, false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::optional<XdndTarget> target;
        if (c.window_there) target.emplace(m_x.display(), 300, 200, c.accepts);
        Data data({"/tmp/a.png"}, 0);
        Source source;
        hand->move(20, 20);
        hand->press();
        ASSERT_NO_FATAL_FAILURE(start(data, source));
        hand->move(380, 260);
        // Over the bare root nobody reports a position, so there is nothing to wait for before the
        // release.
        if (target) {
            ASSERT_TRUE(target->wait([](const auto& s) { return s.positions >= 1; }));
        }
        hand->release();
        const auto result = finish();
        ASSERT_TRUE(result);
        // The end is still Dropped because Source answered Drop when the button went up; that
        // nobody took the files shows only in the effect.
        EXPECT_EQ(*result, (DragResult{DragEnd::Dropped, kDropEffectNone}));
        if (target) {
            ASSERT_TRUE(target->wait([](const auto& s) { return s.leaves == 1; }));
            EXPECT_EQ(target->seen().drops, 0);
        }
    }
}

TEST_F(X11DragSourceTest, WakeRunsARoundWhileThePointerStandsStill) {
    Data data({"/tmp/a.png"}, 0);
    Source source;
    drag->wake({0, 0});  // no drag: nothing happens
    hand->move(20, 20);
    hand->press();
    ASSERT_NO_FATAL_FAILURE(start(data, source));
    const int before = source.rounds();
    std::thread watchdog([&] { drag->wake(drag->cursor()); });
    watchdog.join();
    // With no motion after start(), the extra round is the wake's doing: if one round had run
    // before, this waits for the second.
    ASSERT_TRUE(source.wait_rounds(before + 1));
    hand->release();
    const auto result = finish();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->end, DragEnd::Dropped);
}

TEST_F(X11DragSourceTest, DataWithoutAFileListIsNotDragged) {
    class Empty final : public DragData {
    public:
        std::expected<DragMedium, std::uint32_t> get_data(const DragFormat&) override {
            return std::unexpected(kDragBadFormat);
        }
        std::uint32_t query_data(const DragFormat&) override { return kDragBadFormat; }
        std::expected<std::vector<DragFormat>, std::uint32_t> formats(DragDirection) override {
            return std::vector<DragFormat>{DragFormat{kClipboardBitmap}};
        }
        std::uint32_t set_data(const DragFormat&, const DragMedium&) override { return kDragOk; }
    } data;
    Source source;
    // Called directly on the test thread, without start(), because it has to return before any
    // round is run; the zero count below confirms that the source was not asked.
    EXPECT_EQ(drag->do_drag(data, source, kDropEffectCopy), std::unexpected(kDragBadFormat));
    EXPECT_EQ(source.rounds(), 0);
}

}  // namespace
}  // namespace zv::platform::x11
