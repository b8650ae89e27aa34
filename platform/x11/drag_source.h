#pragma once
// Dragging out on an X server: an XDND source. The drag loop runs on the calling thread over the
// source's own connection. It samples the pointer and the keyboard (the program's own windows
// keep the implicit grab of the pressed button, so the loop cannot take the pointer), asks the
// drop source once per round, talks XDND to the aware window under the pointer and answers that
// window's requests for the XdndSelection: text/uri-list from the data object's file list, and
// image/png when it holds a "PNG" block.

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/drag_source.h"
#include "zv-core/error.h"

namespace zv::platform::x11 {

// The XDND version the source speaks.
inline constexpr std::uint32_t kXdndVersion = 5;
// How often the loop samples the pointer and keyboard while nothing else happens.
inline constexpr int kDragSampleMs = 15;
// How long a drop waits for the target's XdndFinished (answering its requests meanwhile).
inline constexpr int kDropFinishTimeoutMs = 10'000;
// The code `do_drag` fails with when the X connection is gone.
inline constexpr std::uint32_t kDragConnectionLost = 0x80004005;

class X11DragSource final : public DragSource {
public:
    // The name a registered format number stands for (the clipboard's registry); null: none.
    using FormatNames = std::function<std::optional<std::string>(std::uint32_t)>;

    static core::Result<std::unique_ptr<X11DragSource>> connect(const char* display,
                                                                FormatNames names);
    ~X11DragSource() override;
    X11DragSource(const X11DragSource&) = delete;
    X11DragSource& operator=(const X11DragSource&) = delete;

    bool buttons_swapped() override;
    bool button_down(MouseButton button) override;
    bool enter() override;
    void leave() override;
    bool set_drag_image(DragData& data, const DragImage& image) override;
    std::expected<DragResult, std::uint32_t> do_drag(DragData& data, DropSource& source,
                                                     std::uint32_t allowed_effects) override;
    Point cursor() override;
    void wake(Point cursor) override;

    // The source's own window (what XDND messages name as the source).
    xcb_window_t window() const { return m_window; }

    struct Loop;

private:
    X11DragSource() = default;
    xcb_atom_t atom(const char* name);
    std::optional<xcb_query_pointer_reply_t> pointer();

    xcb_connection_t* m_conn = nullptr;
    xcb_window_t m_root = 0;
    xcb_window_t m_window = 0;
    xcb_atom_t m_wake_atom = 0;
    FormatNames m_names;
    std::atomic<bool> m_running{false};
};

}  // namespace zv::platform::x11
