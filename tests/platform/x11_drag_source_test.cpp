// Dragging out over XDND on a real X server (Xvfb, started by each test): the test moves and
// presses the pointer through XTest, and a small XDND drop target of its own takes (or refuses)
// the drop and reads the URIs from the XdndSelection.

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
#include "platform/x11/drag_source.h"
#include "tests/support/xvfb.h"

namespace zv::platform::x11 {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Takes ownership of what xcb returns: replies and events are allocated with malloc, so they go
// back through free. A failed request gives null, which makes an empty owner that callers test
// before use.
template <typename T>
std::unique_ptr<T, decltype(&std::free)> own(T* p) {
    return {p, &std::free};
}

// Creates the atom when the server does not know the name yet (only_if_exists is 0), so 0 comes
// back only when no reply arrived.
xcb_atom_t intern(xcb_connection_t* c, const std::string& name) {
    auto r = own(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    return r ? r->atom : 0;
}

// The name in the reply has no terminating zero, so the string is built from its stated length.
// Without a reply the name is empty.
std::string atom_name(xcb_connection_t* c, xcb_atom_t a) {
    auto r = own(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, a), nullptr));
    if (!r) return {};
    return std::string(xcb_get_atom_name_name(r.get()), xcb_get_atom_name_name_length(r.get()));
}

// The server handles one connection's requests in order, so once this small query is answered,
// every request sent before it on `c` has been processed. The answer itself is not used.
void round_trip(xcb_connection_t* c) {
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// A drop target of the test's own: one mapped XDND-aware window that answers positions (taking
// or refusing the drop) and, on a drop, reads text/uri-list and says it copied.
class XdndTarget {
public:
    // Returns only once the window is mapped, so a drag started afterwards can find it. The thread
    // starts last; when the connection fails there is none, and ok() tells the two apart by it.
    XdndTarget(const std::string& display, std::int16_t x, std::int16_t y, bool accept)
        : m_accept(accept) {
        m_conn = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(m_conn)) return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data;
        m_window = xcb_generate_id(m_conn);
        // The values stand in the order of their mask bits: background, override-redirect, event
        // mask. Structure events are selected because the wait for MapNotify below depends on
        // them.
        const std::uint32_t values[] = {screen->white_pixel, 1, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_create_window(m_conn, XCB_COPY_FROM_PARENT, m_window, screen->root, x, y, 200, 150, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        // Set before the window is mapped, so there is no moment when a source could find the
        // window on the screen without its XDND version.
        const std::uint32_t version = 5;
        xcb_change_property(m_conn, XCB_PROP_MODE_REPLACE, m_window, intern(m_conn, "XdndAware"),
                            XCB_ATOM_ATOM, 32, 1, &version);
        m_copy = intern(m_conn, "XdndActionCopy");
        xcb_map_window(m_conn, m_window);
        xcb_flush(m_conn);
        // The top bit of response_type only marks events sent by a client, so it is masked off. A
        // lost connection gives null and ends the wait too.
        while (auto* e = xcb_wait_for_event(m_conn)) {
            const bool mapped = (e->response_type & 0x7F) == XCB_MAP_NOTIFY;
            std::free(e);
            if (mapped) break;
        }
        m_thread = std::thread([this] { loop(); });
    }
    // The thread uses the connection, so it is told to stop and joined before the connection
    // closes. Its poll lasts at most 50 ms, which bounds how long an idle thread takes to notice.
    ~XdndTarget() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_conn) xcb_disconnect(m_conn);
    }
    bool ok() const { return m_conn && !xcb_connection_has_error(m_conn) && m_thread.joinable(); }

    // What the target has been told so far. The target's thread fills it under m_mutex; tests read
    // it through seen() or wait().
    struct Seen {
        std::uint32_t version = 0;
        std::vector<std::string> types;
        int positions = 0;  // answered
        int leaves = 0;
        int drops = 0;
        std::string uris;
        std::string dropped_type;
    };
    Seen seen() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    // Waits until `done` holds for what the target saw (at most 20 s).
    bool wait(const std::function<bool(const Seen&)>& done) {
        // The condition is checked before the first sleep, so a message that came in before the
        // call counts as well. False means the time ran out.
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, 20s, [&] { return done(m_seen); });
    }

