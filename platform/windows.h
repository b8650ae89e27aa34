#pragma once
// Other programs' top-level windows, as raw facts. Every query answers for the
// moment it is made; a window can be gone by the next call.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace zv::platform {

// The cheap facts about a window, read together.
struct WindowAttributes {
    bool visible = false;
    bool minimised = false;
    std::uint32_t pid = 0;       // 0 when the window is gone
    bool click_through = false;  // input passes through it to what lies below
    // Set for a layered window whose constant alpha can be read and is in use.
    std::optional<std::uint8_t> layered_alpha;
    // Whether the compositor hides the window; absent when that cannot be asked.
    std::optional<bool> cloaked;
    bool operator==(const WindowAttributes&) const = default;
};

class Windows {
public:
    virtual ~Windows() = default;
    // Whether the desktop tells other programs' windows at all; where it does not (a Wayland
    // compositor that keeps them to itself) every list is empty and nothing offers to pick one.
    virtual bool tells_windows() { return true; }
    virtual std::optional<WindowId> foreground() = 0;
    // The top-level window a window belongs to; absent when there is none.
    virtual std::optional<WindowId> root(WindowId w) = 0;
    virtual bool exists(WindowId w) = 0;
    // Every top-level window, ours included, frontmost first.
    virtual std::vector<WindowId> top_level() = 0;
    virtual WindowAttributes attributes(WindowId w) = 0;
    // Empty when the window gives none.
    virtual std::string class_name(WindowId w) = 0;
    virtual std::string title(WindowId w) = 0;
    // The visible bounds, without invisible resize borders and shadow; absent on failure.
    virtual std::optional<Edges> frame_bounds(WindowId w) = 0;
    // The bounds including invisible borders; absent on failure.
    virtual std::optional<Edges> window_rect(WindowId w) = 0;
};

}  // namespace zv::platform
