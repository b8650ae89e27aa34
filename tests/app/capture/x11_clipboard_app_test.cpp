// The running program on a real X server (Xvfb, started by the test): the pages' copy commands,
// called over the program's test transport as a page calls them, put the text on the X clipboard,
// where xclip reads it; a secret goes on with the hint that keeps clipboard managers from keeping
// it; and what xclip copies afterwards replaces it.

#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <string>

#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

namespace zv::app {
namespace {

// Tells when CLIPBOARD changes hands, from XFixes events.
class OwnerWatch {
public:
    explicit OwnerWatch(const std::string& display) {
        m_conn = xcb_connect(display.c_str(), nullptr);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data->root;
        auto* a =
            xcb_intern_atom_reply(m_conn, xcb_intern_atom(m_conn, 0, 9, "CLIPBOARD"), nullptr);
        m_clipboard = a ? a->atom : 0;
        std::free(a);
        std::free(xcb_xfixes_query_version_reply(m_conn, xcb_xfixes_query_version(m_conn, 5, 0),
                                                 nullptr));
        xcb_xfixes_select_selection_input(m_conn, root, m_clipboard,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
        m_before = owner();
    }
    ~OwnerWatch() { xcb_disconnect(m_conn); }
    xcb_window_t owner() {
        auto* r = xcb_get_selection_owner_reply(
            m_conn, xcb_get_selection_owner(m_conn, m_clipboard), nullptr);
        const xcb_window_t w = r ? r->owner : 0;
        std::free(r);
        return w;
    }
    // Waits (at most 20 s) until another window than the one at construction owns CLIPBOARD.
    bool wait_changed() {
        for (int turns = 0; turns < 100; ++turns) {
            const xcb_window_t now = owner();
            if (now != XCB_NONE && now != m_before) return true;
            pollfd fd{xcb_get_file_descriptor(m_conn), POLLIN, 0};
            ::poll(&fd, 1, 200);
            while (auto* e = xcb_poll_for_event(m_conn)) std::free(e);
        }
        return false;
    }

private:
    xcb_connection_t* m_conn = nullptr;
    xcb_atom_t m_clipboard = 0;
    xcb_window_t m_before = 0;
};

TEST(X11ClipboardProgram, CopyCommandsPutTextOnTheXClipboard) {
    test::Xvfb x;
    ASSERT_XVFB(x);
    ASSERT_TRUE(test::have_tool("xclip")) << "xclip is not installed (Debian package xclip)";
    test::Program program;
    ASSERT_TRUE(program.start({.display = x.display(), .args = {"--tray"}, .test_transport = true}))
        << program.error();
    const auto xclip = [&](const std::string& args) {
        return test::run_command(x.env_prefix() + "xclip -selection clipboard " + args);
    };

    const std::string text = "vom Programm: Grüße aus 東京 🎉";
    EXPECT_EQ(program.invoke_when_ready("copy_text", "{\"text\":\"" + text + "\"}"), "null");
    const auto got = xclip("-o -t UTF8_STRING");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, text) << program.log_text();

    EXPECT_EQ(program.invoke("copy_secret", "{\"text\":\"hunter2\"}"), "null");
    EXPECT_EQ(xclip("-o -t UTF8_STRING").out, "hunter2");
    EXPECT_EQ(xclip("-o -t x-kde-passwordManagerHint").out, "secret");

    // Another program's copy takes over (xclip serves it from the background).
    OwnerWatch watch(x.display());
    const auto in = xclip("-i < /dev/null > /dev/null");
    ASSERT_EQ(in.status, 0) << in.out;
    ASSERT_TRUE(watch.wait_changed());
    EXPECT_EQ(xclip("-o -t UTF8_STRING").out, "");
    EXPECT_EQ(program.invoke("copy_text", "{\"text\":\"wieder unseres\"}"), "null");
    EXPECT_EQ(xclip("-o -t UTF8_STRING").out, "wieder unseres");

    EXPECT_EQ(program.stop(), 0);
    const std::string log = program.log_text();
    EXPECT_NE(log.find("desktop backend x11"), std::string::npos) << log;
}

}  // namespace
}  // namespace zv::app
