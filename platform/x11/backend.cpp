/*
 * Builds the X11 side of the platform around one shared connection and hands its parts out as a
 * Platform. Most parts are constructed directly on that connection, while the clipboard and the
 * drag source connect by display name and may fail without stopping the start. Key handling and
 * the hold object are shared between the parts that need them.
 */
#include "platform/x11/backend.h"

#include "platform/x11/properties.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::platform::x11 {

linux_os::AtspiAutomation::Options accessibility_options(X11Connection& conn) {
    return {.display_bus_address = [&conn]() -> std::optional<std::string> {
                // Looked up when the function is called, not when the options are built, so the
                // connection must outlive whatever holds these options.
                return read_bytes(conn, conn.root(), conn.atom("AT_SPI_BUS"), XCB_ATOM_STRING);
            },
            .frame_must_cover_window = false,
            .log_target = core::log_target::kPlatformX11};
}

X11Backend::X11Backend(std::unique_ptr<X11Connection> connection,
                       std::filesystem::path registry_file, std::filesystem::path trash,
                       std::optional<linux_os::AutostartValue> autostart)
    : m_connection(std::move(connection)),
      registry(std::move(registry_file), std::move(autostart)),
      shell(std::move(trash)),
      keys(*m_connection),
      display(*m_connection, keys),
      windows(*m_connection),
      hold(*m_connection),
      hotkeys(*m_connection, keys, hold),
      surfaces(*m_connection, keys, hold),
      hooks(*m_connection, keys),
      automation(windows, accessibility_options(*m_connection)) {
    // Our surfaces excluded from capture are taken out of every grab.
    display.set_grab_filter([this](Rect area, core::Image& pixels) {
        return surfaces.leave_out_excluded(area, pixels);
    });
    const std::string& display_name = m_connection->display_name();
    if (auto c = X11Clipboard::connect(display_name.c_str())) {
        m_clipboard = std::move(*c);
    } else {
        core::log_warn(core::log_target::kPlatformX11, "clipboard: {}",
                       core::format_core_error(c.error()));
    }
    // Taken after the clipboard was set up, and null if that failed; the drag source then gets no
    // format names.
    X11Clipboard* names = m_clipboard.get();
    auto drag = X11DragSource::connect(display_name.c_str(), [names](std::uint32_t format) {
        return names ? names->format_name(format) : std::nullopt;
    });
    if (drag) {
        m_drag = std::move(*drag);
    } else {
        core::log_warn(core::log_target::kPlatformX11, "drag source: {}",
                       core::format_core_error(drag.error()));
    }
}

X11Backend::~X11Backend() = default;

Platform X11Backend::platform() {
    // A clipboard that failed to connect is replaced by the unavailable one, so callers need no
    // null check.
    Clipboard& board = m_clipboard ? static_cast<Clipboard&>(*m_clipboard) : unavailable_clipboard;
    Platform p{clock,    display, windows, hotkeys, surfaces,   hooks,    board,
               registry, folders, shell,   random,  automation, processes};
    // Null when the drag source could not connect, so this one needs a check. The backend keeps
    // ownership.
    p.drag = m_drag.get();
    return p;
}

}  // namespace zv::platform::x11
