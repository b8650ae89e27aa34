/*
 * Builds the platform services of a Wayland run around one compositor connection and hands them
 * out together as a `Platform`. Screen pixels come from a source picked while the display is being
 * built. The display and the surfaces share one input state, the clipboard works with the
 * surfaces, and automation works with the windows. The portal may be null; the parts that use it
 * get a raw pointer, while the backend keeps ownership.
 */
#include "platform/wayland/backend.h"

#include "platform/wayland/log.h"
#include "platform/wayland/screencast.h"
#include "platform/wayland/screencopy.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::platform::wayland {

namespace {

// The compositor's screen copy where it offers one, else the ScreenCast portal's stream (its
// restore token kept beside the registry, among the program's settings), else none.
std::unique_ptr<FrameSource> frame_source(WaylandConnection& conn, Portal* portal,
                                          const std::filesystem::path& registry_file) {
    if (auto copy = Screencopy::open(conn)) return copy;
    if (!portal) return nullptr;
    const auto folder = registry_file.parent_path();
    // The token is a sibling of the registry file: `/a/b/registry` gives `/a/b/screencast-token`.
    // A bare file name has no parent folder, and then the empty path is passed on.
    return ScreenCast::open(*portal, folder.empty() ? folder : folder / "screencast-token");
}

}  // namespace

// Members are built in the order the header declares them, so each part must be declared after
// those it is given here. `registry_file` is copied, not moved, because `frame_source` still needs
// it.
WaylandBackend::WaylandBackend(std::unique_ptr<WaylandConnection> connection,
                               std::unique_ptr<Portal> portal, std::filesystem::path registry_file,
                               std::filesystem::path trash,
                               std::optional<linux_os::AutostartValue> autostart,
                               std::optional<std::string> window_socket)
    : m_connection(std::move(connection)),
      m_portal(std::move(portal)),
      registry(registry_file, std::move(autostart)),
      shell(std::move(trash)),
      display(*m_connection, m_portal.get(), input,
              frame_source(*m_connection, m_portal.get(), registry_file)),
      windows(window_socket ? std::move(window_socket) : sway_socket_from_environment()),
      hotkeys(m_portal.get()),
      surfaces(*m_connection, input),
      clipboard(*m_connection, surfaces),
      automation(
          windows,
          {.display_bus_address = {}, .frame_must_cover_window = true, .log_target = kLogTarget}) {
    core::log_info(kLogTarget, "screen pixels: {}", display.road());
    if (!m_portal) core::log_warn(kLogTarget, "desktop portals: there is no session bus");
    if (m_portal) {
        const auto shot = m_portal->version("org.freedesktop.portal.Screenshot");
        core::log_info(kLogTarget, "Screenshot portal: {}",
                       shot ? fmt::format("version {}", *shot) : std::string("not offered"));
    }
}

WaylandBackend::~WaylandBackend() = default;

Platform WaylandBackend::platform() {
    Platform p{clock,    display, windows, hotkeys, surfaces,   hooks,    clipboard,
               registry, folders, shell,   random,  automation, processes};
    return p;
}

}  // namespace zv::platform::wayland
