// The portal client against a fake Screenshot and GlobalShortcuts portal on a private session
// bus: it believes only the portal (a Response another client sends first is not taken), takes only
// a regular file inside the folder screenshots are written to (a FIFO, a link, a device or a file
// elsewhere are refused at once, with the reason) and deletes the file it read; a refusal is said
// in the user's words.

#include "platform/wayland/portal.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/wayland/global_shortcuts.h"
#include "tests/support/gio_bus.h"
#include "tests/support/session_bus.h"
#include "tests/support/test_support.h"
#include "zv-core/png.h"

namespace zv::platform::wayland {
namespace {

namespace fs = std::filesystem;

constexpr char kShortcutSession[] = "/org/freedesktop/portal/desktop/session/zv/shortcuts";

using test::connect_bus;

// Sends a Response with `results` (a floating a{sv}) as `from` would, and waits until the bus
// has passed it on: the bus answers a connection's calls in the order they came, after the
// signal sent before.
void send_results(GDBusConnection* from, const std::string& path, std::uint32_t code,
                  GVariant* results) {
    // The null destination makes this a broadcast, so a client sees it from whichever connection
    // sent it, and the path alone does not tell the two senders apart. The "@" hands the floating
    // results over to the new tuple, so nothing is left to free here.
    g_dbus_connection_emit_signal(from, nullptr, path.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(u@a{sv})", code, results), nullptr);
    GVariant* id = g_dbus_connection_call_sync(
        from, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, nullptr);
    // The call gives null on an error or after 60 seconds; the reply itself is of no interest,
    // only that it came.
    if (id) g_variant_unref(id);
}

// An empty uri leaves the "uri" key out altogether rather than sending an empty string, which is
// how the refused case with code 2 answers.
void send_response(GDBusConnection* from, const std::string& path, std::uint32_t code,
                   const std::string& uri) {
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (!uri.empty())
        g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(uri.c_str()));
    send_results(from, path, code, g_variant_builder_end(&results));
}

// A BindShortcuts answer: every shortcut of `bound` given `trigger`.
GVariant* bound_shortcuts(GVariant* bound, const char* trigger) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    GVariantIter iter;
    g_variant_iter_init(&iter, bound);
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    // "&s" lends the id out of the tuple, while "@a{sv}" gives a new reference to props, which is
    // why props is released at the end of each turn and id is not.
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
        GVariantBuilder p;
        g_variant_builder_init(&p, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&p, "{sv}", "trigger_description", g_variant_new_string(trigger));
        // Passing &p for the a{sv} part ends and clears that builder, so each turn can start a
        // fresh one without freeing it.
        g_variant_builder_add(&list, "(sa{sv})", id, &p);
        g_variant_unref(props);
    }
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&list));
    return g_variant_builder_end(&results);
}

// Returns a floating value that send_results takes over; a caller that used it elsewhere would
// have to take the reference itself.
GVariant* session_answer(const char* handle) {
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(handle));
    return g_variant_builder_end(&results);
}

// org.freedesktop.portal.Desktop with a Screenshot interface whose every answer is `answer`; an
// `intruder` (another client of the bus) answers first on the request's object when asked to.
// Its GlobalShortcuts interface gives a session and binds every shortcut as "CTRL+ALT+r", each
// time after the intruder answered first (a refused session, a bind with its own trigger).
class FakePortal {
public:
    struct Answer {
        std::uint32_t code = 0;
        std::string uri;
        std::string intruder_uri;  // empty: nobody else answers
    };

