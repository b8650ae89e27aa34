#pragma once
// The desktop portals (org.freedesktop.portal.Desktop on the session bus) that give a Wayland
// program what the compositor keeps to itself: the screen's pixels (Screenshot), and whether the
// desktop offers global shortcuts (GlobalShortcuts). Each request waits for the portal's Response
// signal on a private main context of the calling thread, so any thread may ask.
//
// Only the portal is believed: a request goes to the unique bus name that owns the portal's name,
// its handle token is random, and only a Response from that unique name on the request's own
// object counts, so no other client of the session bus can answer for the portal. The file a
// screenshot answers must be a regular file (not a link, a FIFO or a device) inside one of the
// folders the desktop's portals write screenshots to, no larger than a PNG of the desktop's
// pixels can be; it is read once and deleted.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zv-core/error.h"
#include "zv-core/image.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace zv::platform::wayland {

// The portal's answer to one request: 0 done, 1 cancelled by the user, 2 ended otherwise, and
// the results it sent (a{sv}, owned; null when none).
struct PortalAnswer {
    std::uint32_t code = 2;
    GVariant* results = nullptr;
    PortalAnswer() = default;
    PortalAnswer(PortalAnswer&& other) noexcept;
    PortalAnswer& operator=(PortalAnswer&&) = delete;
    ~PortalAnswer();
};

// A token for a request's or a session's object nobody else can guess: 128 random bits in hex.
std::string portal_token();

// Calls `method` of the portal's `interface` over `bus` with the arguments `arguments` makes for
// the request's handle token (which goes into their options) and waits for the portal's answer,
// believing only a Response from the unique name that owns the portal's name, on the request's
// own object. Fails with an error whose text says why when the portal is missing, refuses the call
// or never answers. `what` names the portal in a failure's words ("screen cast").
core::Result<PortalAnswer> portal_call(
    GDBusConnection* bus, const char* interface, const char* method,
    const std::function<GVariant*(const std::string& token)>& arguments, std::string_view what);

class Portal {
public:
    // Connects to the session bus; fails with an error that says why when there is none. A
    // screenshot's file must lie inside one of `answer_folders` (default_answer_folders when
    // absent).
    static core::Result<std::unique_ptr<Portal>> connect(
        std::optional<std::vector<std::filesystem::path>> answer_folders = std::nullopt);
    ~Portal();
    Portal(const Portal&) = delete;
    Portal& operator=(const Portal&) = delete;

    // The folders the desktops' Screenshot portals write their files into: the user's pictures
    // folder (and the home folder, where a desktop without one writes), the temporary folder and
    // the session's runtime folder.
    static std::vector<std::filesystem::path> default_answer_folders();

    // The version of a portal interface ("org.freedesktop.portal.Screenshot"); absent when the
    // desktop does not offer it.
    std::optional<std::uint32_t> version(std::string_view interface);
    // A uint32 property of a portal interface ("AvailableCursorModes"); absent when the desktop
    // does not offer it.
    std::optional<std::uint32_t> property(std::string_view interface, const char* name);

    // A non-interactive screenshot of every output, as the PNG file's bytes; the file is gone
    // afterwards. `max_pixels` bounds the picture (and so the bytes read). Fails with an error
    // whose text says why in the user's words (the portal is missing, refused, or answered
    // nothing usable; kScreenshotCancelled when the user cancelled). `interactive` lets the desktop
    // ask the user first what to take (GNOME's dialog: the screen, the current window or an area).
    core::Result<std::vector<std::uint8_t>> screenshot_png(std::uint64_t max_pixels,
                                                           bool interactive = false);
    // The same screenshot, decoded (the desktop's layout, every output, or what the user chose).
    core::Result<core::Image> screenshot(std::uint64_t max_pixels, bool interactive = false);
    // The failure's text of a screenshot the user cancelled in the desktop's dialog.
    static constexpr std::string_view kScreenshotCancelled = "the screenshot was cancelled";

    // portal_call over this connection.
    core::Result<PortalAnswer> request(
        const char* interface, const char* method,
        const std::function<GVariant*(const std::string& token)>& arguments,
        std::string_view what) {
        return portal_call(m_bus, interface, method, arguments, what);
    }
    // The PipeWire connection of a started ScreenCast session, as a file descriptor of ours.
    core::Result<int> open_pipewire_remote(const std::string& session);
    // Ends a portal session (its streams stop); a session already gone is no failure.
    void close_session(const std::string& session);
    // The session object the portal makes for `token`.
    std::string session_path(std::string_view token) const;

private:
    Portal(GDBusConnection* bus, std::vector<std::filesystem::path> folders)
        : m_bus(bus), m_folders(std::move(folders)) {}
    // Reads and deletes the file the portal answered, after the checks above.
    core::Result<std::vector<std::uint8_t>> take_file(const std::filesystem::path& file,
                                                      std::uint64_t max_bytes);

    GDBusConnection* m_bus = nullptr;
    std::vector<std::filesystem::path> m_folders;
};

// The local path of a "file://" address as the portal answers it (percent-escapes decoded);
// absent for any other scheme or a malformed address.
std::optional<std::filesystem::path> path_of_file_uri(std::string_view uri);

// The most bytes a PNG file of `pixels` pixels takes, stored without compression at 16 bits a
// channel, with room for its chunks and metadata.
std::uint64_t png_file_bound(std::uint64_t pixels);

}  // namespace zv::platform::wayland
