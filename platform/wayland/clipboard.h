#pragma once
// The clipboard on a Wayland desktop. A transaction collects its blocks; `close` offers them as
// a new selection in the forms other programs ask for, as on X11: text as
// text/plain;charset=utf-8 and UTF8_STRING, images as image/png and image/bmp, file lists as
// text/uri-list and x-special/gnome-copied-files, HTML as text/html. Each request is answered on
// a thread of its own, so a slow reader of a large picture never holds up the compositor's
// events nor the program.
//
// Where the compositor offers a data control (ext_data_control_v1, or the wlroots one that sway,
// the other wlroots compositors and KDE's kwin offer), the selection is set through it, which
// needs no surface and no input serial. Elsewhere it goes through the core protocol's data device
// on our own connection. A compositor such as GNOME's takes it only from the client with the
// keyboard focus and cancels it otherwise, so `close` maps a small window of its own there that
// takes the focus, sets the selection with the serial of that focus and unmaps it again (the
// selection stays ours and is served until another program takes it). `close` waits for the
// compositor's answer to a round trip asked after the selection, and `refusal` says when the
// selection was dropped by then or no focus came. `get` answers our own blocks while we hold the
// selection; another program's clipboard is not read.

#include <condition_variable>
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
struct wl_keyboard;
struct wl_proxy;
struct wl_surface;
struct wl_registry;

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
    std::optional<std::string> refusal() override;

    // Listener entry points, on the event thread. A source is a wl_data_source or a data
    // control source.
    void on_send(wl_proxy* source, const char* mime, int fd);
    void on_cancelled(wl_proxy* source);
    void on_answer();  // the round trip asked after a new selection came back
    void on_control_global(wl_registry* registry, std::uint32_t name, std::string_view interface,
                           std::uint32_t version);
    void on_control_selection(wl_proxy* offer);
    void on_control_finished();
    void on_keyboard_enter(std::uint32_t serial, wl_surface* surface);
    void on_keyboard_leave(wl_surface* surface);
    void on_keyboard_serial(std::uint32_t serial);

    struct Control;
    struct FocusWindow;

private:
    void drop_source_locked(wl_proxy* source);
    // The serial to set a selection with through the data device: that of the keyboard's entry
    // into `focus`, a window mapped for it; 0 when no focus came.
    std::uint32_t focus_serial(std::unique_ptr<FocusWindow>& focus);
    void destroy_focus_window(std::unique_ptr<FocusWindow> focus);

    WaylandConnection& m_conn;
    WaylandSurfaces& m_surfaces;
    std::mutex m_close_mutex;  // one `close` at a time, held while it waits for the compositor
    std::mutex m_mutex;
    bool m_open = false;
    bool m_emptied = false;
    std::map<std::uint32_t, std::vector<std::uint8_t>> m_puts;
    std::map<std::string, std::uint32_t> m_formats;       // by lower-cased name
    std::map<std::uint32_t, std::string> m_format_names;  // as first spelled
    wl_data_device* m_device = nullptr;
    std::unique_ptr<Control> m_control;  // the data control; null where there is none
    wl_proxy* m_source = nullptr;        // the selection we hold; null when none
    std::condition_variable m_cancel;    // signalled when a source of ours is cancelled or the
                                         // compositor answered after a new selection
    std::uint64_t m_cancels = 0;         // how many were
    std::uint64_t m_answers = 0;         // how many such answers came
    std::optional<std::string> m_refusal;
    wl_keyboard* m_keyboard = nullptr;     // our own view of the keyboard focus
    wl_surface* m_key_surface = nullptr;   // the surface of ours the keyboard entered last
    std::uint32_t m_key_serial = 0;        // the serial of that entry or a later key
    std::condition_variable m_key_change;  // signalled when the keyboard enters a surface of ours
    std::map<std::uint32_t, std::vector<std::uint8_t>> m_held;  // its blocks
    ClipboardOffer m_offer;                                     // its forms
    bool m_said_no_serial = false;
};

}  // namespace zv::platform::wayland