    // Returns only once run() has set m_ready, so m_loop, both connections and m_owned hold their
    // final values before a test touches them. It also returns when the setup failed; ok() tells
    // the difference.
    explicit FakePortal(const std::string& address) : m_address(address) {
        m_thread = std::thread([this] { run(); });
        std::unique_lock lock(m_mutex);
        m_ready_cv.wait(lock, [&] { return m_ready; });
    }
    // Quitting the loop lets run() fall through to its cleanup. The join keeps the members alive
    // until then, and after it the connection that owned the portal's name is closed; the last
    // test relies on that.
    ~FakePortal() {
        g_main_loop_quit(m_loop);
        m_thread.join();
    }
    // True only when the bus answered the name request with 1. A failed connection or a name held
    // by someone else leaves it false.
    bool ok() const { return m_owned; }
    // An Activated signal for `shortcut` on the bound session, sent by the portal or by the
    // intruder, passed on by the bus before this returns.
    void activate(bool by_portal, const char* shortcut) {
        GDBusConnection* from = by_portal ? m_portal : m_intruder;
        // The format reads its arguments by exact width: "t" needs a 64-bit value, so the
        // timestamp is written guint64{1}, as a plain 1 would be passed as an int. The last part
        // is an empty options dictionary.
        g_dbus_connection_emit_signal(
            from, nullptr, kShortcutSession, "org.freedesktop.portal.GlobalShortcuts", "Activated",
            g_variant_new("(ost@a{sv})", kShortcutSession, shortcut, guint64{1},
                          g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
            nullptr);
        // This round trip on the sending connection is what lets a test send the intruder's press
        // and then the portal's and count on that order.
        GVariant* id = g_dbus_connection_call_sync(
            from, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
            nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, nullptr);
        if (id) g_variant_unref(id);
    }

    // Holds for each later Screenshot call until replaced. The lock is needed because on_call
    // reads the answer on the portal's thread.
    void set_answer(Answer a) {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(a);
    }

private:
    // Serves both interfaces and tells the calls apart by method name alone. It runs on the thread
    // of run(), whose context was the thread's default when the objects were registered.
    static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakePortal*>(data);
        // The options are every request's last argument.
        GVariant* options =
            g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1);
        // The lookup leaves token untouched when the caller gave no handle_token, so "t" then
        // stays as the last part of the path.
        const gchar* token = "t";
        g_variant_lookup(options, "handle_token", "&s", &token);
        // Builds the request path as the portal does: a caller named ":1.42" with token "abc"
        // loses the colon, its dot becomes an underscore, and the path ends in "request/1_42/abc".
        std::string who = sender + 1;
        for (char& c : who)
            if (c == '.') c = '_';
        const std::string path =
            "/org/freedesktop/portal/desktop/request/" + who + "/" + std::string(token);
        // Token points into options, so this must come after the path has copied it.
        g_variant_unref(options);
        // The caller gets the request path as the method's result; the outcome follows separately
        // as a Response signal on that path.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
        const std::string_view name(method);
        if (name == "CreateSession") {
            // A client that believed this answer would see a refusal (code 2). Since send_results
            // waits for the bus, the portal's session goes out after it.
            send_results(self->m_intruder, path, 2, session_answer("/intruder"));
            send_results(bus, path, 0, session_answer(kShortcutSession));
            return;
        }
        if (name == "BindShortcuts") {
            // Argument 0 is the session and argument 1 the list of shortcuts, in the order the XML
            // in run() declares them.
            GVariant* shortcuts = g_variant_get_child_value(parameters, 1);
            send_results(self->m_intruder, path, 0, bound_shortcuts(shortcuts, "INTRUDER"));
            send_results(bus, path, 0, bound_shortcuts(shortcuts, "CTRL+ALT+r"));
            g_variant_unref(shortcuts);
            return;
        }
        Answer a;
        {
            // Copied under the lock so that the bus round trips below run without holding it.
            std::lock_guard lock(self->m_mutex);
            a = self->m_answer;
        }
        // The intruder claims success with code 0 whatever the portal's own code is, so its answer
        // is as tempting as it can be.
        if (!a.intruder_uri.empty()) send_response(self->m_intruder, path, 0, a.intruder_uri);
        send_response(bus, path, a.code, a.uri);
    }

    // The version is the one property either interface declares, so the same 1 answers for both.
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GError**, gpointer) {
        return g_variant_new_uint32(1);
    }

    // The fake's whole life on its thread: set up, report ready, serve calls until the destructor
    // quits the loop, then clean up. The context is pushed before the connections and objects are
    // made so that calls are dispatched here and not on the test's thread.
    void run() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        m_loop = g_main_loop_new(context, FALSE);
        GDBusConnection* bus = connect_bus(m_address);
        // A second connection has its own unique bus name. That sender name is what differs
        // between the intruder's signals and the portal's, as path, interface and member are the
        // same.
        m_intruder = connect_bus(m_address);
        m_portal = bus;
        // These signatures must agree with what on_call reads and returns: options last in each
        // method, shortcuts second in BindShortcuts, an object path as the result. XML that does
        // not parse gives null, which the check below catches.
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.portal.Screenshot'>"
            "<method name='Screenshot'><arg type='s' direction='in'/>"
            "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
            "<property name='version' type='u' access='read'/>"
            "</interface><interface name='org.freedesktop.portal.GlobalShortcuts'>"
            "<method name='CreateSession'><arg type='a{sv}' direction='in'/>"
            "<arg type='o' direction='out'/></method>"
            "<method name='BindShortcuts'><arg type='o' direction='in'/>"
            "<arg type='a(sa{sv})' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
            "<property name='version' type='u' access='read'/>"
            "</interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
        if (bus && m_intruder && node) {
            // The interface list ends with a null entry. Both interfaces go on the same object,
            // and before the name is requested, so whoever finds the name finds the objects too.
            for (int i = 0; node->interfaces[i]; ++i)
                g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop",
                                                  node->interfaces[i], &vtable, this, nullptr,
                                                  nullptr);
            GVariant* owned = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, nullptr);
            if (owned) {
                guint32 result = 0;
                g_variant_get(owned, "(u)", &result);
                m_owned = result == 1;  // the primary owner
                g_variant_unref(owned);
            }
        }
        {
            std::lock_guard lock(m_mutex);
            // Set on failure as well, or the constructor would wait forever when a connection
            // could not be made.
            m_ready = true;
        }
        m_ready_cv.notify_all();
        g_main_loop_run(m_loop);
        if (node) g_dbus_node_info_unref(node);
        for (GDBusConnection* c : {bus, m_intruder}) {
            if (!c) continue;
            // Closing, rather than just dropping the reference, takes the connection off the bus
            // at once even if something else still refers to it, and the bus frees the portal's
            // name with it.
            g_dbus_connection_close_sync(c, nullptr, nullptr);
            g_object_unref(c);
        }
        g_main_loop_unref(m_loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::string m_address;
    std::thread m_thread;
    GMainLoop* m_loop = nullptr;
    // This and the other plain members are written by run() before m_ready is set under the mutex,
    // and read by the test's thread after the constructor saw it; that hand-over is why they need
    // no lock of their own.
    GDBusConnection* m_intruder = nullptr;
    GDBusConnection* m_portal = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_ready_cv;
    bool m_ready = false;
    bool m_owned = false;
    Answer m_answer;
};

