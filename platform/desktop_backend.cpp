/*
 * Picks one desktop backend at start: Wayland where it is usable, else X11, else a simulated
 * desktop. Each candidate connection is opened before its backend is built, so the desktop look is
 * set up only for the backend that is chosen. Each wrapper class owns a windowing backend plus
 * media, audio and look objects, and platform() lays pointers to these over the table the inner
 * backend supplies. The wrapper must therefore outlive every Platform it hands out.
 */
#include "platform/desktop_backend.h"

#include <cstdlib>

#include "platform/linux/curl_http.h"
#include "platform/linux/ffmpeg_media.h"
#include "platform/linux/pulse_audio.h"
#include "platform/linux/settings_look.h"
#include "platform/linux/v4l2_camera.h"
#include "platform/no_display_backend.h"
#include "platform/sim/desktop_look.h"
#include "platform/sim/media.h"
#include "platform/wayland/backend.h"
#include "platform/x11/backend.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::platform {

namespace {

// An unset variable and one set to nothing both come back empty, so callers need only one test.
// The copy also keeps the value independent of later changes to the environment.
std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The simulated desktop look, kept in a file: the clean desktop of the simulated desktop, and of
// an X11 desktop whose own settings are not found.
std::unique_ptr<sim::SimDesktopLook> sim_desktop_look(const DesktopBackendOptions& o) {
    // An empty path is passed on as no path at all, rather than as a file with an empty name.
    return std::make_unique<sim::SimDesktopLook>(
        o.desktop_look_file.empty() ? std::nullopt : std::optional(o.desktop_look_file));
}

// The clean desktop's icons and wallpaper of an X11 or Wayland session: its desktop's own
// settings (GSettings or xfconf) where they are found, the simulated look otherwise.
struct X11DesktopLook {
    // Exactly one of the two pointers is set: x11_desktop_look fills `sim` only when `settings`
    // came back null. The platform() methods rely on this when they dereference `sim` without a
    // test.
    std::unique_ptr<linux_os::SettingsDesktopLook> settings;
    std::unique_ptr<sim::SimDesktopLook> sim;
};
X11DesktopLook x11_desktop_look(const DesktopBackendOptions& o) {
    // A value in the options wins over the environment even when it is an empty string, because
    // value_or falls back only for an absent one.
    const std::string desktop = o.current_desktop.value_or(env_or_empty("XDG_CURRENT_DESKTOP"));
    std::string why;
    X11DesktopLook look;
    look.settings = linux_os::open_settings_look(desktop, o.desktop_values_file, why);
    // `why` is used only on the path below, where it tells the log what kept the real settings
    // from being found.
    if (look.settings) {
        const auto& l = look.settings->layout();
        core::log_info(core::log_target::kPlatformX11,
                       "clean desktop: {} through {} ({}; desktop icons {})", l.desktop,
                       l.xfconf ? "xfconf" : "GSettings", l.xfconf ? "xfce4-desktop" : l.background,
                       l.icons_group.empty() ? std::string("not known")
                                             : fmt::format("{} {}", l.icons_group, l.icons_key));
        return look;
    }
    core::log_info(core::log_target::kPlatformX11,
                   "clean desktop: the desktop's settings are not found ({}); a simulated desktop "
                   "look in {} stands in, and the desktop's own icons and wallpaper are left alone",
                   why, o.desktop_look_file.string());
    look.sim = sim_desktop_look(o);
    return look;
}

// Fills what every desktop backend has alike: the network client and the desktop look.
void add_common_parts(Platform& p, DesktopIcons* icons, WallpaperFactory wallpaper,
                      const std::shared_ptr<HttpClient>& http) {
    // `icons` is a borrowed pointer into the caller's look object, while the HTTP client is handed
    // over as a shared pointer.
    p.http = http;
    p.desktop_icons = icons;
    p.wallpaper = std::move(wallpaper);
}

// Used when it is asked for or when no display connection could be had; `reason` records which of
// these it was.
class SimDesktopBackend final : public DesktopBackend {
public:
    SimDesktopBackend(const DesktopBackendOptions& o, std::string reason)
        : m_backend(o.registry_file, o.trash, o.autostart),
          m_reason(std::move(reason)),
          m_look(sim_desktop_look(o)) {
        core::log_info(core::log_target::kPlatformX11,
                       "clean desktop: a simulated desktop look in {}",
                       o.desktop_look_file.string());
    }
    Platform platform() override {
        // The inner backend's table is taken first and then overwritten in part; entries not
        // assigned here stay as the inner backend set them.
        Platform p = m_backend.platform();
        // The simulated desktop's sound plays sines and its camera a test picture.
        p.media = m_media.get();
        p.audio = m_audio.get();
        p.camera = &m_camera;
        add_common_parts(p, &m_look->icons(), m_look->wallpaper_factory(), m_http);
        return p;
    }
    std::string_view name() const override { return "sim"; }
    const std::string& reason() const override { return m_reason; }

private:
    NoDisplayBackend m_backend;
    std::string m_reason;
    std::unique_ptr<Media> m_media = linux_os::make_ffmpeg_media();
    // Built from m_backend's clock, so m_backend has to stay declared above it: members are
    // initialised in declaration order and destroyed in reverse.
    std::unique_ptr<sim::SimAudio> m_audio = std::make_unique<sim::SimAudio>(m_backend.clock);
    sim::SimCamera m_camera;
    std::unique_ptr<sim::SimDesktopLook> m_look;
    std::shared_ptr<HttpClient> m_http = std::make_shared<linux_os::CurlHttpClient>();
};

// Takes over an X connection that is already open, so a failed connection is dealt with in
// open_desktop_backend and never reaches this class.
class X11DesktopBackend final : public DesktopBackend {
public:
    X11DesktopBackend(std::unique_ptr<x11::X11Connection> conn, const DesktopBackendOptions& o,
                      std::string reason)
        : m_backend(std::move(conn), o.registry_file, o.trash, o.autostart),
          m_reason(std::move(reason)),
          m_look(x11_desktop_look(o)) {}
    Platform platform() override {
        Platform p = m_backend.platform();
        p.media = m_media.get();
        p.audio = m_audio.get();
        p.camera = &m_camera;
        // The look was settled once in the constructor, so repeated calls hand out the same icons
        // object.
        if (m_look.settings) {
            add_common_parts(p, m_look.settings->icons(), m_look.settings->wallpaper_factory(),
                             m_http);
        } else {
            add_common_parts(p, &m_look.sim->icons(), m_look.sim->wallpaper_factory(), m_http);
        }
        return p;
    }
    std::string_view name() const override { return "x11"; }
    const std::string& reason() const override { return m_reason; }

private:
    x11::X11Backend m_backend;
    std::string m_reason;
    std::unique_ptr<Media> m_media = linux_os::make_ffmpeg_media();
    // The desktop's sound server and the user's camera.
    std::unique_ptr<Audio> m_audio = linux_os::make_pulse_audio();
    linux_os::V4l2Camera m_camera;
    X11DesktopLook m_look;
    std::shared_ptr<HttpClient> m_http = std::make_shared<linux_os::CurlHttpClient>();
};

// Like the X11 wrapper, including its choice of look, but the camera entry is left as the inner
// backend set it. `portal` may be null, when the Wayland backend is insisted on and connecting to
// the portal failed.
class WaylandDesktopBackend final : public DesktopBackend {
public:
    WaylandDesktopBackend(std::unique_ptr<wayland::WaylandConnection> conn,
                          std::unique_ptr<wayland::Portal> portal, const DesktopBackendOptions& o,
                          std::string reason)
        : m_backend(std::move(conn), std::move(portal), o.registry_file, o.trash, o.autostart),
          m_reason(std::move(reason)),
          m_look(x11_desktop_look(o)) {}
    Platform platform() override {
        Platform p = m_backend.platform();
        p.media = m_media.get();
        p.audio = m_audio.get();
        if (m_look.settings) {
            add_common_parts(p, m_look.settings->icons(), m_look.settings->wallpaper_factory(),
                             m_http);
        } else {
            add_common_parts(p, &m_look.sim->icons(), m_look.sim->wallpaper_factory(), m_http);
        }
        return p;
    }
    std::string_view name() const override { return "wayland"; }
    const std::string& reason() const override { return m_reason; }

private:
    wayland::WaylandBackend m_backend;
    std::string m_reason;
    std::unique_ptr<Media> m_media = linux_os::make_ffmpeg_media();
    std::unique_ptr<Audio> m_audio = linux_os::make_pulse_audio();
    X11DesktopLook m_look;
    std::shared_ptr<HttpClient> m_http = std::make_shared<linux_os::CurlHttpClient>();
};

}  // namespace

