/*
 * Finds font files by name, loads them through FreeType and turns single glyphs into coverage
 * bitmaps. A search lists file names by style and language, tries each in the given folders and
 * collects a chain of faces until every visible character has a glyph or the names run out. Loaded
 * faces and failed loads stay in one process-wide cache with its own lock; since callers may share
 * a face, each face guards its FreeType calls with a second lock.
 */
#include "zv-core/fonts.h"

#include <ft2build.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include FT_OUTLINE_H

#include "zv-core/freetype_face.h"
#include "zv-core/text.h"
#include "zv-core/unicode.h"

namespace zv::core {
namespace {

namespace fs = std::filesystem;

// A FreeType face over its own bytes. FreeType objects are not safe to use from two threads at
// once, so every call takes the face's lock.
class OutlineFace final : public FontFace {
public:
    explicit OutlineFace(FreeTypeFace face) : m_ft(std::move(face)), m_face(m_ft.get()) {}

    // Read without the lock, like the three metrics below: no method here changes these fields
    // once the face is open.
    std::optional<std::uint32_t> units_per_em() const override {
        if (m_face->units_per_EM == 0) return std::nullopt;
        return m_face->units_per_EM;
    }
    float ascender() const override { return static_cast<float>(m_face->ascender); }
    float descender() const override { return static_cast<float>(m_face->descender); }
    float line_gap() const override {
        // The face's line spacing less its ascent and descent.
        const long gap = long{m_face->height} - (long{m_face->ascender} - m_face->descender);
        // With height 1200, ascender 900 and descender -200 the gap is 100; a height below 1100
        // would make it negative and gives 0.
        return static_cast<float>(gap > 0 ? gap : 0);
    }
    std::uint16_t glyph_index(char32_t c) const override {
        std::lock_guard lock(m_mutex);
        const FT_UInt g = FT_Get_Char_Index(m_face, c);
        // Glyph 0 means the face lacks the character, which chain_has relies on; an index too
        // large for 16 bits is reported the same way instead of being cut to a wrong glyph.
        return g > 0xFFFF ? 0 : static_cast<std::uint16_t>(g);
    }
    float advance(std::uint16_t glyph) const override {
        std::lock_guard lock(m_mutex);
        if (FT_Load_Glyph(m_face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) != 0) return 0;
        return static_cast<float>(m_face->glyph->metrics.horiAdvance);
    }
    float kerning(std::uint16_t left, std::uint16_t right) const override {
        std::lock_guard lock(m_mutex);
        if (!FT_HAS_KERNING(m_face)) return 0;
        FT_Vector k{};
        if (FT_Get_Kerning(m_face, left, right, FT_KERNING_UNSCALED, &k) != 0) return 0;
        return static_cast<float>(k.x);
    }
    std::optional<GlyphCoverage> rasterize(std::uint16_t glyph, float scale, float pen_x,
                                           float pen_y) const override {
        // Held to the end, because the glyph slot belongs to the face and the next FT_Load_Glyph
        // overwrites it.
        std::lock_guard lock(m_mutex);
        if (!(scale > 0) || !std::isfinite(pen_x) || !std::isfinite(pen_y)) return std::nullopt;
        if (FT_Load_Glyph(m_face, glyph,
                          FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) {
            return std::nullopt;
        }
        FT_GlyphSlot slot = m_face->glyph;
        // A glyph without points, such as a space, has nothing to draw; its width still comes from
        // advance().
        if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_points == 0) {
            return std::nullopt;
        }
        // Font units to 26.6 pixels, then the pen's fractional part (y grows upwards here).
        const auto fixed = static_cast<FT_Fixed>(std::lround(scale * 64.0 * 65536.0));
        // The matrix holds 16.16 fixed-point numbers: at scale 0.01 fixed is 41943, so 1000 font
        // units become 640, which is 10 pixels in 26.6.
        FT_Matrix m{fixed, 0, 0, fixed};
        FT_Outline_Transform(&slot->outline, &m);
        // Only the fraction goes into the outline; the whole pixels are added to the bitmap's
        // position later. For pen (10.25, 20.75) the outline moves 16/64 right and 48/64 down.
        const double ix = std::floor(pen_x), iy = std::floor(pen_y);
        FT_Outline_Translate(&slot->outline, std::lround((pen_x - ix) * 64.0),
                             -std::lround((pen_y - iy) * 64.0));
        if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return std::nullopt;
        const FT_Bitmap& bm = slot->bitmap;
        const std::vector<std::uint8_t> gray = gray_coverage(bm);
        if (gray.empty()) return std::nullopt;
        GlyphCoverage out;
        out.left = static_cast<std::int32_t>(ix) + slot->bitmap_left;
        // bitmap_top counts rows up from the baseline, while the result counts down: at iy 20 and
        // bitmap_top 7 the first row is 13.
        out.top = static_cast<std::int32_t>(iy) - slot->bitmap_top;
        out.width = bm.width;
        out.height = bm.rows;
        out.coverage.reserve(gray.size());
        for (std::uint8_t v : gray) out.coverage.push_back(v / 255.0f);
        return out;
    }

private:
    // Owns the face that m_face points to, and must stay declared before it, since members are
    // built in declaration order and the constructor fills m_face from m_ft.
    FreeTypeFace m_ft;
    FT_Face m_face;
    mutable std::mutex m_mutex;
};

// Keyed by path and face index. An entry holding nullopt is a remembered failure, and nothing here
// removes entries, so a font installed after a failed lookup stays unseen until the process
// restarts.
struct FaceCache {
    std::mutex mutex;
    std::map<std::pair<std::string, std::uint32_t>, std::optional<FontFaceHandle>> entries;
};

FaceCache& face_cache() {
    static FaceCache cache;
    return cache;
}

// The size is checked before the buffer is allocated, and a file that yields fewer bytes than that
// size is rejected rather than passed on half read.
std::optional<std::vector<std::uint8_t>> read_font_file(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::is_regular_file(st)) return std::nullopt;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || size > kMaxFontFileBytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (static_cast<std::uintmax_t>(in.gcount()) != size) return std::nullopt;
    return bytes;
}

using Names = std::vector<std::string_view>;

// Names in order of preference. Each bold list ends with a regular face, to fall back on when no
// bold file is present.
const Names& family_names(WatermarkFont family, bool bold) {
    static const Names sans{"segoeui.ttf", "arial.ttf", "DejaVuSans.ttf", "FreeSans.ttf"};
    static const Names sans_bold{"segoeuib.ttf", "arialbd.ttf", "DejaVuSans-Bold.ttf",
                                 "FreeSansBold.ttf", "segoeui.ttf"};
    static const Names serif{"georgia.ttf", "times.ttf", "DejaVuSerif.ttf", "FreeSerif.ttf"};
    static const Names serif_bold{"georgiab.ttf", "timesbd.ttf", "DejaVuSerif-Bold.ttf",
                                  "FreeSerifBold.ttf", "georgia.ttf"};
    static const Names mono{"consola.ttf", "cour.ttf", "DejaVuSansMono.ttf", "FreeMono.ttf"};
    static const Names mono_bold{"consolab.ttf", "courbd.ttf", "DejaVuSansMono-Bold.ttf",
                                 "FreeMonoBold.ttf", "consola.ttf"};
    switch (family) {
        case WatermarkFont::Serif:
            return bold ? serif_bold : serif;
        case WatermarkFont::Mono:
            return bold ? mono_bold : mono;
        case WatermarkFont::Sans:
            break;
    }
    return bold ? sans_bold : sans;
}

enum class Group { Korean, Japanese, SimplifiedChinese, TraditionalChinese };

const Names& group_names(Group group, bool bold) {
    static const Names ko{"malgun.ttf"};
    static const Names ko_bold{"malgunbd.ttf", "malgun.ttf"};
    static const Names ja{"YuGothM.ttc", "meiryo.ttc", "msgothic.ttc"};
    static const Names ja_bold{"YuGothB.ttc", "meiryob.ttc", "msgothic.ttc"};
    static const Names sc{"msyh.ttc", "simsun.ttc"};
    static const Names sc_bold{"msyhbd.ttc", "msyh.ttc"};
    static const Names tc{"msjh.ttc", "mingliub.ttc"};
    static const Names tc_bold{"msjhbd.ttc", "msjh.ttc"};
    switch (group) {
        case Group::Japanese:
            return bold ? ja_bold : ja;
        case Group::SimplifiedChinese:
            return bold ? sc_bold : sc;
        case Group::TraditionalChinese:
            return bold ? tc_bold : tc;
        case Group::Korean:
            break;
    }
    return bold ? ko_bold : ko;
}

// Chinese, Japanese and Korean draw many shared characters differently, so the given language goes
// first. The match is exact, and any other value gives the Korean-first order.
std::array<Group, 4> group_order(std::string_view language) {
    using enum Group;
    if (language == "ja") return {Japanese, Korean, SimplifiedChinese, TraditionalChinese};
    if (language == "zh-CN") return {SimplifiedChinese, TraditionalChinese, Japanese, Korean};
    if (language == "zh-TW") return {TraditionalChinese, SimplifiedChinese, Japanese, Korean};
    return {Korean, Japanese, SimplifiedChinese, TraditionalChinese};
}

constexpr std::string_view kLastFallbacks[] = {"seguisym.ttf", "arial.ttf",
                                               "NotoSansCJK-Regular.ttc", "DejaVuSans.ttf"};

bool chain_has(const std::vector<FontFaceHandle>& chain, char32_t c) {
    for (const auto& f : chain) {
        if (f->glyph_index(c) != 0) return true;
    }
    return false;
}

}  // namespace