private:
    // Runs on the target's thread. The lock covers each change to m_seen, and the notification at
    // the end wakes a test waiting for it.
    void message(const xcb_client_message_event_t& m) {
        const std::string type = atom_name(m_conn, m.type);
        const xcb_window_t source = m.data.data32[0];
        std::unique_lock lock(m_mutex);
        if (type == "XdndEnter") {
            // The version sits in the top byte: 0x05000000 >> 24 gives 5.
            m_seen.version = m.data.data32[1] >> 24;
            // Items 2 to 4 carry up to three offered types, in the source's order; a zero marks an
            // empty slot.
            for (int i = 2; i < 5; ++i) {
                if (m.data.data32[i]) m_seen.types.push_back(atom_name(m_conn, m.data.data32[i]));
            }
        } else if (type == "XdndPosition") {
            // Taking the drop sends 1 | 2 = 3: bit 0 accepts, bit 1 asks for further positions. A
            // refusal sends 0 and no action. The count goes up only after the server has passed
            // the answer on, so a test that waits for a position and then releases the button does
            // so after the answer.
            reply(source, "XdndStatus", m_accept ? 1 | 2 : 0, 0, 0, m_accept ? m_copy : 0);
            ++m_seen.positions;
        } else if (type == "XdndLeave") {
            ++m_seen.leaves;
        } else if (type == "XdndDrop") {
            // Reading the URIs waits for the source to convert the selection, so the lock is let
            // go meanwhile and seen() is not held up. The drop is counted last, after the text and
            // type are stored, so a test that sees drops == 1 finds both filled in.
            lock.unlock();
            auto [uris, got_type] = read_uris(m.data.data32[2]);
            reply(source, "XdndFinished", 1, m_copy, 0, 0);
            lock.lock();
            m_seen.uris = uris;
            m_seen.dropped_type = got_type;
            ++m_seen.drops;
        }
        m_cv.notify_all();
    }

    // Sends a message to the source and makes sure the server has passed it on.
    void reply(xcb_window_t source, const char* type, std::uint32_t l1, std::uint32_t l2,
               std::uint32_t l3, std::uint32_t l4) {
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = source;
        e.type = intern(m_conn, type);
        e.data.data32[0] = m_window;
        e.data.data32[1] = l1;
        e.data.data32[2] = l2;
        e.data.data32[3] = l3;
        e.data.data32[4] = l4;
        // With an empty event mask the server delivers the message to the client that created the
        // source window, whatever events that client selected.
        xcb_send_event(m_conn, 0, source, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&e));
        round_trip(m_conn);
    }

    // Asks the selection's owner to write text/uri-list into a property of the target's window,
    // using the drop's own timestamp, and returns the text with the type really stored. A refused
    // conversion gives no text and "refused"; a lost connection gives two empty strings.
    std::pair<std::string, std::string> read_uris(xcb_timestamp_t time) {
        const xcb_atom_t prop = intern(m_conn, "ZV_DROP");
        xcb_convert_selection(m_conn, m_window, intern(m_conn, "XdndSelection"),
                              intern(m_conn, "text/uri-list"), prop, time);
        xcb_flush(m_conn);
        while (true) {
            auto e = own(xcb_wait_for_event(m_conn));
            if (!e) return {};
            if ((e->response_type & 0x7F) != XCB_SELECTION_NOTIFY) continue;
            const auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(e.get());
            if (n->property == XCB_NONE) return {"", "refused"};
            break;
        }
        // The property is deleted as it is read. The length counts 32-bit units, so 1 << 20 allows
        // up to 4 MiB.
        auto r = own(xcb_get_property_reply(
            m_conn, xcb_get_property(m_conn, 1, m_window, prop, XCB_ATOM_ANY, 0, 1 << 20),
            nullptr));
        if (!r) return {};
        const char* v = static_cast<const char*>(xcb_get_property_value(r.get()));
        return {std::string(v, xcb_get_property_value_length(r.get())), atom_name(m_conn, r->type)};
    }

    // Empties xcb's own queue before sleeping on the socket: waiting for a reply, as intern()
    // does, can already have read events off the socket, and poll would not report those. The 50
    // ms limit lets m_stop be noticed when nothing arrives.
    void loop() {
        while (!m_stop) {
            while (auto* raw = xcb_poll_for_event(m_conn)) {
                auto e = own(raw);
                if ((e->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
                    message(*reinterpret_cast<const xcb_client_message_event_t*>(e.get()));
                }
            }
            if (xcb_connection_has_error(m_conn)) return;
            pollfd fd{xcb_get_file_descriptor(m_conn), POLLIN, 0};
            ::poll(&fd, 1, 50);
        }
    }

    xcb_connection_t* m_conn = nullptr;
    xcb_window_t m_window = 0;
    xcb_atom_t m_copy = 0;
    bool m_accept = true;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    Seen m_seen;
};

