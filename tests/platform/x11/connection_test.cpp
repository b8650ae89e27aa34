// The X connection and the backend choice, against a private Xvfb.

#include "platform/x11/connection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/randr.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop_backend.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

namespace zv::platform::x11 {
namespace {

using namespace std::chrono_literals;

// Collects the property changes the event thread hands over, so a test can wait for one.
struct PropertyLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<xcb_atom_t> atoms;

    EventHandler handler(xcb_window_t window, bool take) {
        return [this, window, take](const xcb_generic_event_t& e) {
            if (event_type(e) != XCB_PROPERTY_NOTIFY) return false;
            const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
            if (p.window != window) return false;
            std::lock_guard lock(mutex);
            atoms.push_back(p.atom);
            changed.notify_all();
            return take;
        };
    }
    bool wait_for(xcb_atom_t a) {
        std::unique_lock lock(mutex);
        return changed.wait_for(
            lock, 20s, [&] { return std::find(atoms.begin(), atoms.end(), a) != atoms.end(); });
    }
    std::vector<xcb_atom_t> seen() {
        std::lock_guard lock(mutex);
        return atoms;
    }
};

// A display number held by this process: the server's abstract socket name for it, bound and never
// listened on. A server starting on a number of its own choice passes over a number whose socket it
// cannot make, and a client finds nobody listening there.
class DisplayClaim {
public:
    static std::optional<DisplayClaim> take(int number) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::nullopt;
        const std::string name = fmt::format("/tmp/.X11-unix/X{}", number);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, name.data(), name.size());  // abstract: a leading NUL
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), size) != 0) {
            ::close(fd);
            return std::nullopt;
        }
        return DisplayClaim(fd);
    }
    DisplayClaim(DisplayClaim&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    DisplayClaim& operator=(DisplayClaim&&) = delete;
    ~DisplayClaim() {
        if (m_fd >= 0) ::close(m_fd);
    }

private:
    explicit DisplayClaim(int fd) : m_fd(fd) {}
    int m_fd;
};

void set_property(X11Connection& c, xcb_atom_t property, std::string_view value) {
    xcb_change_property(c.conn(), XCB_PROP_MODE_REPLACE, c.helper_window(), property,
                        XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(value.size()), value.data());
    c.flush();
}

TEST(X11Connection, OpensTheServerAndCachesAtoms) {
    test::Xvfb x({.width = 640, .height = 480});
    ASSERT_XVFB(x);
    auto c = X11Connection::open(x.display());
    ASSERT_TRUE(c) << core::format_core_error(c.error());
    EXPECT_EQ((*c)->display_name(), x.display());
    EXPECT_EQ((*c)->screen().width_in_pixels, 640);
    EXPECT_EQ((*c)->screen().height_in_pixels, 480);
    EXPECT_NE((*c)->root(), XCB_WINDOW_NONE);

    const xcb_atom_t a = (*c)->atom("_ZV_TEST_ATOM");
    EXPECT_NE(a, XCB_ATOM_NONE);
    EXPECT_EQ((*c)->atom("_ZV_TEST_ATOM"), a);
    EXPECT_EQ((*c)->atom_name(a), "_ZV_TEST_ATOM");
    EXPECT_NE((*c)->atom("_ZV_OTHER_ATOM"), a);
    EXPECT_TRUE((*c)->extension_event_base(xcb_randr_id).has_value());
    EXPECT_TRUE((*c)->sync());
    EXPECT_FALSE((*c)->broken());
}

TEST(X11Connection, EventThreadHandsEventsToHandlersInOrderUntilOneTakesIt) {
    test::Xvfb x;
    ASSERT_XVFB(x);
    auto opened = X11Connection::open(x.display());
    ASSERT_TRUE(opened);
    X11Connection& c = **opened;
    const xcb_atom_t first = c.atom("_ZV_FIRST");
    const xcb_atom_t second = c.atom("_ZV_SECOND");
    const xcb_atom_t third = c.atom("_ZV_THIRD");

    PropertyLog taker, behind;
    const auto take_id = c.add_event_handler(taker.handler(c.helper_window(), true));
    const auto behind_id = c.add_event_handler(behind.handler(c.helper_window(), false));
    set_property(c, first, "one");
    ASSERT_TRUE(taker.wait_for(first));

    // Once the first handler is gone, the next one sees the events.
    c.remove_event_handler(take_id);
    set_property(c, second, "two");
    ASSERT_TRUE(behind.wait_for(second));
    EXPECT_EQ(behind.seen(), std::vector<xcb_atom_t>{second});
    EXPECT_EQ(taker.seen(), std::vector<xcb_atom_t>{first});

    // A removed handler is never called again, even for events already on their way.
    c.remove_event_handler(behind_id);
    PropertyLog last;
    c.add_event_handler(last.handler(c.helper_window(), false));
    set_property(c, third, "three");
    ASSERT_TRUE(last.wait_for(third));
    EXPECT_EQ(behind.seen(), std::vector<xcb_atom_t>{second});
}

TEST(X11Connection, ReachableAndOpenAnswerForAbsentServers) {
    EXPECT_FALSE(X11Connection::reachable(":59999"));
    const auto missing = X11Connection::open(":59999");
    ASSERT_FALSE(missing);
    EXPECT_NE(core::format_core_error(missing.error()).find(":59999"), std::string::npos);

    // A server that went away. Its display number stays held the way a running server holds it,
    // so that no other test's server takes it meanwhile.
    std::optional<DisplayClaim> claim;
    std::string name;
    for (int attempt = 0; attempt < 5 && !claim; ++attempt) {
        test::Xvfb x;
        ASSERT_XVFB(x);
        EXPECT_TRUE(X11Connection::reachable(x.display()));
        name = x.display();
        x.stop();
        // None: another server was quicker.
        if (auto held = DisplayClaim::take(x.number())) claim.emplace(std::move(*held));
    }
    ASSERT_TRUE(claim) << "every freed display number was taken at once by another server";
    EXPECT_FALSE(X11Connection::reachable(name));
    EXPECT_FALSE(X11Connection::open(name));
}

TEST(X11Connection, ABrokenServerEndsTheEventThreadAndTheConnectionCloses) {
    test::Xvfb x;
    ASSERT_XVFB(x);
    auto c = X11Connection::open(x.display());
    ASSERT_TRUE(c);
    x.stop();
    EXPECT_FALSE((*c)->sync());
    EXPECT_TRUE((*c)->broken());
    c->reset();  // joins the event thread, which ended when the server went away
}

TEST(DesktopBackend, IsChosenFromTheDisplayAndZvBackend) {
    test::Xvfb x;
    ASSERT_XVFB(x);
    test::ScratchDir dir;
    struct Case {
        const char* name;
        std::string display;
        std::string backend;
        std::string_view expected;
    };
    const Case cases[] = {
        {"reachable display", x.display(), "", "x11"},
        {"forced simulation", x.display(), "sim", "sim"},
        {"no display", "", "", "sim"},
        {"display without a server", ":59998", "", "sim"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto b = open_desktop_backend({.registry_file = dir.path() / "registry.json",
                                       .trash = dir.path() / "Trash",
                                       .display = k.display,
                                       .backend = k.backend});
        ASSERT_TRUE(b);
        EXPECT_EQ(b->name(), k.expected);
        EXPECT_FALSE(b->reason().empty());
        const Platform p = b->platform();
        EXPECT_FALSE(p.display.monitors().empty());
    }
}

}  // namespace
}  // namespace zv::platform::x11