Result<FontFaceHandle> load_font_face(std::vector<std::uint8_t> bytes, std::uint32_t index) {
    auto face = FreeTypeFace::open_memory(std::move(bytes), index);
    if (!face) {
        return fail(CoreError::other(face.error() == FreeTypeFailure::Engine
                                         ? "font: engine unavailable"
                                         : "font: not a font face"));
    }
    // rasterize() works on outlines alone, so a bitmap-only font is refused here.
    if (!FT_IS_SCALABLE(face->get())) return fail(CoreError::other("font: not an outline face"));
    return std::make_shared<const OutlineFace>(std::move(*face));
}

// The lock is released while the file is read and parsed, so a slow load doesn't hold up other
// lookups. Two threads that miss the same key both load it; the later store wins, and both handles
// stay valid through shared ownership.
std::optional<FontFaceHandle> load_cached_face(const fs::path& path, std::uint32_t index) {
    FaceCache& cache = face_cache();
    auto key = std::pair{path.string(), index};
    {
        std::lock_guard lock(cache.mutex);
        if (auto it = cache.entries.find(key); it != cache.entries.end()) return it->second;
    }
    std::optional<FontFaceHandle> result;
    if (auto bytes = read_font_file(path)) {
        if (auto face = load_font_face(std::move(*bytes), index)) result = std::move(*face);
    }
    std::lock_guard lock(cache.mutex);
    cache.entries[std::move(key)] = result;
    return result;
}

