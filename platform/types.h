#pragma once
// Values shared by every platform interface: window identities, operating-system error codes,
// raw rectangle edges, modifier flags and the key codes the engine names.

#include <compare>
#include <cstdint>
#include <expected>

#include "zv-core/geometry.h"

namespace zv::platform {

using core::Point;
using core::Rect;

// A top-level window: another program's window or one of our own surfaces. 0 is no window.
struct WindowId {
    std::uint64_t value = 0;
    explicit operator bool() const { return value != 0; }
    auto operator<=>(const WindowId&) const = default;
};

// The operating system's numeric error code of a failed call, as the log texts show it.
struct OsError {
    std::uint32_t code = 0;
    bool operator==(const OsError&) const = default;
};
template <typename T>
using OsResult = std::expected<T, OsError>;
using OsStatus = OsResult<void>;
inline std::unexpected<OsError> os_fail(std::uint32_t code) {
    return std::unexpected(OsError{code});
}

// Rectangle edges as a backend reports them (right and bottom exclusive). They may be inverted;
// callers turn them into a `Rect` with `rect_from_edges`, which never overflows.
struct Edges {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    bool operator==(const Edges&) const = default;
};
inline Rect to_rect(const Edges& e) {
    return core::rect_from_edges(e.left, e.top, e.right, e.bottom);
}
inline Edges to_edges(const Rect& r) {
    return Edges{r.x, r.y, static_cast<std::int32_t>(r.right()),
                 static_cast<std::int32_t>(r.bottom())};
}

// Modifier flags of a key combination, combined with bitwise or.
inline constexpr std::uint32_t kModAlt = 1;
inline constexpr std::uint32_t kModCtrl = 2;
inline constexpr std::uint32_t kModShift = 4;
inline constexpr std::uint32_t kModWin = 8;
inline constexpr std::uint32_t kModMask = kModAlt | kModCtrl | kModShift | kModWin;

// Key codes: the virtual-key numbers the hotkey table and the key filters are written in.
using KeyCode = std::uint32_t;
inline constexpr KeyCode kKeyLeftButton = 0x01;
inline constexpr KeyCode kKeyRightButton = 0x02;
inline constexpr KeyCode kKeyMiddleButton = 0x04;
inline constexpr KeyCode kKeyBackspace = 0x08;
inline constexpr KeyCode kKeyTab = 0x09;
inline constexpr KeyCode kKeyEnter = 0x0D;
inline constexpr KeyCode kKeyShift = 0x10;
inline constexpr KeyCode kKeyControl = 0x11;
inline constexpr KeyCode kKeyAlt = 0x12;
inline constexpr KeyCode kKeyEscape = 0x1B;
inline constexpr KeyCode kKeySpace = 0x20;
inline constexpr KeyCode kKeyPrintScreen = 0x2C;
inline constexpr KeyCode kKeyDelete = 0x2E;
inline constexpr KeyCode kKeyLeftWin = 0x5B;
inline constexpr KeyCode kKeyRightWin = 0x5C;
inline constexpr KeyCode kKeyF1 = 0x70;
inline constexpr KeyCode kKeyLeftShift = 0xA0;
inline constexpr KeyCode kKeyRightShift = 0xA1;
inline constexpr KeyCode kKeyLeftControl = 0xA2;
inline constexpr KeyCode kKeyRightControl = 0xA3;
inline constexpr KeyCode kKeyLeftAlt = 0xA4;
inline constexpr KeyCode kKeyRightAlt = 0xA5;

// The modifier flag a key stands for, 0 for other keys.
constexpr std::uint32_t modifier_of_key(KeyCode key) {
    switch (key) {
        case kKeyAlt:
        case kKeyLeftAlt:
        case kKeyRightAlt:
            return kModAlt;
        case kKeyControl:
        case kKeyLeftControl:
        case kKeyRightControl:
            return kModCtrl;
        case kKeyShift:
        case kKeyLeftShift:
        case kKeyRightShift:
            return kModShift;
        case kKeyLeftWin:
        case kKeyRightWin:
            return kModWin;
        default:
            return 0;
    }
}

enum class MouseButton : std::uint8_t { Left, Right, Middle };

// One notch of the mouse wheel.
inline constexpr std::int32_t kWheelNotch = 120;

}  // namespace zv::platform
