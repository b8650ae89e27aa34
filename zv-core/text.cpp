/*
 * Turns UTF-8 text into glyph masks blended onto a canvas, and measures or shortens that text with
 * the same advances. Opening a font picks a DejaVu file from the face name and weight, loads and
 * sizes it, then wraps it in a font that renders glyphs on demand and caches them. Measuring and
 * drawing both decode to code points first and share one line splitter, so they agree on where
 * lines break. Glyph lookup can change the font's cache, which is why these functions take the
 * font by non-const reference.
 */
#include "zv-core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "zv-core/ascii.h"
#include "zv-core/freetype_face.h"
#include "zv-core/unicode.h"

namespace zv::core {

namespace {

constexpr const char* kDejaVuDir = "/usr/share/fonts/truetype/dejavu";
constexpr std::uint32_t kBoldWeight = 600;
constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kEllipsis = 0x2026;

// Lowercases only the haystack, so the needle must already be lowercase. It is a plain substring
// test: "mono" also matches inside "Monospace".
bool contains_word(std::string_view haystack, std::string_view needle) {
    return ascii_lowercase(haystack).find(needle) != std::string::npos;
}

class FreeTypeFont final : public Font {
public:
    // The face must already have its size set, because the metrics are read here once and kept.
    // They are in 1/64 pixel and rounded up so that no part of the line box is lost: an ascender
    // of 641 gives (641 + 63) / 64 = 11. FreeType's descender is normally negative below the
    // baseline, hence the sign change.
    explicit FreeTypeFont(FreeTypeFace face) : m_ft(std::move(face)), m_face(m_ft.get()) {
        const FT_Size_Metrics& m = m_face->size->metrics;
        m_metrics.ascent = static_cast<std::int32_t>((m.ascender + 63) / 64);
        m_metrics.descent = static_cast<std::int32_t>((-m.descender + 63) / 64);
        m_metrics.line_height = m_metrics.ascent + m_metrics.descent;
    }

    FontMetrics metrics() const override { return m_metrics; }

    // Renders on the first request and answers from the cache afterwards. A glyph that fails to
    // load or render is cached too, as an empty mask with zero advance, so it is not tried again.
    // A code point absent from the font gets index 0, the missing-glyph form.
    const Glyph& glyph(char32_t cp) override {
        if (auto it = m_cache.find(cp); it != m_cache.end()) return it->second;
        Glyph g;
        const FT_UInt index = FT_Get_Char_Index(m_face, cp);
        if (FT_Load_Glyph(m_face, index, FT_LOAD_TARGET_LIGHT) == 0 &&
            FT_Render_Glyph(m_face->glyph, FT_RENDER_MODE_NORMAL) == 0) {
            const FT_GlyphSlot slot = m_face->glyph;
            const FT_Bitmap& bm = slot->bitmap;
            g.left = slot->bitmap_left;
            g.top = slot->bitmap_top;
            g.advance = static_cast<float>(slot->advance.x) / 64.0f;
            // Without a gray bitmap the glyph keeps its advance but no coverage; a space, for
            // instance, moves the pen and draws nothing.
            if (bm.pixel_mode == FT_PIXEL_MODE_GRAY && bm.buffer != nullptr) {
                g.width = bm.width;
                g.height = bm.rows;
                g.coverage = gray_coverage(bm);
            }
        }
        // References to unordered_map elements survive rehashing, so glyphs handed out earlier
        // stay valid as the cache grows. Nothing may erase entries while the font lives.
        return m_cache.emplace(cp, std::move(g)).first->second;
    }

private:
    // Must stay declared before m_face, which the constructor initialises from it.
    FreeTypeFace m_ft;
    FT_Face m_face;
    FontMetrics m_metrics;
    std::unordered_map<char32_t, Glyph> m_cache;
};

bool is_blank(char32_t cp) {
    return cp == U' ' || cp == U'\t' || cp == 0xA0 || (cp >= 0x2000 && cp <= 0x200B) ||
           cp == 0x3000;
}

class BlockFont final : public Font {
public:
    explicit BlockFont(const BlockFontMetrics& m) : m_m(m) {
        m_box.left = m.box_left;
        // The top equals the height, so the bottom edge of the box rests on the baseline.
        m_box.top = m.box_height;
        m_box.width = static_cast<std::uint32_t>(std::max(m.box_width, 0));
        m_box.height = static_cast<std::uint32_t>(std::max(m.box_height, 0));
        m_box.coverage.assign(std::size_t{m_box.width} * m_box.height, 255);
        m_box.advance = static_cast<float>(m.advance);
        m_blank.advance = static_cast<float>(m.advance);
    }
    FontMetrics metrics() const override {
        return {m_m.ascent, m_m.descent, m_m.ascent + m_m.descent};
    }
    const Glyph& glyph(char32_t cp) override { return is_blank(cp) ? m_blank : m_box; }

private:
    BlockFontMetrics m_m;
    Glyph m_box;
    Glyph m_blank;
};

// The advance of one line of code points, in pixels.
float line_advance(Font& font, std::u32string_view line) {
    float pen = 0.0f;
    for (char32_t cp : line) pen += font.glyph(cp).advance;
    return pen;
}

// Calls fn once per line, without the line ending; a single '\r' before the break is dropped too.
// Empty text yields one empty line, and "a\n" yields "a" and then an empty line.
template <typename Fn>
void for_each_line(std::u32string_view text, Fn&& fn) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find(U'\n', start);
        std::u32string_view line = text.substr(
            start, nl == std::u32string_view::npos ? std::u32string_view::npos : nl - start);
        if (!line.empty() && line.back() == U'\r') line.remove_suffix(1);
        fn(line);
        if (nl == std::u32string_view::npos) break;
        start = nl + 1;
    }
}

}  // namespace

