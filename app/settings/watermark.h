#pragma once
// The watermark page commands of the settings page and the annotation editor:
// `watermark_import_logo` turns a picture file the user chose into a stored logo in the
// "watermarks" folder, named after its content; `watermark_logo` hands a stored logo back as its
// PNG bytes; `watermark_layer` renders a watermark for a picture size and answers the layer as a
// 16-byte header (x, y, width, height, 32-bit little-endian) followed by its R, G, B, A pixels.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "app/state.h"
#include "platform/clock.h"
#include "shell/shell.h"
#include "zv-core/config/config.h"
#include "zv-core/image.h"
#include "zv-core/watermark_auto.h"
#include "zv-core/watermark_render.h"

namespace zv::app {

// Limits of an imported picture: its file size, its pixel count before decoding, and the longer
// side of the stored logo.
inline constexpr std::uint64_t kMaxLogoFileBytes = 33'554'432;
inline constexpr std::uint64_t kMaxLogoDecodePixels = 64'000'000;
inline constexpr std::uint32_t kMaxStoredLogoSide = 2048;
// A layer is rendered for at most this many picture pixels.
inline constexpr std::uint64_t kMaxLayerPixels = 100'000'000;
inline constexpr std::size_t kLayerHeaderBytes = 16;
// Logo names are a 64-bit hash of the content; when a stored logo with other content holds a
// name, the next of these many candidate names is tried.
inline constexpr unsigned kLogoNameCandidates = 10;

inline constexpr std::string_view kLogoMissingKey = "watermark.logoMissing";
inline constexpr std::string_view kLogoInvalidKey = "watermark.logoInvalid";

// What the watermark commands use of the rest of the application.
struct WatermarkEnv {
    // The "watermarks" folder; none in a run whose setup has not recorded it.
    std::optional<std::filesystem::path> folder;
    // The user interface language of its string catalogue ("en" when it names none).
    const AppState& state;
    // What templates read of their surroundings (tests point the fonts at their own folders).
    core::watermark::TemplateInputs inputs;
};

// What templates read in the running program: the platform clock's local time, the system's
// fonts.
core::watermark::TemplateInputs clock_template_inputs(platform::Clock& clock);

// The import answer: the logo file name for a watermark's `image`, and the stored logo's size.
struct ImportedLogo {
    std::string image;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const ImportedLogo&) const = default;
};

// 64-bit FNV-1a over every byte.
std::uint64_t fnv1a_64(std::span<const std::uint8_t> bytes);
// "logo-", the hash of the PNG bytes as 16 lower-case hexadecimal digits, then `candidate` in
// decimal when it is not 0, then ".png".
std::string logo_file_name(std::span<const std::uint8_t> png, unsigned candidate = 0);

// The picture shrunk so that its longer side is at most 2048 (each side rounded, at least 1);
// unchanged when it already fits.
core::Image shrink_logo(const core::Image& image);

// `watermark_import_logo`: the answer, or a message key.
KeyResult<ImportedLogo> import_logo(const WatermarkEnv& env, std::string_view path);
// `watermark_logo`: the stored file's bytes, or "watermark.logoMissing".
KeyResult<std::vector<std::uint8_t>> read_logo(const WatermarkEnv& env, std::string_view name);
// The layer answer's bytes: header and pixels; empty for a layer whose pixels do not match its
// size.
std::string layer_answer(const core::watermark::WatermarkLayer& layer);
// `watermark_layer` after its arguments are read: the layer answer (empty when nothing is drawn),
// or "error.tooLarge".
KeyResult<std::string> render_layer(const WatermarkEnv& env, const core::watermark::Spec& spec,
                                    std::uint32_t width, std::uint32_t height);

// Adds `watermark_import_logo`, `watermark_logo` and `watermark_layer`.
void add_watermark_commands(CommandTable& table, std::shared_ptr<const WatermarkEnv> env);

// The env of the running program: `watermarks_dir`, the folder setup recorded (empty: none; the
// templates read their logos from it too) and templates on the program's clock and the system's
// fonts.
WatermarkEnv program_watermark_env(const std::filesystem::path& watermarks_dir,
                                   const AppState& state, platform::Clock& clock);

}  // namespace zv::app
