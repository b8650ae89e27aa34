#pragma once
// Fonts of the capture windows (overlay, countdown, bubbles): where they come from and the cache a
// window keeps for the length of its life, one font per weight and pixel height.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "zv-core/text.h"

namespace zv::desktop {

// Opens a font for a spec. Tests hand in the block font so that text lands where they expect.
using FontSource = std::function<std::unique_ptr<core::Font>(const core::FontSpec&)>;

// The DejaVu face standing in for the requested face; the block font when none can be loaded, so a
// window always has something to draw with.
inline std::unique_ptr<core::Font> open_window_font(const core::FontSpec& spec) {
    if (auto f = core::open_font(spec)) return std::move(*f);
    return core::make_block_font();
}

// A size in pixels at 96 dpi scaled to `dpi`: (v x dpi + 48) / 96, in 64-bit integers.
constexpr std::int32_t scale_for_dpi(std::int64_t v, std::uint32_t dpi) {
    return static_cast<std::int32_t>((v * dpi + 48) / 96);
}

class FontCache {
public:
    FontCache(FontSource source, std::string face)
        : m_source(source ? std::move(source) : FontSource(open_window_font)),
          m_face(std::move(face)) {}

    // The font of that weight and character height (already scaled), opened on first use.
    core::Font& get(std::uint32_t weight, std::int32_t pixel_height) {
        const auto key = std::make_pair(weight, pixel_height);
        auto it = m_fonts.find(key);
        if (it == m_fonts.end()) {
            std::unique_ptr<core::Font> f =
                m_source(core::FontSpec{m_face, weight, static_cast<float>(pixel_height)});
            if (!f) f = core::make_block_font();
            it = m_fonts.emplace(key, std::move(f)).first;
        }
        return *it->second;
    }
    std::size_t size() const { return m_fonts.size(); }

private:
    FontSource m_source;
    std::string m_face;
    std::map<std::pair<std::uint32_t, std::int32_t>, std::unique_ptr<core::Font>> m_fonts;
};

}  // namespace zv::desktop