std::filesystem::path font_file_for(std::string_view face, std::uint32_t weight) {
    const bool bold = weight >= kBoldWeight;
    std::string family = "DejaVuSans";
    if (contains_word(face, "mono") || contains_word(face, "consolas") ||
        contains_word(face, "courier")) {
        family = "DejaVuSansMono";
    } else if ((contains_word(face, "serif") && !contains_word(face, "sans")) ||
               contains_word(face, "times") || contains_word(face, "georgia") ||
               contains_word(face, "cambria")) {
        family = "DejaVuSerif";
    }
    return std::filesystem::path(kDejaVuDir) / (family + (bold ? "-Bold.ttf" : ".ttf"));
}

Result<std::unique_ptr<Font>> open_font_file(const std::filesystem::path& file,
                                             float pixel_height) {
    // Written as a negated comparison so that NaN is rejected along with zero and negative sizes.
    if (!(pixel_height > 0.0f) || pixel_height > 4096.0f) {
        return fail(CoreError::other(fmt::format("font size {} out of range", pixel_height)));
    }
    auto face = FreeTypeFace::open_file(file);
    if (!face) {
        if (face.error() == FreeTypeFailure::Engine) {
            return fail(CoreError::other("font engine unavailable"));
        }
        return fail(CoreError::other(fmt::format("cannot load font {}", file.string())));
    }
    // FreeType takes sizes in 1/64 point, and at 72 dpi a point is one pixel, so 13.0 becomes 832
    // and gives a 13 pixel em. This has to happen before the font object is built, since its
    // constructor reads the scaled metrics.
    const auto size = static_cast<FT_F26Dot6>(std::lround(pixel_height * 64.0f));
    if (FT_Set_Char_Size(face->get(), 0, size, 72, 72) != 0) {
        return fail(CoreError::other(fmt::format("cannot size font {}", file.string())));
    }
    return std::unique_ptr<Font>(new FreeTypeFont(std::move(*face)));
}

Result<std::unique_ptr<Font>> open_font(const FontSpec& spec) {
    return open_font_file(font_file_for(spec.face, spec.weight), spec.pixel_height);
}