std::vector<fs::path> system_font_folders() {
    std::vector<fs::path> folders{"/usr/share/fonts/truetype/dejavu",
                                  "/usr/share/fonts/truetype/freefont",
                                  "/usr/share/fonts/opentype/noto"};
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
        folders.push_back(fs::path(data) / "fonts");
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        folders.push_back(fs::path(home) / ".local/share/fonts");
    }
    return folders;
}

// Names may repeat, as arial.ttf does for regular sans; the search then takes the cached face and
// finds that it adds nothing. The views point at string literals, so they outlive the call.
std::vector<std::string_view> font_candidates(WatermarkFont family, bool bold,
                                              std::string_view language) {
    std::vector<std::string_view> out(family_names(family, bold).begin(),
                                      family_names(family, bold).end());
    for (Group g : group_order(language)) {
        const Names& names = group_names(g, bold);
        out.insert(out.end(), names.begin(), names.end());
    }
    out.insert(out.end(), std::begin(kLastFallbacks), std::end(kLastFallbacks));
    return out;
}

// The first face that loads is taken whatever it covers; later ones join only for a visible
// character the chain still lacks. For a Latin letter and a Korean syllable, a face with the
// letter alone starts the chain and the next one that has the syllable ends the search. The chain
// is empty when nothing loads.
std::vector<FontFaceHandle> find_fonts(std::string_view text, WatermarkFont family, bool bold,
                                       std::string_view language,
                                       std::span<const fs::path> folders) {
    std::u32string visible;
    for (char32_t c : decode_utf8(text)) {
        // Spaces need no glyph, so they never cause a face to be added.
        if (!is_unicode_space(c)) visible.push_back(c);
    }
    std::vector<FontFaceHandle> chain;
    for (std::string_view name : font_candidates(family, bold, language)) {
        if (!chain.empty()) {
            if (text.empty()) break;
            bool covered = true;
            for (char32_t c : visible) {
                if (!chain_has(chain, c)) {
                    covered = false;
                    break;
                }
            }
            if (covered) break;
        }
        for (const fs::path& folder : folders) {
            auto face = load_cached_face(folder / fs::path(std::string(name)), 0);
            if (!face) continue;
            if (chain.empty()) {
                chain.push_back(std::move(*face));
            } else if (!text.empty()) {
                bool useful = false;
                for (char32_t c : visible) {
                    if (!chain_has(chain, c) && (*face)->glyph_index(c) != 0) {
                        useful = true;
                        break;
                    }
                }
                if (useful) chain.push_back(std::move(*face));
            }
            // The first folder with a loadable file settles this name, even when its face adds
            // nothing; copies in later folders are not tried.
            break;
        }
    }
    return chain;
}

std::vector<FontFaceHandle> find_system_fonts(std::string_view text, WatermarkFont family,
                                              bool bold, std::string_view language) {
    const std::vector<fs::path> folders = system_font_folders();
    return find_fonts(text, family, bold, language, folders);
}

}  // namespace zv::core
