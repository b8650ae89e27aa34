/*
 * Talks to the desktop portal over D-Bus and turns its answers into screenshots, session objects
 * and PipeWire descriptors. A request runs through portal_call, which finds the portal's unique
 * name, subscribes to the answer signal, makes the call and then runs a private main context until
 * on_response has filled a Response on its stack. A screenshot goes on from there: the answered
 * address becomes a local path, take_file checks, reads and removes the file, and the bytes are
 * decoded if a picture is wanted. The connection and the list of accepted folders are the state a
 * Portal keeps between calls.
 */
#include "platform/wayland/portal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/linux/session_bus.h"
#include "zv-core/png.h"

namespace zv::platform::wayland {

namespace {

constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
// How long a request waits for the portal's answer: a desktop may show a permission question the
// first time, so the bound is generous; only a portal that never answers reaches it.
constexpr auto kResponseBound = std::chrono::minutes(2);
// take_file compares a file's first bytes with these before it deletes the file.
constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The answer to one portal request, as its portal sent it.
struct Response {
    std::string portal;              // the portal's unique bus name
    std::vector<std::string> paths;  // the request objects an answer may come from
    bool arrived = false;
    // Stands for "ended otherwise" until an answer overwrites it.
    std::uint32_t code = 2;
    GVariant* results = nullptr;  // a{sv}, owned
};

// Runs on the thread that iterates portal_call's context, so Response needs no lock. `data` points
// into that call's stack frame, which is why the subscriptions must end before it returns. The
// first matching answer wins; later ones are dropped.
void on_response(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                 const gchar*, GVariant* parameters, gpointer data) {
    auto* r = static_cast<Response*>(data);
    // The subscription names the portal and the path already; a signal that still does not come
    // from them is nobody's answer.
    if (r->arrived || !sender || r->portal != sender) return;
    if (!path || std::ranges::find(r->paths, std::string_view(path)) == r->paths.end()) return;
    // g_variant_get needs a value of exactly the type its format names. A signal of another shape
    // is ignored and the wait goes on.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    r->arrived = true;
    // The "@" hands over a reference of our own to the results, which must be released or passed
    // on.
    g_variant_get(parameters, "(u@a{sv})", &r->code, &r->results);
}

// The request object the portal will create for `token`: the caller's unique name without its
// colon, dots turned into underscores.
std::string request_path(GDBusConnection* bus, std::string_view token) {
    std::string sender = g_dbus_connection_get_unique_name(bus);
    // For the unique name ":1.42" and the token "t" the path ends in "/request/1_42/t".
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.') c = '_';
    std::string path(kPortalPath);
    path.append("/request/").append(sender).append("/").append(token);
    return path;
}

}  // namespace

std::string portal_token() {
    std::uint8_t bytes[16] = {};
    std::size_t got = 0;
    // getrandom may give fewer bytes than asked or be interrupted, so the loop counts what came
    // and asks for the rest.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    // The token becomes the last element of an object path, where D-Bus allows letters, digits and
    // underscores. The 9 characters here and 32 hex digits make 41.
    std::string token = "zarvelle_";
    for (std::uint8_t b : bytes) token += fmt::format("{:02x}", b);
    return token;
}

namespace {

// Takes over `error` and frees it once the message is copied; the caller must not touch it again.
// Null is accepted.
std::string error_text(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// Whether `path` is `folder` or lies below it (both canonical).
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // Compared component by component, so "/tmpfoo" does not count as lying in "/tmp", as it would
    // by string prefix.
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

// Closes its descriptor at the end of the scope, so take_file can refuse at any step without
// cleaning up. It may hold the negative result of a failed open, which is not closed.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// The unique bus name that owns the portal's name now; absent when nobody does.
std::optional<std::string> portal_owner(GDBusConnection* bus) {
    // Asks the bus itself who owns the name. The "&s" borrows the string from the reply, so it is
    // copied before the reply is released.
    const auto owner = [&]() -> std::optional<std::string> {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetNameOwner", g_variant_new("(s)", kPortalName), G_VARIANT_TYPE("(s)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (!reply) return std::nullopt;
        const gchar* name = nullptr;
        g_variant_get(reply, "(&s)", &name);
        std::optional<std::string> out;
        if (name && name[0] == ':') out = std::string(name);
        g_variant_unref(reply);
        return out;
    };
    if (auto name = owner()) return name;
    // Not running yet: the bus starts it where it is installed.
    GVariant* started = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "StartServiceByName", g_variant_new("(su)", kPortalName, 0u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
    // The reply carries a status and no name, and a failed start is not reported here: the second
    // look-up decides.
    if (started) g_variant_unref(started);
    return owner();
}

}  // namespace

// For 1920x1080, 2,073,600 pixels, this gives 18,662,400 + 1,048,576 = 19,710,976 bytes.
std::uint64_t png_file_bound(std::uint64_t pixels) {
    // Eight bytes a pixel (16-bit RGBA) stored: every byte of the rows, plus the rows' filter
    // bytes, the zlib blocks' and the chunks' headers and any metadata, well within 1 MiB and an
    // eighth more.
    return pixels * 8 + pixels + (std::uint64_t{1} << 20);
}

core::Result<std::unique_ptr<Portal>> Portal::connect(
    std::optional<std::vector<std::filesystem::path>> answer_folders) {
    GDBusConnection* bus = ZV_TRY(linux_os::connect_session_bus());
    // An absent list means the defaults, while an empty one stays empty and makes take_file refuse
    // every file.
    return std::unique_ptr<Portal>(
        new Portal(bus, answer_folders ? std::move(*answer_folders) : default_answer_folders()));
}

// The entries may repeat or not exist: take_file resolves each one when it checks a file and skips
// those that fail.
std::vector<std::filesystem::path> Portal::default_answer_folders() {
    std::vector<std::filesystem::path> out;
    if (const gchar* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES))
        out.emplace_back(pictures);
    // GNOME's portal writes to ~/Pictures even where no user folder is configured as pictures.
    out.emplace_back(std::filesystem::path(g_get_home_dir()) / "Pictures");
    out.emplace_back(g_get_tmp_dir());
    // Where a portal that hard-codes its file writes whatever TMPDIR says.
    out.emplace_back("/tmp");
    // A relative value is ignored, since it would depend on the working directory.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
        out.emplace_back(runtime);
    return out;
}

Portal::~Portal() {
    if (m_bus) {
        // Closes the connection itself, not just this object's reference, so anything else still
        // using the same connection object loses it too.
        g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
        g_object_unref(m_bus);
    }
}

std::optional<std::uint32_t> Portal::version(std::string_view interface) {
    return property(interface, "version");
}

std::optional<std::uint32_t> Portal::property(std::string_view interface, const char* name) {
    GError* error = nullptr;
    const std::string iface(interface);
    // Addressed by the well-known name, so the bus may start the portal for this call;
    // portal_owner is not needed first.
    GVariant* reply = g_dbus_connection_call_sync(
        m_bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", iface.c_str(), name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        10000, nullptr, &error);
    if (!reply) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<std::uint32_t> v;
    // A property of another type is reported as absent, like a failed call. `value` is a reference
    // of its own and is released apart from the reply.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) v = g_variant_get_uint32(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return v;
}

PortalAnswer::~PortalAnswer() {
    if (results) g_variant_unref(results);
}

// The source is left with null, so the results are released once, by the last holder.
PortalAnswer::PortalAnswer(PortalAnswer&& other) noexcept
    : code(other.code), results(std::exchange(other.results, nullptr)) {}

// Blocks the calling thread until the answer comes or a bound runs out. Success means that an
// answer arrived, not that the request was granted: a cancelled or refused request also returns a
// PortalAnswer, and the caller must look at its code.
core::Result<PortalAnswer> portal_call(
    GDBusConnection* bus, const char* interface, const char* method,
    const std::function<GVariant*(const std::string& token)>& arguments, std::string_view what) {
    const std::optional<std::string> portal = portal_owner(bus);
    if (!portal) return core::fail_text(fmt::format("the desktop offers no {} portal", what));
    const std::string token = portal_token();
    GMainContext* context = g_main_context_new();
    // GDBus delivers a signal to the context that was the thread's default when the subscription
    // was made, so this comes before subscribing. From here to the pop there is no early return;
    // failures are kept in `failure` instead.
    g_main_context_push_thread_default(context);
    Response response;
    response.portal = *portal;
    response.paths.push_back(request_path(bus, token));
    const auto subscribe = [&](const std::string& path) {
        return g_dbus_connection_signal_subscribe(
            bus, portal->c_str(), "org.freedesktop.portal.Request", "Response", path.c_str(),
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &response, nullptr);
    };
    // Subscribed before the call, so an answer that comes at once is not missed.
    std::vector<guint> subscriptions = {subscribe(response.paths[0])};
    GError* error = nullptr;
    std::string failure = fmt::format("the desktop's {} portal did not answer", what);
    // This reply names just the request object; the user's answer follows as a signal. If that
    // signal arrives during this blocking call, it waits in the context until the loop below runs
    // it.
    GVariant* reply = g_dbus_connection_call_sync(bus, portal->c_str(), kPortalPath, interface,
                                                  method, arguments(token), G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    if (!reply) {
        // The portal's owner may have left the bus between the look-up and the call.
        const bool gone =
            error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
        if (gone) {
            g_error_free(error);
            failure = fmt::format("the desktop offers no {} portal", what);
        } else {
            failure = fmt::format("the desktop's {} portal: {}", what, error_text(error));
        }
    } else {
        // A portal older than handle tokens names another request object: its answer comes
        // from there.
        const gchar* handle = nullptr;
        g_variant_get(reply, "(&o)", &handle);
        // Both paths stay subscribed, and on_response accepts an answer from either.
        if (handle && response.paths[0] != handle) {
            response.paths.emplace_back(handle);
            subscriptions.push_back(subscribe(response.paths.back()));
        }
        g_variant_unref(reply);
        const auto until = std::chrono::steady_clock::now() + kResponseBound;
        // The blocking iteration returns at the latest when the 500 ms tick fires, so the deadline
        // is checked about twice a second. A steady clock keeps changes of the system time out of
        // the bound.
        while (!response.arrived && std::chrono::steady_clock::now() < until) {
            // Woken by the signal; the bound only guards against a portal gone silent.
            GSource* tick = g_timeout_source_new(500);
            g_source_set_callback(
                tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(tick, context);
            g_main_context_iteration(context, TRUE);
            g_source_destroy(tick);
            g_source_unref(tick);
        }
    }
    PortalAnswer answer;
    if (response.arrived) {
        answer.code = response.code;
        // Ownership moves to the answer, which leaves null behind and makes the release below a
        // no-op.
        answer.results = std::exchange(response.results, nullptr);
    }
    // Must come before `response` goes out of scope, because the callbacks hold its address.
    for (guint s : subscriptions) g_dbus_connection_signal_unsubscribe(bus, s);
    if (response.results) g_variant_unref(response.results);
    // Whatever the unsubscription left queued goes before the context does.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (!response.arrived) return core::fail_text(std::move(failure));
    return answer;
}

// The caller owns the returned descriptor and must close it.
core::Result<int> Portal::open_pipewire_remote(const std::string& session) {
    const std::optional<std::string> portal = portal_owner(m_bus);
    if (!portal) return core::fail_text("the desktop offers no screen cast portal");
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        m_bus, portal->c_str(), kPortalPath, "org.freedesktop.portal.ScreenCast",
        "OpenPipeWireRemote", g_variant_new("(oa{sv})", session.c_str(), &options),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &fds, nullptr, &error);
    if (!reply) {
        if (fds) g_object_unref(fds);
        return core::fail_text("the desktop's screen cast portal: " + error_text(error));
    }
    gint32 index = -1;
    // The "h" in the reply is an index into the descriptor list sent with it, not a descriptor,
    // hence the range check below.
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = -1;
    if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds))
        fd = g_unix_fd_list_get(fds, index, &error);
    // g_unix_fd_list_get returned a duplicate, so releasing the list, which closes its own
    // descriptors, leaves `fd` open.
    if (fds) g_object_unref(fds);
    // Covers a missing list, an index out of range and a failed duplication; just the last sets
    // `error`.
    if (fd < 0) {
        if (error) g_error_free(error);
        return core::fail_text(
            std::string("the desktop's screen cast portal gave no PipeWire connection"));
    }
    return fd;
}

// `session` is used as the object path of the call, in the form session_path returns. The outcome
// is ignored.
void Portal::close_session(const std::string& session) {
    const std::optional<std::string> portal = portal_owner(m_bus);
    if (!portal) return;
    GVariant* reply = g_dbus_connection_call_sync(
        m_bus, portal->c_str(), session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
}

std::string Portal::session_path(std::string_view token) const {
    // Same naming rule as request_path under another branch: ":1.42" and "s1" give a path ending
    // in "/session/1_42/s1".
    std::string sender = g_dbus_connection_get_unique_name(m_bus);
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.') c = '_';
    std::string path(kPortalPath);
    path.append("/session/").append(sender).append("/").append(token);
    return path;
}

core::Result<std::vector<std::uint8_t>> Portal::screenshot_png(std::uint64_t max_pixels,
                                                               bool interactive) {
    auto answer = request(
        "org.freedesktop.portal.Screenshot", "Screenshot",
        [interactive](const std::string& token) {
            GVariantBuilder options;
            g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
            // Must be the token portal_call passed in, because it has already subscribed to the
            // path built from it.
            g_variant_builder_add(&options, "{sv}", "handle_token",
                                  g_variant_new_string(token.c_str()));
            g_variant_builder_add(&options, "{sv}", "interactive",
                                  g_variant_new_boolean(interactive ? TRUE : FALSE));
            return g_variant_new("(sa{sv})", "", &options);
        },
        "screenshot");
    if (!answer) return std::unexpected(answer.error());
    // Code 0 without results is treated as a refusal, since the file's address would be missing.
    if (answer->code != 0 || !answer->results) {
        const std::string_view why =
            answer->code == 1 ? kScreenshotCancelled : "the desktop refused to take a screenshot";
        return core::fail_text(std::string(why));
    }
    const gchar* uri = nullptr;
    // "&s" borrows the address from the results, so `uri` is valid as long as `answer` lives.
    if (!g_variant_lookup(answer->results, "uri", "&s", &uri) || !uri)
        return core::fail_text("the desktop's screenshot portal answered no file");
    const auto file = path_of_file_uri(uri);
    if (!file) {
        return core::fail_text(fmt::format(
            "the desktop's screenshot portal answered an address that is not a local file: {}",
            uri));
    }
    return take_file(*file, png_file_bound(max_pixels));
}

// Checks go from the path to the opened file: folder first, then type and size taken from the
// descriptor that is read. A refusal leaves the file where it is.
core::Result<std::vector<std::uint8_t>> Portal::take_file(const std::filesystem::path& file,
                                                          std::uint64_t max_bytes) {
    namespace fs = std::filesystem;
    const auto refuse = [&](std::string_view why) {
        return core::fail_text(
            fmt::format("the desktop's screenshot portal answered {}, which {}; it was not read",
                        file.string(), why));
    };
    const fs::path name = file.filename();
    if (!file.is_absolute() || name.empty() || name == "." || name == "..")
        return refuse("is no file's path");
    std::error_code ec;
    // Resolves links and ".." before the comparison, so "/tmp/../etc/x" is judged by "/etc" and
    // not by "/tmp".
    const fs::path folder = fs::canonical(file.parent_path(), ec);
    if (ec) return refuse("lies in no folder that can be opened");
    const bool inside = std::ranges::any_of(m_folders, [&](const fs::path& f) {
        std::error_code fec;
        const fs::path canonical = fs::canonical(f, fec);
        return !fec && is_inside(folder, canonical);
    });
    if (!inside) return refuse("lies outside the folders screenshots are written to");
    // The open, the later check and the removal all go through this descriptor, so they act in the
    // same directory even if its path is renamed meanwhile.
    const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return refuse("lies in a folder that cannot be opened");
    // Not blocking: a FIFO opens at once, and is refused as no regular file below.
    const Fd fd(::openat(dir.get(), name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        // Saved at once, because later calls may change errno.
        const int err = errno;
        // O_NOFOLLOW makes the open fail with ELOOP when the last component is a link.
        if (err == ELOOP) return refuse("is a symbolic link");
        return refuse(fmt::format("cannot be opened ({})", std::strerror(err)));
    }
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0) return refuse("cannot be opened");
    if (!S_ISREG(st.st_mode)) return refuse("is not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        return refuse(
            fmt::format("is larger than a screenshot of this desktop can be ({} bytes, "
                        "at most {})",
                        st.st_size, max_bytes));
    }
    // The spare byte lets the read that finds the end run without growing the buffer: a 1000-byte
    // file fills 1000 of 1001, and the next read returns 0.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            // It grew while it was read.
            if (bytes.size() > max_bytes) return refuse("is larger than a screenshot can be");
            // Capped one byte over the limit, so a full buffer of that size proves the file too
            // large. With a limit of 1000 and a first size of 300 the buffer goes 301, 602, 1001,
            // and is refused when that fills.
            bytes.resize(std::min<std::uint64_t>(bytes.size() * 2, max_bytes + 1));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refuse(fmt::format("cannot be read ({})", std::strerror(errno)));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    // Deleted once read, if it is still the file read and holds a PNG: nothing else of the
    // user's goes, whatever was answered.
    struct stat now = {};
    // A file without the signature stays on disk, yet its bytes are still returned; screenshot
    // leaves judging them to the decoder. Device and inode tell whether the name still leads to
    // the file that was read. A failed removal is not reported.
    if (bytes.size() >= sizeof kPngSignature &&
        std::equal(std::begin(kPngSignature), std::end(kPngSignature), bytes.begin()) &&
        ::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
        ::unlinkat(dir.get(), name.c_str(), 0);
    }
    return bytes;
}

core::Result<core::Image> Portal::screenshot(std::uint64_t max_pixels, bool interactive) {
    auto bytes = screenshot_png(max_pixels, interactive);
    // Passed on unchanged, so a caller can still compare the text with kScreenshotCancelled.
    if (!bytes) return std::unexpected(bytes.error());
    auto image = core::decode_png(*bytes, max_pixels);
    if (!image) {
        return core::fail_text("the desktop's screenshot is no picture that can be read: " +
                               core::format_core_error(image.error()));
    }
    return std::move(*image);
}

std::optional<std::filesystem::path> path_of_file_uri(std::string_view uri) {
    constexpr std::string_view kScheme = "file://";
    if (!uri.starts_with(kScheme)) return std::nullopt;
    std::string_view rest = uri.substr(kScheme.size());
    // "file://localhost/..." names this machine too; any other host is not a local file.
    if (rest.starts_with("localhost/")) rest.remove_prefix(9);
    if (!rest.starts_with('/')) return std::nullopt;
    // A bare "?" or "#" would begin a query or fragment; in a file's name they arrive escaped, as
    // %3F and %23.
    if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path += rest[i];
            continue;
        }
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        // An escape cut short by the end of the address, such as "%4", yields -1 here or below and
        // makes the whole address malformed.
        const int hi = i + 1 < rest.size() ? hex(rest[i + 1]) : -1;
        const int lo = i + 2 < rest.size() ? hex(rest[i + 2]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "%20" hi is 2 and lo is 0, which gives 32, a space.
        const char c = static_cast<char>(hi * 16 + lo);
        // A NUL would cut the path short in the system calls that take it as a C string.
        if (c == '\0') return std::nullopt;
        path += c;
        // Skips the two digits; the loop's own step then moves on to the next character.
        i += 2;
    }
    return std::filesystem::path(path);
}

}  // namespace zv::platform::wayland