// Fills colour bytes with one shade and then sets each fourth byte, the alpha at 3, 7, 11 and so
// on, to opaque. With all colour channels equal, data[0] of a decoded picture is enough to tell
// which file it came from.
std::vector<std::uint8_t> png_of(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
    core::Image img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, shade)};
    for (std::size_t i = 3; i < img.data.size(); i += 4) img.data[i] = 0xFF;
    auto png = core::encode_png(img.view(), true);
    EXPECT_TRUE(png);
    return png ? *png : std::vector<std::uint8_t>{};
}

// Joins the path as it is, without percent-encoding, so it suits the plain file names used in
// these tests.
std::string uri_of(const fs::path& p) { return "file://" + p.string(); }

// The owner of the shortcuts bound here: the presses it was given, in order.
class ShortcutOwner final : public EventQueue {
public:
    // Keeps just the event's code, which the shortcuts test compares with a registration's id. The
    // lock lets a press arrive on another thread while the test polls pressed().
    void post(Event e) override {
        std::lock_guard lock(m_mutex);
        m_pressed.push_back(e.code);
    }
    std::vector<std::uint32_t> pressed() {
        std::lock_guard lock(m_mutex);
        return m_pressed;
    }
    // The interface demands these three, but the test reads presses through pressed(), so they
    // report an empty queue.
    std::optional<Event> wait(std::optional<Instant>) override { return std::nullopt; }
    std::optional<Event> poll() override { return std::nullopt; }
    std::size_t remove_if(const std::function<bool(const Event&)>&) override { return 0; }

private:
    std::mutex m_mutex;
    std::vector<std::uint32_t> m_pressed;
};

