#pragma once
// Font faces for watermark text and their discovery in the system font folders. A face answers
// metrics in font units, glyph look-ups and kerning, and rasterises an outline at a scale; faces
// are shared read-only between threads. Discovery picks the chain of faces one text needs: the
// chosen family and weight first, then the East Asian groups in the language's order, then the
// last fallbacks, stopping once every visible character is covered. Loaded faces are cached for
// the process by path and face index.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zv-core/config/config.h"
#include "zv-core/error.h"

namespace zv::core {

inline constexpr std::uint64_t kMaxFontFileBytes = 64ull * 1024 * 1024;

// Coverage of one rasterised glyph: `width` x `height` values from 0 to 1, rows top-down, the
// top-left pixel at (left, top) in whole pixels of the drawing surface.
struct GlyphCoverage {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<float> coverage;
};

class FontFace {
public:
    virtual ~FontFace() = default;
    // Font units per em, none when the face does not say.
    virtual std::optional<std::uint32_t> units_per_em() const = 0;
    virtual float ascender() const = 0;
    virtual float descender() const = 0;  // negative below the baseline
    virtual float line_gap() const = 0;
    // 0 when the face has no glyph for the character.
    virtual std::uint16_t glyph_index(char32_t c) const = 0;
    virtual float advance(std::uint16_t glyph) const = 0;                      // font units
    virtual float kerning(std::uint16_t left, std::uint16_t right) const = 0;  // font units
    // The glyph's outline scaled by `scale` pixels per font unit with its origin at the pen
    // position (x to the right, y the baseline, downwards); none for an empty outline.
    virtual std::optional<GlyphCoverage> rasterize(std::uint16_t glyph, float scale, float pen_x,
                                                   float pen_y) const = 0;
};

using FontFaceHandle = std::shared_ptr<const FontFace>;

// A FreeType face with the given index from font file bytes (TrueType, OpenType, collections).
// Fails with Other "font: …" when the bytes hold no such face.
Result<FontFaceHandle> load_font_face(std::vector<std::uint8_t> bytes, std::uint32_t index);

// A face loaded through the process-wide cache: a face or none (missing, unreadable, over
// 64 MiB, not a font). Misses are remembered until the process ends.
std::optional<FontFaceHandle> load_cached_face(const std::filesystem::path& path,
                                               std::uint32_t index);

// The font folders of this system, searched in order: the system's folders for the DejaVu,
// FreeFont and Noto CJK faces, then the user's own font folder.
std::vector<std::filesystem::path> system_font_folders();

// The candidate font file names of one request, in order.
std::vector<std::string_view> font_candidates(WatermarkFont family, bool bold,
                                              std::string_view language);

// The font chain for a text over the given folders; may be empty. Never fails.
std::vector<FontFaceHandle> find_fonts(std::string_view text, WatermarkFont family, bool bold,
                                       std::string_view language,
                                       std::span<const std::filesystem::path> folders);

// The same over `system_font_folders()`.
std::vector<FontFaceHandle> find_system_fonts(std::string_view text, WatermarkFont family,
                                              bool bold, std::string_view language);

}  // namespace zv::core
