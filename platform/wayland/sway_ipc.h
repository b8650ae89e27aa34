#pragma once
// Other programs' windows on sway and the compositors that speak i3's IPC protocol: the window
// tree, read over the compositor's IPC socket (SWAYSOCK, else I3SOCK) as one GET_TREE request.
// Each message is "i3-ipc", the payload's length and the message type (both 32-bit, in the
// machine's byte order), then the payload; the tree answers as JSON.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"
#include "platform/windows.h"

namespace zv::platform::wayland {

// One program's window as the compositor's tree shows it.
struct SwayWindow {
    WindowId id;         // the compositor's node id
    std::string app_id;  // the Wayland app id, or the X class of an XWayland window
    std::string title;
    std::uint32_t pid = 0;
    Edges rect;            // on the desktop, borders included
    bool visible = false;  // on a shown workspace and not hidden behind a tab
    bool focused = false;
    bool operator==(const SwayWindow&) const = default;
};

// The windows of a GET_TREE answer, frontmost first: of the shown ones a fullscreen window, then
// the floating windows, then the tiled ones, each group in the order they last had the focus;
// then the hidden ones. Absent when the answer is no tree.
std::optional<std::vector<SwayWindow>> parse_sway_tree(std::string_view json);

// The compositor's IPC socket the environment names; absent when it names none.
std::optional<std::string> sway_socket_from_environment();

// A connection to the IPC socket, opened for each request (the compositor may restart).
class SwayIpc {
public:
    explicit SwayIpc(std::string socket) : m_socket(std::move(socket)) {}
    const std::string& socket() const { return m_socket; }
    // The answer's payload to one request; absent when the socket does not answer (bounded).
    std::optional<std::string> request(std::uint32_t type, std::string_view payload = {});
    std::optional<std::vector<SwayWindow>> windows();

    static constexpr std::uint32_t kGetTree = 4;

private:
    std::string m_socket;
};

// The Windows of a desktop whose compositor tells them over its IPC socket; without the socket
// (another compositor) there are none, and the log says so once. Every answer comes from one
// reading of the tree, read again for each list and whenever it is older than a moment.
class WaylandWindows final : public Windows {
public:
    explicit WaylandWindows(std::optional<std::string> socket);

    // Whether the compositor tells other programs' windows at all.
    bool tells_windows() override { return m_ipc.has_value(); }
    std::optional<WindowId> foreground() override;
    std::optional<WindowId> root(WindowId w) override;
    bool exists(WindowId w) override;
    std::vector<WindowId> top_level() override;
    WindowAttributes attributes(WindowId w) override;
    std::string class_name(WindowId w) override;
    std::string title(WindowId w) override;
    std::optional<Edges> frame_bounds(WindowId w) override;
    std::optional<Edges> window_rect(WindowId w) override;

private:
    // The tree, read afresh when `fresh` or when the last reading is too old.
    std::vector<SwayWindow> tree(bool fresh);
    std::optional<SwayWindow> find(WindowId w);

    std::optional<SwayIpc> m_ipc;
    std::mutex m_mutex;
    std::vector<SwayWindow> m_tree;
    std::chrono::steady_clock::time_point m_read_at{};
    bool m_said = false;
};

}  // namespace zv::platform::wayland
