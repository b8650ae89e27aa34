#pragma once
// The desktop portals (org.freedesktop.portal.Desktop on the session bus) that give a Wayland
// program what the compositor keeps to itself: the screen's pixels (Screenshot), and whether the
// desktop offers global shortcuts (GlobalShortcuts). Each request waits for the portal's Response
// signal on a private main context of the calling thread, so any thread may ask.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zv-core/image.h"

typedef struct _GDBusConnection GDBusConnection;

namespace zv::platform::wayland {

class Portal {
public:
    // Connects to the session bus; fails with a description when there is none.
    static std::expected<std::unique_ptr<Portal>, std::string> connect();
    ~Portal();
    Portal(const Portal&) = delete;
    Portal& operator=(const Portal&) = delete;

    // The version of a portal interface ("org.freedesktop.portal.Screenshot"); absent when the
    // desktop does not offer it.
    std::optional<std::uint32_t> version(std::string_view interface);

    // A non-interactive screenshot of every output: the file the portal wrote. Fails with a
    // description (the portal is missing, refused, or answered nothing usable).
    std::expected<std::filesystem::path, std::string> screenshot_file();
    // The same screenshot, read into pixels (the desktop's layout, every output).
    std::expected<core::Image, std::string> screenshot();

private:
    explicit Portal(GDBusConnection* bus) : m_bus(bus) {}
    GDBusConnection* m_bus = nullptr;
    std::uint64_t m_token = 0;
};

// The local path of a "file://" address as the portal answers it (percent-escapes decoded);
// absent for any other scheme or a malformed address.
std::optional<std::filesystem::path> path_of_file_uri(std::string_view uri);

}  // namespace zv::platform::wayland
