#include "platform/desktop_backend.h"

#include <cstdlib>

#include "platform/linux/backend.h"
#include "platform/linux/ffmpeg_media.h"
#include "platform/linux/pulse_audio.h"
#include "platform/sim/media.h"
#include "platform/x11/backend.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::platform {

namespace {

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

class SimDesktopBackend final : public DesktopBackend {
public:
    SimDesktopBackend(const DesktopBackendOptions& o, std::string reason)
        : m_backend(o.registry_file, o.trash, o.autostart), m_reason(std::move(reason)) {}
    Platform platform() override {
        Platform p = m_backend.platform();
        // The simulated desktop's sound plays sines and its camera a test picture.
        p.media = m_media.get();
        p.audio = m_audio.get();
        p.camera = &m_camera;
        return p;
    }
    std::string_view name() const override { return "sim"; }
    const std::string& reason() const override { return m_reason; }

private:
    linux_os::LinuxBackend m_backend;
    std::string m_reason;
    std::unique_ptr<Media> m_media = linux_os::make_ffmpeg_media();
    std::unique_ptr<sim::SimAudio> m_audio = std::make_unique<sim::SimAudio>(m_backend.clock);
    sim::SimCamera m_camera;
};

class X11DesktopBackend final : public DesktopBackend {
public:
    X11DesktopBackend(std::unique_ptr<x11::X11Connection> conn, const DesktopBackendOptions& o,
                      std::string reason)
        : m_backend(std::move(conn), o.registry_file, o.trash, o.autostart),
          m_reason(std::move(reason)) {}
    Platform platform() override {
        Platform p = m_backend.platform();
        p.media = m_media.get();
        p.audio = m_audio.get();
        return p;
    }
    std::string_view name() const override { return "x11"; }
    const std::string& reason() const override { return m_reason; }

private:
    x11::X11Backend m_backend;
    std::string m_reason;
    std::unique_ptr<Media> m_media = linux_os::make_ffmpeg_media();
    // The desktop's sound server; the camera stays unavailable on this backend.
    std::unique_ptr<Audio> m_audio = linux_os::make_pulse_audio();
};

}  // namespace

std::unique_ptr<DesktopBackend> open_desktop_backend(DesktopBackendOptions options) {
    const std::string display = options.display.value_or(env_or_empty("DISPLAY"));
    const std::string forced = options.backend.value_or(env_or_empty("ZV_BACKEND"));
    std::unique_ptr<DesktopBackend> chosen;
    if (forced == "sim") {
        chosen = std::make_unique<SimDesktopBackend>(options, "ZV_BACKEND=sim");
    } else if (display.empty()) {
        chosen = std::make_unique<SimDesktopBackend>(options, "DISPLAY is not set");
    } else if (auto conn = x11::X11Connection::open(display); !conn) {
        chosen = std::make_unique<SimDesktopBackend>(
            options, fmt::format("{}", core::format_core_error(conn.error())));
    } else {
        chosen = std::make_unique<X11DesktopBackend>(
            std::move(*conn), options, fmt::format("the X server at {} answers", display));
    }
    core::log_info(core::log_target::kPlatformX11, "desktop backend {}: {}", chosen->name(),
                   chosen->reason());
    return chosen;
}

}  // namespace zv::platform
