// Other programs' windows on an X server: the stacking order with and without a window
// manager's hints, the foreground, titles, classes, process ids and executables, frame extents
// and the hidden and minimised states.

#include "platform/x11/windows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/linux/processes.h"
#include "platform/x11/connection.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"
#include "zv-desktop/window.h"

namespace zv::platform::x11 {
namespace {

using test::X11Client;

// Each test starts its own X server through Rig and talks to it over two connections: X11Client
// creates and alters windows as another program would, and X11Windows, on Rig's connection, is
// asked what it sees. The client's helpers end in a round trip to the server, so a change has been
// handled before the next query. The first test sets no window manager hints, the second writes
// them by hand, and the third nests a client in a frame. Rig's members are declared in order of
// dependence, so they are destroyed in reverse: windows, connection, server.
struct Rig {
    test::Xvfb xvfb{{.width = 1000, .height = 700}};
    std::unique_ptr<X11Connection> conn;
    std::unique_ptr<X11Windows> windows;
    Rig() {
        if (!xvfb.ok()) return;
        if (auto c = X11Connection::open(xvfb.display())) conn = std::move(*c);
        if (conn) windows = std::make_unique<X11Windows>(*conn);
    }
    // The window reader is made only after both the server and the connection came up, so this one
    // pointer covers every step of the constructor.
    bool ok() const { return windows != nullptr; }
};

// Window ids are server-wide, so an id made on the client's connection names the same window on
// Rig's.
WindowId id(xcb_window_t w) { return WindowId{w}; }

TEST(X11Windows, StackingTitlesClassesAndProcessesWithoutAWindowManager) {
    Rig rig;
    ASSERT_TRUE(rig.ok()) << rig.xvfb.error();
    X11Client client(rig.xvfb.display());
    // The window claims the test's own process id, which lets the executable path be checked
    // against this running program.
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    const xcb_window_t back = client.window({.x = 10,
                                             .y = 20,
                                             .w = 300,
                                             .h = 200,
                                             .override_redirect = false,
                                             .title = "Back — ünïcode",
                                             .instance = "back",
                                             .class_name = "BackClass",
                                             .pid = pid});
    // Created second, so the server stacks it above back. It gets no process id, which must read
    // as 0 further down.
    const xcb_window_t front = client.window({.x = 100,
                                              .y = 50,
                                              .w = 200,
                                              .h = 100,
                                              .override_redirect = false,
                                              .title = "Front",
                                              .instance = "front",
                                              .class_name = "FrontClass"});
    Windows& w = *rig.windows;

    auto order = w.top_level();
    // Captures order by reference, so after order is read again below, the same lambda searches
    // the new list. A smaller position means nearer the top.
    auto pos = [&](xcb_window_t x) { return std::find(order.begin(), order.end(), id(x)); };
    ASSERT_NE(pos(back), order.end());
    ASSERT_NE(pos(front), order.end());
    EXPECT_LT(pos(front), pos(back));
    client.raise(back);
    order = w.top_level();
    EXPECT_LT(pos(back), pos(front));

    EXPECT_EQ(w.title(id(back)), "Back — ünïcode");
    EXPECT_EQ(w.class_name(id(back)), "BackClass");
    EXPECT_EQ(w.class_name(id(front)), "FrontClass");
    const auto attrs = w.attributes(id(back));
    EXPECT_TRUE(attrs.visible);
    EXPECT_FALSE(attrs.minimised);
    EXPECT_EQ(attrs.pid, pid);
    EXPECT_EQ(w.attributes(id(front)).pid, 0u);
    linux_os::LinuxProcesses processes;
    EXPECT_EQ(processes.process_image_path(pid), linux_os::current_exe_path());
    EXPECT_EQ(processes.own_pid(), pid);
    const auto info = desktop::get_window_info(w, processes, id(back));
    // The expected name is that of the test executable itself, so renaming that binary breaks this
    // check.
    EXPECT_EQ(info.process, "zv_x11_tests");

    // Edges hold left, top, right and bottom: 10 + 300 = 310 and 20 + 200 = 220. With no extents
    // set, both rectangles agree.
    EXPECT_EQ(w.window_rect(id(back)), (Edges{10, 20, 310, 220}));
    EXPECT_EQ(w.frame_bounds(id(back)), (Edges{10, 20, 310, 220}));
    EXPECT_EQ(w.root(id(back)), id(back));
    EXPECT_TRUE(w.exists(id(back)));

    // Without a window manager the foreground is the input focus.
    EXPECT_EQ(w.foreground(), std::nullopt);
    // The input focus can only go to a viewable window, so this has to come before front is
    // unmapped.
    rig.windows->request_active(front);
    EXPECT_EQ(w.foreground(), id(front));

    client.unmap(front);
    EXPECT_FALSE(w.attributes(id(front)).visible);
    client.destroy(front);
    EXPECT_FALSE(w.exists(id(front)));
    // A window that is gone gives default attributes, an empty title and no rectangle.
    EXPECT_EQ(w.attributes(id(front)), WindowAttributes{});
    EXPECT_EQ(w.title(id(front)), "");
    EXPECT_EQ(w.window_rect(id(front)), std::nullopt);
}

TEST(X11Windows, TheWindowManagersHintsGiveStackingForegroundFramesAndStates) {
    Rig rig;
    ASSERT_TRUE(rig.ok()) << rig.xvfb.error();
    X11Client client(rig.xvfb.display());
    // A stand-in window manager: a check window, a frame around one client, the lists.
    const xcb_window_t check = client.window({.x = -10, .y = -10, .w = 1, .h = 1});
    const xcb_window_t a = client.window({.x = 40,
                                          .y = 60,
                                          .w = 200,
                                          .h = 150,
                                          .override_redirect = false,
                                          .title = "A",
                                          .wm_state = true});
    const xcb_window_t b = client.window({.x = 400,
                                          .y = 60,
                                          .w = 300,
                                          .h = 250,
                                          .override_redirect = false,
                                          .title = "B",
                                          .wm_state = true});
    // Keeps the default override_redirect, so it stands for a popup that no manager lists.
    const xcb_window_t menu = client.window({.x = 500, .y = 500, .w = 50, .h = 50});
    client.set_cardinals(client.root(), client.atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW,
                         {check});
    // The server itself has b above a, because b was created later. The list says the opposite, so
    // the order checked below can only come from the hint.
    client.set_cardinals(client.root(), client.atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW,
                         {b, a});
    client.set_cardinals(client.root(), client.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, {a});
    // Decorations of 4 px each side and a 24 px title bar; 10 px of shadow inside B.
    client.set_cardinals(a, client.atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, {4, 4, 24, 4});
    client.set_cardinals(b, client.atom("_GTK_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, {10, 10, 10, 10});
    client.set_cardinals(b, client.atom("_NET_WM_STATE"), XCB_ATOM_ATOM,
                         {client.atom("_NET_WM_STATE_HIDDEN")});
    // The opacity is a 32-bit fraction whose top byte becomes the 8-bit alpha: 0x80000000 gives
    // 0x80.
    client.set_cardinals(b, client.atom("_NET_WM_WINDOW_OPACITY"), XCB_ATOM_CARDINAL,
                         {0x80000000u});
    Windows& w = *rig.windows;

    const auto order = w.top_level();
    // Also guards the end() - 2 below, which needs at least two entries.
    ASSERT_GE(order.size(), 3u);
    // The shown override-redirect window lies above the managed ones, which keep the list's
    // order (the list is bottom first).
    EXPECT_EQ(order[0], id(menu));
    const std::vector<WindowId> managed(order.end() - 2, order.end());
    EXPECT_EQ(managed, (std::vector<WindowId>{id(a), id(b)}));

    EXPECT_EQ(w.foreground(), id(a));
    client.set_cardinals(client.root(), client.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, {0});
    EXPECT_EQ(w.foreground(), std::nullopt);  // the manager says: nothing is active

    // The extents are left, right, top, bottom. The client covers 40 to 240 by 60 to 210, so the
    // frame runs from 40 - 4 = 36 and 60 - 24 = 36 to 240 + 4 = 244 and 210 + 4 = 214.
    EXPECT_EQ(w.window_rect(id(a)), (Edges{36, 36, 244, 214}));
    EXPECT_EQ(w.frame_bounds(id(a)), (Edges{36, 36, 244, 214}));
    EXPECT_EQ(w.window_rect(id(b)), (Edges{400, 60, 700, 310}));
    // Here the extents shrink the bounds, 400 + 10 = 410 and 700 - 10 = 690, while window_rect
    // keeps the shadow.
    EXPECT_EQ(w.frame_bounds(id(b)), (Edges{410, 70, 690, 300}));
    EXPECT_TRUE(w.attributes(id(b)).minimised);
    EXPECT_EQ(w.attributes(id(b)).layered_alpha, 0x80);
    EXPECT_FALSE(w.attributes(id(a)).minimised);
    // State 3 is iconic. This window has no hidden state in _NET_WM_STATE, so WM_STATE alone must
    // be enough to count as minimised.
    client.set_cardinals(a, client.atom("WM_STATE"), client.atom("WM_STATE"), {3, 0});
    EXPECT_TRUE(w.attributes(id(a)).minimised);

    // The engine's view of the foreground window uses the visible frame.
    client.set_cardinals(client.root(), client.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, {b});
    const auto fg = desktop::foreground_window_rect(w);
    ASSERT_TRUE(fg);
    // Rect holds a position and a size, so the edges 410, 70, 690, 300 become 280 wide and 230
    // high.
    EXPECT_EQ(fg->rect, (Rect{410, 70, 280, 230}));
}

TEST(X11Windows, AClientInsideAFrameIsTheTopLevelWindow) {
    Rig rig;
    ASSERT_TRUE(rig.ok()) << rig.xvfb.error();
    X11Client client(rig.xvfb.display());
    const xcb_window_t frame = client.window({.x = 50, .y = 50, .w = 220, .h = 180});
    const xcb_window_t inner = xcb_generate_id(client.conn());
    // Made with a raw call because the client's window helper parents everything to the root. The
    // position 10, 30 is relative to the frame.
    xcb_create_window(client.conn(), XCB_COPY_FROM_PARENT, inner, frame, 10, 30, 200, 140, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    client.set_cardinals(inner, client.atom("WM_STATE"), client.atom("WM_STATE"), {1, 0});
    // The byte e9 is é in Latin-1, the encoding of the STRING type. The title must come back as
    // UTF-8, where é is c3 a9.
    client.set_string(inner, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "Inner caf\xe9");
    xcb_map_window(client.conn(), inner);
    // The raw map request is only queued until this round trip sends it and waits for the server.
    client.sync();
    Windows& w = *rig.windows;

    const auto order = w.top_level();
    EXPECT_NE(std::find(order.begin(), order.end(), id(frame)), order.end());  // override-redirect
    EXPECT_EQ(w.root(id(inner)), id(inner));
    EXPECT_EQ(w.title(id(inner)), "Inner caf\xc3\xa9");
    // Root coordinates add the frame's origin: 50 + 10 = 60 and 50 + 30 = 80, then the 200 by 140
    // size.
    EXPECT_EQ(w.window_rect(id(inner)), (Edges{60, 80, 260, 220}));
}

}  // namespace
}  // namespace zv::platform::x11
