#pragma once
// What the selection overlay is told before it opens: its texts, its font face, the fixed sizes
// that S cycles through, the reference colour of the loupe and the switches it starts with. The
// application builds one block from the settings and the string catalogue; the capture run copies
// it and changes entries per mode (hint, magnifier, detection, the two start flags).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zv-core/config/config.h"

namespace zv::desktop {

// One entry of the fixed sizes, in physical pixels.
struct OverlaySize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const OverlaySize&) const = default;
};

struct OverlayOptions {
    std::string hint;  // the general hint line (or the mode's own hint)
    // The mode's hint where the desktop tells no program where windows are, so a click picks
    // none; empty: `hint` without its window-click part.
    std::string hint_without_windows;
    std::string confirm_hint;  // shown while an adjustable selection is on screen
    std::string color_copied;  // with the placeholder "{hex}"
    std::string font_face;     // every overlay font's face
    std::vector<OverlaySize> fixed_sizes;
    std::string fixed_hint;   // with the placeholder "{size}"
    std::string color_hint;   // with the placeholder "{format}"
    std::string color_added;  // with the placeholders "{hex}" and "{n}"
    std::string copy_failed;
    std::optional<std::uint32_t> reference_color;  // 0xRRGGBB, the loupe's contrast partner
    bool show_magnifier = false;
    bool show_crosshair = false;
    bool detect_windows = false;
    bool detect_elements = false;
    bool confirm_region = false;  // a dragged rectangle stays for adjusting
    bool start_fixed = false;     // the run starts with the first fixed size chosen
    bool start_color = false;     // the run is a colour-picking run
    core::ColorFormat color_format = core::ColorFormat::Hex;

    bool operator==(const OverlayOptions&) const = default;
};

}  // namespace zv::desktop
