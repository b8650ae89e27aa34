#pragma once
// What the user asked to capture. Hotkeys, the tray, the command line and the pages request
// captures by mode; the capture service runs one capture per mode and names it in every result.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zv::core {

// The order is the variant index used throughout. Monitor also needs a monitor index, which
// travels beside the mode where a monitor capture is requested.
enum class CaptureMode : std::uint8_t {
    Region,
    ActiveWindow,
    Fullscreen,
    Monitor,
    AllMonitors,
    LastRegion,
    FixedSize,
    Scrolling,
    ScrollingHorizontal,
    Text,
    Gif,
    Video,
    Color,
};

inline constexpr std::size_t kCaptureModeCount = 13;

inline constexpr std::array<CaptureMode, kCaptureModeCount> kCaptureModes = {
    CaptureMode::Region,    CaptureMode::ActiveWindow, CaptureMode::Fullscreen,
    CaptureMode::Monitor,   CaptureMode::AllMonitors,  CaptureMode::LastRegion,
    CaptureMode::FixedSize, CaptureMode::Scrolling,    CaptureMode::ScrollingHorizontal,
    CaptureMode::Text,      CaptureMode::Gif,          CaptureMode::Video,
    CaptureMode::Color,
};

// The JSON name ("region", "activeWindow", ..., "color").
std::string_view capture_mode_name(CaptureMode mode);
// The mode of a JSON name, matched exactly and case-sensitively; none for any other text.
std::optional<CaptureMode> capture_mode_from_name(std::string_view name);
// The variant name as log lines show it ("Region", "ActiveWindow", ...); a monitor capture's
// index is added by whoever holds it ("Monitor(2)").
std::string_view capture_mode_variant(CaptureMode mode);

// A mode together with the data it carries: the monitor index of a Monitor capture (0 and unused
// for every other mode). This is what requests, results and records hold. It converts from a
// plain mode, and compares equal to a plain mode of its own kind (whatever monitor it names).
struct CaptureModeValue {
    CaptureMode kind = CaptureMode::Region;
    std::size_t index = 0;

    constexpr CaptureModeValue() = default;
    constexpr CaptureModeValue(CaptureMode k) : kind(k) {}  // NOLINT: implicit on purpose
    constexpr CaptureModeValue(CaptureMode k, std::size_t i) : kind(k), index(i) {}
    static constexpr CaptureModeValue monitor(std::size_t i) { return {CaptureMode::Monitor, i}; }

    constexpr bool is(CaptureMode k) const { return kind == k; }
    constexpr bool operator==(const CaptureModeValue& o) const {
        return kind == o.kind && (kind != CaptureMode::Monitor || index == o.index);
    }
    constexpr bool operator==(CaptureMode k) const { return kind == k; }
};

}  // namespace zv::core
