/*
 * Asks an i3-compatible compositor for its window tree, turns the JSON answer into a flat list
 * ordered front to back, and answers questions about single windows from that list. A request
 * opens a socket, sends one framed message, reads one framed answer and closes the socket again.
 * The parser walks the tree in focus order, gives each window a layer and sorts by layer, keeping
 * the walk's order inside each one. The window queries all go through one mutex-guarded copy of
 * the list, which is replaced when it is too old or when the caller insists on a new reading.
 */
#include "platform/wayland/sway_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/wayland/log.h"
#include "zv-core/logger.h"

namespace zv::platform::wayland {

namespace {

constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
// The six magic bytes plus two 32-bit numbers, 14 bytes in all.
constexpr std::size_t kHeader = sizeof kMagic + 8;
// How long one request may take: the compositor answers at once unless it hangs.
constexpr int kIpcLimitMs = 5000;
// The largest answer read: a tree of thousands of windows is a few megabytes.
constexpr std::uint32_t kMaxPayload = 64u << 20;
// How long one reading of the tree answers the questions about its windows.
constexpr auto kTreeFresh = std::chrono::milliseconds(200);

using Json = nlohmann::json;

// This and the two readers below turn a missing key or a value of another type into an empty
// string, false or 0, so an odd node never makes the JSON library throw.
std::string string_of(const Json& node, const char* key) {
    const auto it = node.find(key);
    return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_of(const Json& node, const char* key) {
    const auto it = node.find(key);
    return it != node.end() && it->is_boolean() && it->get<bool>();
}

std::int64_t int_of(const Json& node, const char* key) {
    const auto it = node.find(key);
    return it != node.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// Workspaces and split containers can also be of type "con", so the type alone does not decide. A
// node counts as a window only if it also has a shell, X window properties or an app id that is a
// string; a null app id is not enough.
bool is_view(const Json& node) {
    const std::string type = string_of(node, "type");
    if (type != "con" && type != "floating_con") return false;
    if (node.contains("shell") || node.contains("window_properties")) return true;
    const auto app = node.find("app_id");
    return app != node.end() && app->is_string();
}

struct Found {
    SwayWindow window;
    int layer = 2;  // shown: 0 fullscreen, 1 floating, 2 tiled; 3 hidden
};

// The children of `node` in the order they last had the focus (the node's "focus" list); those
// it does not list keep their order after the rest.
std::vector<const Json*> by_focus(const Json& node, const char* key) {
    std::vector<const Json*> out;
    const auto list = node.find(key);
    if (list == node.end() || !list->is_array()) return out;
    for (const auto& child : *list)
        if (child.is_object()) out.push_back(&child);
    std::vector<std::int64_t> focus;
    // A missing focus list leaves every child with the same rank, and the stable sort then keeps
    // the tree's own order.
    if (const auto f = node.find("focus"); f != node.end() && f->is_array()) {
        for (const auto& id : *f)
            if (id.is_number_integer()) focus.push_back(id.get<std::int64_t>());
    }
    // A child's rank is its position in the focus list, or the list's length if it is not there.
    // With focus [7, 5] and children 5, 6, 7 the ranks are 1, 2, 0, which gives 7, 5, 6.
    const auto rank = [&](const Json* child) {
        const auto it = std::ranges::find(focus, int_of(*child, "id"));
        return static_cast<std::size_t>(it - focus.begin());
    };
    std::ranges::stable_sort(out, {}, rank);
    return out;
}

// Appends the windows below a node, depth first. A window ends the descent, whether it is kept or
// dropped for unusable geometry. Once the walk passes through a floating list, everything beneath
// stays marked as floating.
void walk(const Json& node, bool floating, std::vector<Found>& out) {
    if (is_view(node)) {
        const auto rect = node.find("rect");
        if (rect == node.end() || !rect->is_object()) return;
        const std::int64_t x = int_of(*rect, "x"), y = int_of(*rect, "y");
        const std::int64_t w = int_of(*rect, "width"), h = int_of(*rect, "height");
        const std::int64_t id = int_of(node, "id");
        // Position and size are each held to half the 32-bit range, so the right and bottom edges
        // computed below still fit: 1073741823 + 1073741823 = 2147483646. A window outside these
        // limits is left out, not clamped.
        if (id <= 0 || w < 0 || h < 0 || std::abs(x) > INT32_MAX / 2 ||
            std::abs(y) > INT32_MAX / 2 || w > INT32_MAX / 2 || h > INT32_MAX / 2)
            return;
        Found f;
        f.window.id = WindowId{static_cast<std::uint64_t>(id)};
        f.window.app_id = string_of(node, "app_id");
        // An XWayland window has no app id string, so its X class stands in; a real app id wins
        // when both are present.
        if (const auto props = node.find("window_properties");
            f.window.app_id.empty() && props != node.end() && props->is_object()) {
            f.window.app_id = string_of(*props, "class");
        }
        f.window.title = string_of(node, "name");
        const std::int64_t pid = int_of(node, "pid");
        // A process id that is missing, negative or too large becomes 0, meaning unknown.
        f.window.pid = pid > 0 && pid <= UINT32_MAX ? static_cast<std::uint32_t>(pid) : 0;
        f.window.rect = Edges{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                              static_cast<std::int32_t>(x + w), static_cast<std::int32_t>(y + h)};
        f.window.visible = bool_of(node, "visible");
        f.window.focused = bool_of(node, "focused");
        // The order of the tests matters: a hidden window gets 3 even if it is fullscreen or
        // floating, and a fullscreen one gets 0 even if it floats.
        f.layer = !f.window.visible                      ? 3
                  : int_of(node, "fullscreen_mode") != 0 ? 0
                  : floating                             ? 1
                                                         : 2;
        out.push_back(std::move(f));
        return;
    }
    for (const Json* child : by_focus(node, "floating_nodes")) walk(*child, true, out);
    for (const Json* child : by_focus(node, "nodes")) walk(*child, floating, out);
}

// Writes or reads all of `size` bytes within the limit; false on failure.
template <typename Step>
bool whole(int fd, short events, std::size_t size, Step step) {
    // Counts the bytes already moved, so a short send or receive resumes where it stopped. A size
    // of 0 succeeds without touching the socket, which is how an empty answer body passes.
    std::size_t done = 0;
    while (done < size) {
        pollfd p{fd, events, 0};
        // The limit starts again for each wait, so it bounds a silent peer and not the whole
        // transfer.
        const int ready = ::poll(&p, 1, kIpcLimitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = step(done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero from recv means that the other side closed the connection before everything had
        // arrived.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<std::vector<SwayWindow>> parse_sway_tree(std::string_view json) {
    // With exceptions turned off, malformed text yields a discarded value, which the next test
    // turns into an absent result.
    const Json root = Json::parse(json, nullptr, false);
    if (root.is_discarded() || !root.is_object() || string_of(root, "type") != "root")
        return std::nullopt;
    std::vector<Found> found;
    walk(root, false, found);
    // The sort must be stable: within a layer the walk's order is the focus order, and that is
    // what puts the last used window first.
    std::ranges::stable_sort(found, {}, &Found::layer);
    std::vector<SwayWindow> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.window));
    return out;
}

std::optional<std::string> sway_socket_from_environment() {
    // SWAYSOCK wins when both are set; a variable that is set but empty counts as unset.
    for (const char* name : {"SWAYSOCK", "I3SOCK"}) {
        if (const char* v = std::getenv(name); v && *v) return std::string(v);
    }
    return std::nullopt;
}

std::optional<std::string> SwayIpc::request(std::uint32_t type, std::string_view payload) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero, which the zeroed address already
    // supplies. Longer paths are refused, not cut short.
    if (m_socket.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, m_socket.data(), m_socket.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    // Stays empty until the whole body has been read, so every early exit through finish closes
    // the socket and reports no answer.
    std::optional<std::string> out;
    const auto finish = [&] {
        ::close(fd);
        return out;
    };
    // The socket does not block, so a connection still in progress is no failure; the first wait
    // for writability covers it.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS)
        return finish();
    // For the tree request, with no payload, the message is just the 14 header bytes: the magic,
    // length 0 and type 4.
    std::string message(kMagic, sizeof kMagic);
    const auto length = static_cast<std::uint32_t>(payload.size());
    message.append(reinterpret_cast<const char*>(&length), 4);
    message.append(reinterpret_cast<const char*>(&type), 4);
    message.append(payload);
    if (!whole(fd, POLLOUT, message.size(), [&](std::size_t done) {
            // MSG_NOSIGNAL turns a compositor that has gone away into an error here; without it
            // SIGPIPE could end the process.
            return ::send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
        }))
        return finish();
    char header[kHeader];
    if (!whole(fd, POLLIN, kHeader,
               [&](std::size_t done) { return ::recv(fd, header + done, kHeader - done, 0); }))
        return finish();
    std::uint32_t size = 0, answered = 0;
    std::memcpy(&size, header + sizeof kMagic, 4);
    std::memcpy(&answered, header + sizeof kMagic + 4, 4);
    // The length is checked before the body is allocated, so a bad header cannot ask for
    // gigabytes. An answer of another type is refused as well.
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0 || answered != type || size > kMaxPayload)
        return finish();
    std::string body(size, '\0');
    if (!whole(fd, POLLIN, size,
               [&](std::size_t done) { return ::recv(fd, body.data() + done, size - done, 0); }))
        return finish();
    out = std::move(body);
    return finish();
}

std::optional<std::vector<SwayWindow>> SwayIpc::windows() {
    const auto answer = request(kGetTree);
    if (!answer) return std::nullopt;
    return parse_sway_tree(*answer);
}

WaylandWindows::WaylandWindows(std::optional<std::string> socket) {
    if (socket) m_ipc.emplace(std::move(*socket));
}

std::vector<SwayWindow> WaylandWindows::tree(bool fresh) {
    // Held through the request too, so callers on other threads wait for the reading under way and
    // can then share its result.
    std::lock_guard lock(m_mutex);
    if (!m_ipc) {
        if (!m_said) {
            m_said = true;
            core::log_info(kLogTarget,
                           "windows: this Wayland compositor tells no other program's windows "
                           "(no sway IPC socket); selections do not snap to them and window "
                           "captures are not available");
        }
        return {};
    }
    const auto now = std::chrono::steady_clock::now();
    // A list read 150 ms ago is returned as it is, one read 250 ms ago is read again. This lets a
    // run of questions about one window cost a single request.
    if (!fresh && now - m_read_at < kTreeFresh) return m_tree;
    auto read = m_ipc->windows();
    if (!read) {
        // The flag is shared with the case of no socket and is never reset, so a compositor that
        // stays silent is reported once and not on each query.
        if (!m_said) {
            m_said = true;
            core::log_warn(kLogTarget, "windows: the compositor's IPC socket {} does not answer",
                           m_ipc->socket());
        }
        // Old windows are dropped on a failed reading, so callers see an empty list and not
        // windows that may be gone.
        m_tree.clear();
    } else {
        // The time point still has its initial value only before the first attempt, so this is
        // logged once, and only if that first attempt succeeds.
        if (m_read_at == std::chrono::steady_clock::time_point{})
            core::log_info(kLogTarget, "windows: the compositor's window tree through {}",
                           m_ipc->socket());
        m_tree = std::move(*read);
    }
    // Set after a failure as well: for the next 200 ms queries that accept a cached list get the
    // empty one without asking again.
    m_read_at = now;
    return m_tree;
}

// Looks in the cached list first and forces a new reading only when the window is not there, so a
// window opened a moment ago is still found. The other way round, a window just closed may be
// reported until the cached list expires.
std::optional<SwayWindow> WaylandWindows::find(WindowId w) {
    for (bool fresh : {false, true}) {
        for (auto& window : tree(fresh))
            if (window.id == w) return window;
    }
    return std::nullopt;
}

std::optional<WindowId> WaylandWindows::foreground() {
    // Focus changes too quickly for the cached list, so this always asks anew. There is no answer
    // when no window has the focus, as on an empty workspace.
    for (const auto& window : tree(true))
        if (window.focused) return window.id;
    return std::nullopt;
}

std::optional<WindowId> WaylandWindows::root(WindowId w) {
    // Every window of the tree is a top-level one.
    if (find(w)) return w;
    return std::nullopt;
}

bool WaylandWindows::exists(WindowId w) { return find(w).has_value(); }

std::vector<WindowId> WaylandWindows::top_level() {
    std::vector<WindowId> out;
    for (const auto& window : tree(true)) out.push_back(window.id);
    return out;
}

WindowAttributes WaylandWindows::attributes(WindowId w) {
    // A window that is gone leaves the defaults: not visible and process id 0. The fields that are
    // not set here keep their defaults for living windows too.
    WindowAttributes a;
    if (const auto window = find(w)) {
        a.visible = window->visible;
        a.pid = window->pid;
    }
    return a;
}

std::string WaylandWindows::class_name(WindowId w) {
    const auto window = find(w);
    return window ? window->app_id : std::string();
}

std::string WaylandWindows::title(WindowId w) {
    const auto window = find(w);
    return window ? window->title : std::string();
}

std::optional<Edges> WaylandWindows::frame_bounds(WindowId w) {
    const auto window = find(w);
    if (!window) return std::nullopt;
    return window->rect;
}

std::optional<Edges> WaylandWindows::window_rect(WindowId w) { return frame_bounds(w); }

}  // namespace zv::platform::wayland
