#pragma once
// The clipboard on a Wayland desktop, through the core protocol's data device on our own
// connection (the same selection GTK's clipboard sets). A transaction collects its blocks;
// `close` offers them as a new selection in the forms other programs ask for, as on X11: text as
// text/plain;charset=utf-8 and UTF8_STRING, images as image/png and image/bmp, file lists as
// text/uri-list and x-special/gnome-copied-files, HTML as text/html. Each request is answered on
// a thread of its own, so a slow reader never holds up the compositor's events.
//
// The compositor takes a new selection only with the serial of a recent input event of ours (a
// click or key on one of our surfaces): after a selection on the overlay it does; a capture
// started from the command line with none of our windows used may be refused, which the log
// says. `get` answers our own blocks while we hold the selection; another program's clipboard
// is not read.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/wayland/connection.h"
#include "platform/wayland/surfaces.h"

struct wl_data_device;
struct wl_data_source;

namespace zv::platform::wayland {

inline constexpr std::uint32_t kWaylandClipboardBusy = 5;
inline constexpr std::uint32_t kWaylandClipboardNotOpen = 1418;
inline constexpr std::uint32_t kWaylandClipboardNoDevice = 1400;

// The forms a transaction's blocks are offered in: MIME type, then its bytes. `names` gives the
// name a registered format was registered under.
using ClipboardOffer = std::map<std::string, std::shared_ptr<const std::vector<std::uint8_t>>>;
ClipboardOffer offer_of_blocks(const std::map<std::uint32_t, std::vector<std::uint8_t>>& blocks,
                               const std::map<std::uint32_t, std::string>& names);

class WaylandClipboard final : public Clipboard {
public:
    WaylandClipboard(WaylandConnection& conn, WaylandSurfaces& surfaces);
    ~WaylandClipboard() override;
    WaylandClipboard(const WaylandClipboard&) = delete;
    WaylandClipboard& operator=(const WaylandClipboard&) = delete;

    OsStatus open() override;
    OsStatus empty() override;
    std::uint32_t register_format(std::string_view name) override;
    std::expected<void, ClipboardPutFailure> put(std::uint32_t format,
                                                 std::span<const std::uint8_t> bytes) override;
    std::optional<std::vector<std::uint8_t>> get(std::uint32_t format) override;
    void close() override;

    // Listener entry points, on the event thread.
    void on_send(wl_data_source* source, const char* mime, int fd);
    void on_cancelled(wl_data_source* source);

private:
    WaylandConnection& m_conn;
    WaylandSurfaces& m_surfaces;
    std::mutex m_mutex;
    bool m_open = false;
    bool m_emptied = false;
    std::map<std::uint32_t, std::vector<std::uint8_t>> m_puts;
    std::map<std::string, std::uint32_t> m_formats;       // by lower-cased name
    std::map<std::uint32_t, std::string> m_format_names;  // as first spelled
    wl_data_device* m_device = nullptr;
    wl_data_source* m_source = nullptr;  // the selection we hold; null when none
    std::map<std::uint32_t, std::vector<std::uint8_t>> m_held;  // its blocks
    ClipboardOffer m_offer;                                     // its forms
    bool m_said_no_serial = false;
};

}  // namespace zv::platform::wayland