// Each branch either sets `chosen` or leaves it null for the next step, and the last step always
// sets it, so the result is never null. Options win over environment variables. A forced name
// other than sim, x11 or wayland behaves as if nothing were forced.
std::unique_ptr<DesktopBackend> open_desktop_backend(DesktopBackendOptions options) {
    const std::string display = options.display.value_or(env_or_empty("DISPLAY"));
    const std::string wayland_display =
        options.wayland_display.value_or(env_or_empty("WAYLAND_DISPLAY"));
    const std::string forced = options.backend.value_or(env_or_empty("ZV_BACKEND"));
    std::unique_ptr<DesktopBackend> chosen;
    // Why a Wayland session runs through XWayland instead (empty: it was not tried).
    std::string not_wayland;
    if (forced == "sim") {
        chosen = std::make_unique<SimDesktopBackend>(options, "ZV_BACKEND=sim");
    } else if (forced != "x11" && !wayland_display.empty()) {
        // A Wayland session: its compositor, whose screen only the Screenshot portal shows. A
        // desktop without that portal keeps XWayland, where captures still work, unless
        // ZV_BACKEND=wayland insists.
        auto conn = wayland::WaylandConnection::open(wayland_display);
        // These two record separate things: `portal` holds whatever connection was made, and
        // `no_portal` stays empty only if that connection also reports a Screenshot interface.
        std::unique_ptr<wayland::Portal> portal;
        std::string no_portal;
        if (conn) {
            auto connected = wayland::Portal::connect();
            if (!connected) {
                no_portal = core::format_core_error(connected.error());
            } else if (!(*connected)->version("org.freedesktop.portal.Screenshot")) {
                no_portal = "the desktop offers no Screenshot portal";
            }
            // The connection is kept even when the Screenshot interface is lacking, since a forced
            // Wayland backend still receives it.
            if (connected) portal = std::move(*connected);
        }
        // With a compositor but no Screenshot portal, an unforced run goes on to X11 below, while
        // a forced one stays here and has the lack added to its reason.
        if (conn && (no_portal.empty() || forced == "wayland")) {
            std::string reason =
                fmt::format("the Wayland compositor at {} answers", wayland_display);
            if (!no_portal.empty()) reason += fmt::format(" ({}: no capture works)", no_portal);
            chosen = std::make_unique<WaylandDesktopBackend>(std::move(*conn), std::move(portal),
                                                             options, std::move(reason));
        } else {
            // If the compositor did answer, this branch is reached only with `no_portal` filled,
            // so either source gives the explanation.
            not_wayland = conn ? no_portal : core::format_core_error(conn.error());
            // A forced Wayland run gets here only when the compositor could not be opened. It then
            // takes the simulated desktop and does not try X11, because `chosen` is set.
            if (forced == "wayland")
                chosen = std::make_unique<SimDesktopBackend>(options, not_wayland);
        }
    }
    if (!chosen) {
        // Carries the Wayland failure into the final reason. With no DISPLAY and no Screenshot
        // interface, the reason reads "DISPLAY is not set (the desktop offers no Screenshot
        // portal)". It is empty when Wayland was not tried.
        const std::string instead = not_wayland.empty() ? "" : fmt::format(" ({})", not_wayland);
        if (display.empty()) {
            chosen = std::make_unique<SimDesktopBackend>(options, "DISPLAY is not set" + instead);
        } else if (auto conn = x11::X11Connection::open(display); !conn) {
            chosen = std::make_unique<SimDesktopBackend>(
                options, fmt::format("{}{}", core::format_core_error(conn.error()), instead));
        } else {
            chosen = std::make_unique<X11DesktopBackend>(
                std::move(*conn), options,
                fmt::format("the X server at {} answers{}", display, instead));
        }
    }
    // All three backends are logged under the same X11 target, so the name in the message is what
    // tells them apart.
    core::log_info(core::log_target::kPlatformX11, "desktop backend {}: {}", chosen->name(),
                   chosen->reason());
    return chosen;
}

}  // namespace zv::platform