class PortalClient : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_SESSION_BUS(bus);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        // The fake must own its name before the client connects, and the bus address must be in
        // the environment before that.
        fake = std::make_unique<FakePortal>(bus.address());
        ASSERT_TRUE(fake->ok()) << "the fake portal did not get its name";
        fs::create_directories(folder());
        auto connected = Portal::connect(std::vector<fs::path>{folder()});
        ASSERT_TRUE(connected) << core::format_core_error(connected.error());
        portal = std::move(*connected);
    }
    fs::path folder() const { return scratch.path() / "screenshots"; }

    // Members are destroyed in reverse order: the client goes first, then the fake, then the
    // scratch folder, and the bus they both talk to last.
    test::SessionBus bus;
    test::ScratchDir scratch{"zvtest-portal"};
    std::unique_ptr<FakePortal> fake;
    std::unique_ptr<Portal> portal;
};

TEST_F(PortalClient, TheScreenshotIsThePortalsFileWhichIsGoneAfterwards) {
    const fs::path file = scratch.write("screenshots/out.png", png_of(8, 6, 0x40));
    fake->set_answer({.code = 0, .uri = uri_of(file)});
    ASSERT_EQ(portal->version("org.freedesktop.portal.Screenshot"), 1u);
    // The 48 is the picture's pixel count, 8 x 6.
    const auto shot = portal->screenshot(48);
    ASSERT_TRUE(shot) << core::format_core_error(shot.error());
    EXPECT_EQ(shot->width, 8u);
    EXPECT_EQ(shot->height, 6u);
    EXPECT_EQ(shot->data[0], 0x40);
    EXPECT_FALSE(fs::exists(file)) << "the portal's file is left behind";
}

TEST_F(PortalClient, AResponseFromAnotherClientOfTheBusIsIgnored) {
    // The intruder answers first, on the request's own object, with a file the client would take.
    const fs::path theirs = scratch.write("screenshots/theirs.png", png_of(8, 6, 0x11));
    const fs::path real = scratch.write("screenshots/real.png", png_of(8, 6, 0x77));
    fake->set_answer({.code = 0, .uri = uri_of(real), .intruder_uri = uri_of(theirs)});
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const auto shot = portal->screenshot(48);
        ASSERT_TRUE(shot) << core::format_core_error(shot.error());
        EXPECT_EQ(shot->data[0], 0x77) << "the picture is the intruder's";
        EXPECT_TRUE(fs::exists(theirs)) << "the intruder's file was taken";
        // A screenshot that was taken is deleted, so the portal's file is written anew for the
        // next round. The intruder's file is written once, so finding it after each round shows
        // that no round consumed it.
        test::write_file(real, png_of(8, 6, 0x77));
    }
}

TEST_F(PortalClient, TheShortcutsPortalIsBelievedOnlyFromThePortal) {
    // The intruder refuses the session first and then binds with a trigger of its own: neither
    // answer is taken.
    auto client = GlobalShortcutsClient::connect();
    ASSERT_TRUE(client) << core::format_core_error(client.error());
    ShortcutOwner queue;
    const std::vector<HotkeyRegistration> batch = {
        {.id = 7,
         .modifiers = kModCtrl | kModAlt,
         .key = 'R',
         .name = "region",
         .description = "Capture region"},
        {.id = 8,
         .modifiers = kModCtrl,
         .key = 'W',
         .name = "window",
         .description = "Capture window"},
    };
    // Binding the same batch twice on one client must give the same full result, with the intruder
    // answering first in both rounds.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto results = (*client)->bind(queue, batch);
        ASSERT_EQ(results.size(), batch.size());
        for (const HotkeyResult& r : results) {
            EXPECT_EQ(r.outcome, HotkeyOutcome::Registered) << r.reason;
            // Had the intruder's bind been taken, this would read "INTRUDER".
            EXPECT_EQ(r.assigned, "CTRL+ALT+r");
        }
    }
    // A press the intruder sends on the session's path is not taken; the portal's, sent after it,
    // is the first and only one.
    fake->activate(false, "region");
    // The two presses name different shortcuts, so the list shows whose was taken: the intruder's
    // "region" would put a 7 in front, the portal's "window" gives the 8.
    fake->activate(true, "window");
    ASSERT_TRUE(test::poll_until([&] { return !queue.pressed().empty(); }));
    EXPECT_EQ(queue.pressed(), std::vector<std::uint32_t>{8});
}

