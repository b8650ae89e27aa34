#pragma once
// Input made up through the XTest extension on a connection of its own, as a user's would come:
// the server handles it like real device input (grabs, freezes, the pointer's position), in the
// order it was sent. Every call is sent at once; `settle` returns once the server has taken all.

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace zv::test {

class FakeInput {
public:
    explicit FakeInput(const std::string& display) {
        m_conn = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(m_conn)) return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data->root;
    }
    ~FakeInput() { xcb_disconnect(m_conn); }
    FakeInput(const FakeInput&) = delete;
    FakeInput& operator=(const FakeInput&) = delete;

    bool ok() const { return xcb_connection_has_error(m_conn) == 0 && m_root != XCB_WINDOW_NONE; }

    // The first key code that gives `keysym`, absent when the keyboard has none.
    std::optional<xcb_keycode_t> keycode(xcb_keysym_t keysym) {
        xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(m_conn);
        if (!symbols) return std::nullopt;
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym);
        std::optional<xcb_keycode_t> out;
        if (codes && codes[0] != XCB_NO_SYMBOL) out = codes[0];
        std::free(codes);
        xcb_key_symbols_free(symbols);
        return out;
    }

    void key(xcb_keycode_t code, bool press) {
        send(press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, 0, 0);
    }
    void tap(xcb_keycode_t code) {
        key(code, true);
        key(code, false);
    }
    void move(int x, int y) { send(XCB_MOTION_NOTIFY, 0, x, y); }
    void button(std::uint8_t number, bool press) {
        send(press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, number, 0, 0);
    }
    // Press at `from`, moves through `via` to `to`, release there.
    void drag(int fx, int fy, int vx, int vy, int tx, int ty) {
        move(fx, fy);
        button(1, true);
        move(vx, vy);
        move(tx, ty);
        button(1, false);
    }
    void settle() {
        std::free(xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr));
    }

private:
    void send(std::uint8_t type, std::uint8_t detail, int x, int y) {
        xcb_test_fake_input(m_conn, type, detail, XCB_CURRENT_TIME, m_root,
                            static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0);
        xcb_flush(m_conn);
    }

    xcb_connection_t* m_conn = nullptr;
    xcb_window_t m_root = XCB_WINDOW_NONE;
};

}  // namespace zv::test
