#pragma once
// The automatic watermark: whether the chosen preset applies to a capture being saved or copied,
// and the two steps every watermark takes before it is rendered: the "{date}" and "{time}"
// placeholders with the font search for a text, and the logo file with its one-entry cache.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zv-core/config/config.h"
#include "zv-core/image.h"
#include "zv-core/locale.h"
#include "zv-core/watermark_render.h"

namespace zv::core::watermark {

// The local date and time the placeholders show.
struct PlaceholderTime {
    std::int32_t year = 1970;
    std::int32_t month = 1;
    std::int32_t day = 1;
    std::int32_t hour = 0;
    std::int32_t minute = 0;
};

// What a template reads from its surroundings: the local time now (empty: the placeholders show
// the epoch's, 1970-01-01 00:00) and the font folders (empty: the system's).
struct TemplateInputs {
    std::function<PlaceholderTime()> local_time;
    std::vector<std::filesystem::path> font_folders;
};

enum class Purpose { Save, Copy };

// Every "{date}" (2026-03-07), then every "{time}" (09:05) replaced; other braces stay.
std::string expand_placeholders(std::string_view text, const PlaceholderTime& now);

// "logo-", 8 to 64 lower-case ASCII letters or digits, ".png".
bool is_logo_file_name(std::string_view name);

// The folder logos are read from, set once during start-up.
void set_watermarks_folder(const std::filesystem::path& folder);

// The layer of a spec (normalised here) for a w x h picture in a user interface language, or
// none when nothing is to be drawn or a logo cannot be loaded.
std::optional<WatermarkLayer> watermark_template(const Spec& spec, std::uint32_t w, std::uint32_t h,
                                                 std::string_view language,
                                                 const TemplateInputs& inputs = {});

// A copy of the image with the preset's watermark blended in, or none. The language code is
// picked from the configured language and the system's user interface language.
std::optional<Image> draw_watermark(const Spec& spec, const Image& image,
                                    std::string_view configured_language, LanguageId ui_language,
                                    const TemplateInputs& inputs = {});

// The capture's PNG with the automatic preset applied for the purpose, or none when no
// watermark applies or applying it failed (the caller keeps its own bytes).
std::optional<std::vector<std::uint8_t>> apply_watermark(const Config& config, Purpose purpose,
                                                         std::span<const std::uint8_t> png,
                                                         LanguageId ui_language,
                                                         const TemplateInputs& inputs = {});

}  // namespace zv::core::watermark
