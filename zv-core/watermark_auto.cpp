/*
 * Decides whether a capture gets the automatic watermark and produces the marked PNG.
 * `apply_watermark` picks the preset, decodes the PNG and calls `draw_watermark`, which gets a
 * layer from `watermark_template` and blends it into a copy of the picture; the result is then
 * encoded again. An empty result at one step ends the chain with none. The shared state is the
 * logo cache, guarded by its mutex, which also holds the folder: no logo can be loaded until
 * `set_watermarks_folder` has been called.
 */
#include "zv-core/watermark_auto.h"

#include <fmt/format.h>

#include <fstream>
#include <memory>
#include <mutex>

#include "zv-core/fonts.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/png.h"
#include "zv-core/unicode.h"
#include "zv-core/watermark_pixels.h"

namespace zv::core::watermark {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogoPrefix = "logo-";
constexpr std::string_view kLogoSuffix = ".png";
constexpr std::size_t kLogoMinStem = 8;
constexpr std::size_t kLogoMaxStem = 64;

// One entry: `name` and `logo` belong together and change under the same lock. The shared pointer
// lets a caller go on using its logo after another thread has replaced the entry.
struct LogoCache {
    std::mutex mutex;
    std::string name;
    std::shared_ptr<const Image> logo;
    std::optional<fs::path> folder;
};

LogoCache& logo_cache() {
    static LogoCache cache;
    return cache;
}

// `what` must not be empty, since an empty pattern matches everywhere and the loop would not end.
// The search resumes behind the inserted text, so a replacement is not itself searched.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

std::shared_ptr<const Image> load_logo(const std::string& name) {
    LogoCache& cache = logo_cache();
    std::optional<fs::path> folder;
    {
        std::lock_guard lock(cache.mutex);
        // A hit does not touch the disk, so a file changed under the same name is not read again
        // while its entry stays.
        if (cache.logo && cache.name == name) return cache.logo;
        folder = cache.folder;
    }
    // The lock is released before reading and decoding, so a slow file does not block other
    // threads. Two threads may therefore load the same logo at once; the later one simply
    // overwrites the entry. A failed load leaves the cache as it was.
    if (!folder) return nullptr;
    std::ifstream in(*folder / name, std::ios::binary);
    if (!in) return nullptr;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) return nullptr;
    auto decoded = decode_png(bytes, kMaxPngPixels);
    if (!decoded) return nullptr;
    auto logo = std::make_shared<const Image>(std::move(*decoded));
    std::lock_guard lock(cache.mutex);
    cache.name = name;
    cache.logo = logo;
    return logo;
}

}  // namespace

std::string expand_placeholders(std::string_view text, const PlaceholderTime& now) {
    std::string out(text);
    replace_all(out, "{date}", fmt::format("{:04}-{:02}-{:02}", now.year, now.month, now.day));
    replace_all(out, "{time}", fmt::format("{:02}:{:02}", now.hour, now.minute));
    return out;
}

bool is_logo_file_name(std::string_view name) {
    if (!name.starts_with(kLogoPrefix) || !name.ends_with(kLogoSuffix)) return false;
    // Keeps the subtraction below from wrapping should the prefix and suffix ever be able to
    // overlap.
    if (name.size() < kLogoPrefix.size() + kLogoSuffix.size()) return false;
    const std::string_view stem =
        name.substr(kLogoPrefix.size(), name.size() - kLogoPrefix.size() - kLogoSuffix.size());
    if (stem.size() < kLogoMinStem || stem.size() > kLogoMaxStem) return false;
    // With dots and path separators excluded, a name that passes stays directly inside the folder
    // `load_logo` joins it to.
    for (char c : stem) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

void set_watermarks_folder(const fs::path& folder) {
    LogoCache& cache = logo_cache();
    std::lock_guard lock(cache.mutex);
    cache.folder = folder;
}

std::optional<WatermarkLayer> watermark_template(const Spec& original, std::uint32_t w,
                                                 std::uint32_t h, std::string_view language,
                                                 const TemplateInputs& inputs) {
    Spec spec = normalize_watermark_spec(original);
    if (spec.opacity == 0) return std::nullopt;
    if (spec.kind == WatermarkKind::Image) {
        if (!is_logo_file_name(spec.image)) return std::nullopt;
        const auto logo = load_logo(spec.image);
        if (!logo) return std::nullopt;
        return render_watermark(spec, w, h, {}, logo.get());
    }
    if (is_blank(spec.text)) return std::nullopt;
    // The clock is asked only when a brace is present. Expansion comes before the font search
    // because the fonts are looked up for the text that will really be drawn, digits included.
    if (spec.text.find('{') != std::string::npos) {
        const PlaceholderTime now = inputs.local_time ? inputs.local_time() : PlaceholderTime{};
        spec.text = expand_placeholders(spec.text, now);
    }
    const std::vector<FontFaceHandle> fonts =
        inputs.font_folders.empty()
            ? find_system_fonts(spec.text, spec.font, spec.bold, language)
            : find_fonts(spec.text, spec.font, spec.bold, language, inputs.font_folders);
    return render_watermark(spec, w, h, fonts, nullptr);
}

std::optional<Image> draw_watermark(const Spec& spec, const Image& image,
                                    std::string_view configured_language, LanguageId ui_language,
                                    const TemplateInputs& inputs) {
    const std::string_view language = pick_language(configured_language, ui_language);
    const auto layer = watermark_template(spec, image.width, image.height, language, inputs);
    if (!layer) return std::nullopt;
    // The copy is made only once a layer exists; the caller's image stays unchanged.
    Image out = image;
    blend_over_image(out, layer->rgba, layer->w, layer->h, layer->x, layer->y);
    return out;
}

std::optional<std::vector<std::uint8_t>> apply_watermark(const Config& config, Purpose purpose,
                                                         std::span<const std::uint8_t> png,
                                                         LanguageId ui_language,
                                                         const TemplateInputs& inputs) {
    const Options& options = config.watermark;
    if (!(purpose == Purpose::Save ? options.on_save : options.on_copy)) return std::nullopt;
    const Preset* preset = nullptr;
    // Should two presets share an id, the first one counts.
    for (const Preset& p : options.presets) {
        if (p.id == options.auto_preset) {
            preset = &p;
            break;
        }
    }
    if (preset == nullptr) return std::nullopt;
    const Spec& spec = preset->spec;
    // These tests on the spec as stored avoid decoding the PNG when nothing would be drawn.
    // `watermark_template` repeats the opacity and text tests after normalising, so they are a
    // shortcut and not the final word.
    if (spec.opacity == 0) return std::nullopt;
    if (spec.kind == WatermarkKind::Text && is_blank(spec.text)) return std::nullopt;
    if (spec.kind == WatermarkKind::Image && spec.image.empty()) return std::nullopt;
    auto image = decode_png(png, kMaxPngPixels);
    if (!image) {
        log_warn(log_target::kAppWatermark, "watermark: decode failed: {}",
                 format_core_error(image.error()));
        return std::nullopt;
    }
    const auto drawn = draw_watermark(spec, *image, config.general.language, ui_language, inputs);
    if (!drawn) return std::nullopt;
    auto bytes = encode_png(drawn->view(), true);
    if (!bytes) {
        log_warn(log_target::kAppWatermark, "watermark: encode failed: {}",
                 format_core_error(bytes.error()));
        return std::nullopt;
    }
    return std::move(*bytes);
}

}  // namespace zv::core::watermark