// The user's hand: pointer moves, button and key presses through XTest.
class Hand {
public:
    explicit Hand(const std::string& display) {
        m_conn = xcb_connect(display.c_str(), nullptr);
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data->root;
        // XTest takes keycodes, not key symbols, so the code is looked up in the server's keymap;
        // the first match is used. Without a match m_escape keeps its initial value.
        if (auto* syms = xcb_key_symbols_alloc(m_conn)) {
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
    // Returns only after the server has processed the input, so moves and presses take effect in
    // the order of the calls. The coordinates matter only for motion, where detail 0 makes them
    // absolute on the root window.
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
        if (m_png_format && f.format == m_png_format) {
            return DragMedium{kDragMediumMemory, {0x89, 'P', 'N', 'G'}, nullptr};
        }
        return std::unexpected(kDragBadFormat);
    }
    std::uint32_t query_data(const DragFormat&) override { return kDragOk; }
    // The file list comes first; the drop test expects the target to be offered text/uri-list
    // before image/png.
    std::expected<std::vector<DragFormat>, std::uint32_t> formats(DragDirection) override {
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
    // Called from the drag's thread. The round is counted before the decision, so wait_rounds()
    // also sees the round that ends the drag. Escape wins over the button, whether that is held or
    // not.
    DragContinue query_continue(bool escape, std::uint32_t keys) override {
        std::lock_guard lock(m_mutex);
        ++m_rounds;
        m_cv.notify_all();
        if (escape) return DragContinue::Cancel;
        return (keys & kDragKeyLeftButton) ? DragContinue::Continue : DragContinue::Drop;
    }
    int rounds() {
        std::lock_guard lock(m_mutex);
        return m_rounds;
    }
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
        // The callback names the data formats the drag may offer besides the file list: kPngFormat
        // becomes "png", which the target sees as image/png.
        auto made = X11DragSource::connect(m_x.display().c_str(),
                                           [](std::uint32_t f) -> std::optional<std::string> {
                                               if (f == kPngFormat) return "png";
                                               return std::nullopt;
                                           });
        ASSERT_TRUE(made) << made.error();
        drag = std::move(*made);
        hand = std::make_unique<Hand>(m_x.display());
    }
    // Joins a drag thread left over when a test stopped before finish(): destroying a std::thread
    // that is still joinable ends the whole process.
    void TearDown() override {
        if (m_loop.joinable()) m_loop.join();
    }

    // Starts the drag on its own thread, as the program's main thread would run it.
    void start(DragData& data, Source& source) {
        // The thread keeps references to `data` and `source`, so both must outlive the matching
        // finish(). Waiting for the first round makes sure the drag is running before the test
        // moves the pointer. A failed assertion here leaves only this helper, so tests wrap the
        // call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(drag->enter());
        m_loop = std::thread([&] { m_result = drag->do_drag(data, source, kDropEffectCopy); });
        ASSERT_TRUE(source.wait_rounds(1));
    }
    // The join comes before m_result is read, so the result needs no lock. leave() pairs with the
    // enter() in start(), after which another drag can be started.
    std::expected<DragResult, std::uint32_t> finish() {
        m_loop.join();
        drag->leave();
        return m_result;
    }

    static constexpr std::uint32_t kPngFormat = 0xC001;
    // Declared first so that it is destroyed last: the drag source and the hand go before the X
    // server does.
    test::Xvfb m_x;
    std::unique_ptr<X11DragSource> drag;
    std::unique_ptr<Hand> hand;
    std::thread m_loop;
    // Starts as an error, so a result that was never written cannot pass for a finished drag.
    std::expected<DragResult, std::uint32_t> m_result = std::unexpected(kDragUnexpected);
};

TEST_F(X11DragSourceTest, DropOnAnAwareWindowHandsItTheFiles) {
    XdndTarget target(m_x.display(), 300, 200, true);
    ASSERT_TRUE(target.ok());
    Data data({"/home/user/Pictures/shot 1.png", "/tmp/Grüße.png"}, kPngFormat);
    Source source;
    hand->move(50, 50);
    // The button must be down before start(): Source answers Drop in any round where it is not
    // held.
    hand->press();
    EXPECT_FALSE(drag->buttons_swapped());
    EXPECT_TRUE(drag->button_down(MouseButton::Left));
    EXPECT_FALSE(drag->button_down(MouseButton::Right));
    EXPECT_EQ(drag->cursor(), (Point{50, 50}));
    ASSERT_NO_FATAL_FAILURE(start(data, source));

    // The window covers x 300 to 499 and y 200 to 349, so 400,275 is its middle. The release waits
    // until a position was answered, so that the drop has a target that agreed to it.
    hand->move(400, 275);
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
    // Each path becomes a file URI ending in CRLF, with its UTF-8 bytes escaped: the space is %20,
    // ü is %C3%BC and ß is %C3%9F.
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
    // The button stays held until the drag is over, so Escape alone can have ended it; a release
    // before that would count as a drop.
    hand->escape_down();
    const auto result = finish();
    hand->escape_up();
    hand->release();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (DragResult{DragEnd::Cancelled, kDropEffectNone}));
    // The leave message travels to the target's own thread and may be handled after do_drag has
    // returned, so it is waited for.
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
    // Both cases run on the same X11DragSource, so the second also needs the first drag to have
    // ended properly.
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
        // Nothing answers over the bare root, so only the case with a window has a position to
        // wait for.
        if (target) {
            ASSERT_TRUE(target->wait([](const auto& s) { return s.positions >= 1; }));
        }
        hand->release();
        const auto result = finish();
        ASSERT_TRUE(result);
        // The end is still Dropped, since Source said Drop on release; that nobody took the files
        // shows only in the effect.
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
    // start() has already waited for one round. If the count is 1 here, the wait below needs a
    // second, with the pointer not moved since before the drag.
    const int before = source.rounds();
    std::thread watchdog([&] { drag->wake(drag->cursor()); });
    watchdog.join();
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
    // Called directly, without start(): the data offers only a bitmap, so do_drag returns its
    // error before asking the source even once, as the zero rounds show.
    EXPECT_EQ(drag->do_drag(data, source, kDropEffectCopy), std::unexpected(kDragBadFormat));
    EXPECT_EQ(source.rounds(), 0);
}

}  // namespace
}  // namespace zv::platform::x11