std::unique_ptr<Font> make_block_font(const BlockFontMetrics& metrics) {
    return std::make_unique<BlockFont>(metrics);
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    // Each code point consumes at least one byte, so the byte count is an upper bound and the
    // string never regrows.
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        std::size_t len = 0;
        char32_t cp = 0, min = 0;
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07, min = 0x10000;
        } else {
            // A stray continuation byte or an impossible lead byte is replaced on its own, and
            // decoding resumes at the next byte.
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        // k counts the bytes accepted so far, lead included. For E2 82 AC, cp goes 0x02, 0x82,
        // 0x20AC. For E2 82 41 the loop stops at k = 2, giving one U+FFFD, and the 41 is then
        // decoded as "A".
        std::size_t k = 1;
        for (; k < len && i + k < n && (s[i + k] & 0xC0) == 0x80; ++k)
            cp = cp << 6 | (s[i + k] & 0x3F);
        // Besides truncated sequences this rejects overlong forms (C0 80 yields 0, below its
        // minimum of 0x80), surrogates and values past U+10FFFF.
        if (k < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(kReplacement);
            i += k;  // skip the lead byte and the continuation bytes that belonged to it
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

TextSize measure_text(Font& font, std::string_view text) {
    const std::u32string cps = decode_utf8(text);
    TextSize size;
    std::int32_t lines = 0;
    for_each_line(cps, [&](std::u32string_view line) {
        ++lines;
        // Each line is rounded once, after its fractional advances are summed.
        size.width =
            std::max(size.width, static_cast<std::int32_t>(std::lround(line_advance(font, line))));
    });
    size.height = lines * font.metrics().line_height;
    return size;
}

void draw_text(Canvas& canvas, Font& font, Point top_left, std::string_view text, Color color) {
    const std::u32string cps = decode_utf8(text);
    const FontMetrics m = font.metrics();
    // Positions are held in 64 bits so that a far-off origin plus offsets cannot overflow before
    // the range check below.
    std::int64_t baseline = std::int64_t{top_left.y} + m.ascent;
    for_each_line(cps, [&](std::u32string_view line) {
        float pen = 0.0f;
        for (char32_t cp : line) {
            const Glyph& g = font.glyph(cp);
            if (!g.coverage.empty()) {
                // The pen stays fractional and only the drawn position is rounded, so errors do
                // not build up: with advances of 7.4, glyphs start at 0, 7 and 15.
                const std::int64_t gx = std::int64_t{top_left.x} + std::lround(pen) + g.left;
                const std::int64_t gy = baseline - g.top;
                // A glyph whose position does not fit in 32 bits is skipped, but the pen still
                // advances past it.
                if (gx > INT32_MIN && gx < INT32_MAX && gy > INT32_MIN && gy < INT32_MAX) {
                    canvas.fill_mask(g.coverage.data(), g.width, g.height, g.width,
                                     static_cast<std::int32_t>(gx), static_cast<std::int32_t>(gy),
                                     color);
                }
            }
            pen += g.advance;
        }
        baseline += m.line_height;
    });
}

// Text that fits is returned unchanged, line breaks included. Otherwise only the first line can
// contribute, even when a later line was the one too wide.
std::string ellipsize(Font& font, std::string_view text, std::int32_t max_width) {
    if (measure_text(font, text).width <= max_width) return std::string(text);
    const float ellipsis = font.glyph(kEllipsis).advance;
    if (std::lround(ellipsis) > max_width) return {};
    const std::u32string cps = decode_utf8(text);
    std::string out;
    float pen = 0.0f;
    for (char32_t cp : cps) {
        if (cp == U'\n') break;
        const float next = pen + font.glyph(cp).advance;
        // Room for the ellipsis is reserved before a character is accepted, so appending it
        // afterwards still fits. With 8 pixel advances and a limit of 30, "abcdef" keeps "ab" (16
        // + 8 = 24), since a third character would need 32.
        if (std::lround(next + ellipsis) > max_width) break;
        append_utf8(out, cp);
        pen = next;
    }
    append_utf8(out, kEllipsis);
    return out;
}

}  // namespace zv::core
