#pragma once
// The watermark renderer: one watermark description turned into a layer of straight-alpha
// R, G, B, A pixels for a picture of a given size. Text is laid out over a chain of font faces
// (the first sets the line metrics), fitted into the picture, optionally given a soft shadow;
// a logo is resampled to its share of the picture's width. The layer is placed at one of nine
// anchors with a margin, or repeated as rotated tiles over the whole picture. Pure functions.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zv-core/config/config.h"
#include "zv-core/fonts.h"
#include "zv-core/image.h"

namespace zv::core::watermark {

inline constexpr std::uint64_t kMaxTargetPixels = 0x10000000;
inline constexpr std::uint32_t kMinTargetSide = 4;
inline constexpr std::uint64_t kMaxMaskPixels = 67108864;
inline constexpr std::size_t kMaxTiles = 20000;
inline constexpr int kFitTries = 4;
inline constexpr float kMinFittedSize = 4.0f;
inline constexpr float kShadowAlpha = 0.55f;

// A rendered watermark: `w` x `h` R, G, B, A pixels (straight alpha) whose top-left corner lies
// at (x, y) inside the picture.
struct WatermarkLayer {
    std::vector<std::uint8_t> rgba;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
};

struct PlacedGlyph {
    std::size_t face = 0;  // index into the font chain
    std::uint32_t line = 0;
    float x = 0;  // pixels from the start of its line
    std::uint16_t glyph = 0;
    bool operator==(const PlacedGlyph&) const = default;
};

struct TextLayout {
    std::vector<PlacedGlyph> glyphs;
    std::vector<float> line_widths;
    float line_height = 0;
    float ascent = 0;
};

// Lays out the text (lines split at line feeds) at `size` pixels per em; none when the chain is
// empty. Characters no face has are left out and break kerning.
std::optional<TextLayout> layout_watermark_text(std::string_view text,
                                                std::span<const FontFaceHandle> fonts, float size);

// Where a w x h layer goes in a W x H picture for an anchor (not `Tile`) and margin; the margin
// never exceeds half of the free space. May lie partly outside the picture.
struct LayerPosition {
    std::int64_t x = 0;
    std::int64_t y = 0;
};
LayerPosition layer_position(WatermarkPosition position, std::uint32_t margin, std::int64_t W,
                             std::int64_t H, std::int64_t w, std::int64_t h);

// The size a logo is drawn at: `scale` percent of the picture's width, its aspect kept, limited
// to 0.9 of the picture's height (the whole height when tiled).
struct LogoSize {
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    bool operator==(const LogoSize&) const = default;
};
LogoSize logo_size(std::uint32_t scale, std::uint32_t W, std::uint32_t H, std::uint32_t logo_w,
                   std::uint32_t logo_h, bool tile);

// The centres of the tiles that reach a W x H picture for a w x h layer (before rotation), in
// drawing order.
struct TileCentre {
    float x = 0;
    float y = 0;
};
std::vector<TileCentre> tile_centres(std::uint32_t W, std::uint32_t H, float w, float h,
                                     std::int32_t angle, std::uint32_t gap);

// The layer for a normalised spec on a W x H picture, or none (zero opacity, blank text, no
// logo, a picture over 0x10000000 pixels or under 4 on a side, no font, nothing drawable, a text
// block over 67,108,864 pixels). `fonts` is read for text, `logo` for a picture watermark.
std::optional<WatermarkLayer> render_watermark(const Spec& spec, std::uint32_t W, std::uint32_t H,
                                               std::span<const FontFaceHandle> fonts,
                                               const Image* logo);

}  // namespace zv::core::watermark