TEST_F(PortalClient, AnythingButARegularFileInThePortalsFolderIsRefusedWithTheReason) {
    const fs::path fifo = folder() / "fifo.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path elsewhere = scratch.write("elsewhere.png", png_of(8, 6, 0x22));
    const fs::path link = folder() / "link.png";
    // The link lies in the right folder and leads to a valid PNG, so what is wrong with it is
    // being a link, not its place or content.
    fs::create_symlink(elsewhere, link);
    const fs::path linked_folder = scratch.path() / "linked";
    // Here the folder is the link: "linked/elsewhere.png" reaches the same file as
    // "elsewhere.png", beside the screenshots folder and not in it.
    fs::create_directory_symlink(scratch.path(), linked_folder);
    // One byte over the bound for 48 pixels, the smallest size that must be refused.
    const fs::path large = scratch.write("screenshots/large.png",
                                         std::vector<std::uint8_t>(png_file_bound(48) + 1, 0));
    struct Case {
        const char* name;
        FakePortal::Answer answer;
        const char* reason;
    };
    // Cases that give no code use 0, a portal reporting success, so the refusal has to come from
    // the client's look at the file. The cancelled case names the oversized file and still expects
    // the cancelling as its reason, so the code counts before the uri.
    const Case cases[] = {
        {"a FIFO", {.uri = uri_of(fifo)}, "which is not a regular file"},
        {"a symbolic link", {.uri = uri_of(link)}, "which is a symbolic link"},
        {"a device", {.uri = "file:///dev/zero"}, "outside the folders screenshots are written to"},
        {"a file elsewhere",
         {.uri = uri_of(elsewhere)},
         "outside the folders screenshots are written to"},
        {"a file elsewhere through a linked folder",
         {.uri = uri_of(linked_folder / "elsewhere.png")},
         "outside the folders screenshots are written to"},
        {"a file larger than the desktop's picture",
         {.uri = uri_of(large)},
         "which is larger than a screenshot of this desktop can be"},
        {"no local file", {.uri = "https://example.com/out.png"}, "is not a local file"},
        {"cancelled", {.code = 1, .uri = uri_of(large)}, "the screenshot was cancelled"},
        {"refused", {.code = 2}, "the desktop refused to take a screenshot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake->set_answer(c.answer);
        const auto shot = portal->screenshot_png(48);
        ASSERT_FALSE(shot);
        EXPECT_NE(shot.error().text.find(c.reason), std::string::npos)
            << core::format_core_error(shot.error());
    }
    // symlink_status looks at the link itself and not at its target, so a deleted link would be
    // noticed even though the file it leads to still exists.
    for (const fs::path& kept : {fifo, link, elsewhere, large}) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept << " was deleted";
    }
}

TEST_F(PortalClient, WithoutAPortalOnTheBusTheScreenshotSaysSo) {
    // The client connected while the portal was there; taking the fake away now tests a portal
    // that vanishes later, not one missing at connect.
    fake.reset();
    const auto shot = portal->screenshot_png(48);
    ASSERT_FALSE(shot);
    // Compares the whole message, unlike the cases above that look for a part, so no bus error
    // text may be added to it.
    EXPECT_EQ(core::format_core_error(shot.error()), "the desktop offers no screenshot portal");
}

}  // namespace
}  // namespace zv::platform::wayland
