/*
 * Stores chosen pictures as PNG logos, reads them back, and renders watermark layers into byte
 * answers. An import checks, decodes, shrinks and encodes the picture again, and only then derives
 * a name, so name and reported size describe the stored file rather than the source. The command
 * handlers just unpack arguments and wrap results; the work sits in free functions that take a
 * shared WatermarkEnv. Building that environment also passes the logo folder on to the template
 * code, so it has to happen before layers with logos are rendered.
 */
#include "app/settings/watermark.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "zv-core/atomic_file.h"
#include "zv-core/config/config_form.h"
#include "zv-core/file_read.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/naming.h"
#include "zv-core/png.h"
#include "zv-core/watermark_pixels.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
namespace wm = core::watermark;
using nlohmann::json;

// The standard 64-bit FNV parameters. Stored logo names are derived from them, so other values
// would give an already stored picture a new name.
constexpr std::uint64_t kFnvOffset = 0xCBF29CE484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001B3ULL;

// The file's bytes when it can be read and holds at most `limit` bytes; `too_long` tells a file
// that holds more apart from one that cannot be read.
std::optional<std::vector<std::uint8_t>> read_bounded(const fs::path& path, std::uint64_t limit,
                                                      bool& too_long) {
    // The reader enforces the limit itself, so a file that grows after an earlier size check is
    // still refused.
    auto bytes = core::read_regular_file(path, {limit, std::nullopt});
    too_long = !bytes && bytes.error() == core::FileReadRefusal::TooLarge;
    if (!bytes) return std::nullopt;
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// Shifting emits the lowest byte first whatever the machine's byte order: 258 (0x0102) becomes 02
// 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::uint64_t fnv1a_64(std::span<const std::uint8_t> bytes) {
    std::uint64_t hash = kFnvOffset;
    for (const std::uint8_t b : bytes) {
        // The XOR comes before the multiplication, which is what makes this the 1a variant. The
        // unsigned product wraps modulo 2^64 by design, and empty input returns the offset
        // unchanged.
        hash ^= b;
        hash *= kFnvPrime;
    }
    return hash;
}

std::string logo_file_name(std::span<const std::uint8_t> png, unsigned candidate) {
    const std::uint64_t hash = fnv1a_64(png);
    // Zero padding keeps the hash part at 16 digits, so a further digit before the extension can
    // only be the candidate number.
    if (candidate == 0) return fmt::format("logo-{:016x}.png", hash);
    return fmt::format("logo-{:016x}{}.png", hash, candidate);
}

// Both sides use one factor to keep the proportions: 4096 x 1000 gives 0.5 and becomes 2048 x 500.
// For 5000 x 1 the short side scales to about 0.41 and rounds to 0, so it is raised to 1 to keep
// the picture from vanishing.
core::Image shrink_logo(const core::Image& image) {
    const std::uint32_t longer = std::max(image.width, image.height);
    if (longer <= kMaxStoredLogoSide) return image;
    const float factor = static_cast<float>(kMaxStoredLogoSide) / static_cast<float>(longer);
    const auto side = [factor](std::uint32_t v) {
        const float scaled = std::round(static_cast<float>(v) * factor);
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(scaled));
    };
    const std::uint32_t w = side(image.width);
    const std::uint32_t h = side(image.height);
    const std::vector<float> layer = wm::resample_logo(image, w, h);
    std::vector<std::uint8_t> rgba = wm::layer_to_rgba8(layer, 1.0F);
    // Back to the blue, green, red, alpha order of pictures.
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
    core::Image out;
    out.width = w;
    out.height = h;
    out.data = std::move(rgba);
    return out;
}

KeyResult<ImportedLogo> import_logo(const WatermarkEnv& env, std::string_view path) {
    const auto checked = core::checked_local_path(path, false);
    if (!checked) return fail_key(kLogoMissingKey);
    const fs::path source(*checked);
    std::error_code ec;
    const fs::file_status status = fs::status(source, ec);
    if (ec) return fail_key(kLogoMissingKey);
    // A folder or device does exist but cannot be a picture, hence the invalid key; failing to
    // look at the path gives the missing key.
    if (!fs::is_regular_file(status)) return fail_key(kLogoInvalidKey);
    const std::uintmax_t size = fs::file_size(source, ec);
    if (ec) return fail_key(kLogoMissingKey);
    if (size > kMaxLogoFileBytes) return fail_key(kLogoInvalidKey);

    bool too_long = false;
    // The size seen above may be out of date by now, so the read is bounded again, and an
    // oversized file gets the same key in both places.
    auto bytes = read_bounded(source, kMaxLogoFileBytes, too_long);
    if (!bytes) return fail_key(too_long ? kLogoInvalidKey : kLogoMissingKey);
    // The type is judged by the content, not the file's extension: a JPEG renamed to .png is
    // refused here.
    if (core::sniff_image_extension(*bytes) != "png") return fail_key(kLogoInvalidKey);
    // The pixel limit is separate from the file limit because a small compressed file can unpack
    // into a huge picture.
    auto decoded = core::decode_png(*bytes, kMaxLogoDecodePixels);
    if (!decoded) return fail_key(kLogoInvalidKey);

    const core::Image logo = shrink_logo(*decoded);
    auto png = core::encode_png(logo.view(), true);
    if (!png) return fail_key(png.error());

    const auto& folder = env.folder;
    if (!folder) return fail_key("error.save");
    // A folder that already exists is not an error here, so this serves first and later imports
    // alike.
    fs::create_directories(*folder, ec);
    if (ec) return fail_key("error.save");

    // The name follows from the content, so an existing file of that name normally is this very
    // logo; its bytes are compared before it is trusted, since the name is only a 64-bit hash.
    for (unsigned candidate = 0; candidate < kLogoNameCandidates; ++candidate) {
        const std::string name = logo_file_name(*png, candidate);
        const fs::path target = *folder / name;
        // symlink_status looks at the entry itself, so even a link that leads nowhere counts as a
        // taken name. A missing entry may be reported through the error code, which is why the
        // next line lets that one code pass.
        const bool exists = fs::exists(fs::symlink_status(target, ec));
        if (ec && ec != std::errc::no_such_file_or_directory) return fail_key("error.save");
        if (!exists) {
            if (auto written = core::write_file_atomic(target, std::span<const std::uint8_t>(*png));
                !written) {
                core::log_warn(core::log_target::kAppWatermark, "logo: write {}: {}",
                               core::escape_log_text(target.string()),
                               core::format_core_error(written.error()));
                return fail_key("error.save");
            }
            return ImportedLogo{name, logo.width, logo.height};
        }
        bool longer = false;
        // The new PNG's size serves as the limit, since a longer file cannot be equal. A file that
        // is too long or unreadable yields no bytes and is treated like a different picture,
        // moving on to the next candidate.
        const auto stored = read_bounded(target, png->size(), longer);
        if (stored && *stored == *png) return ImportedLogo{name, logo.width, logo.height};
        core::log_warn(core::log_target::kAppWatermark,
                       "logo: {} holds another picture; trying the next name", name);
    }
    // Reached when every candidate name is taken by something else; no existing file has been
    // overwritten.
    return fail_key("error.save");
}

KeyResult<std::vector<std::uint8_t>> read_logo(const WatermarkEnv& env, std::string_view name) {
    // The name arrives from the page and is joined to the folder below, so its form is checked
    // before a path is built from it.
    if (!wm::is_logo_file_name(name)) return fail_key(kLogoMissingKey);
    const auto& folder = env.folder;
    if (!folder) return fail_key(kLogoMissingKey);
    auto bytes = core::read_regular_file(*folder / std::string(name), {.within = *folder});
    if (!bytes) return fail_key(kLogoMissingKey);
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

std::string layer_answer(const wm::WatermarkLayer& layer) {
    // Widening before the multiplication keeps the product from wrapping. A 10 x 4 layer needs 160
    // pixel bytes and gives an answer of 176 with the header.
    const std::uint64_t pixels = std::uint64_t{layer.w} * layer.h;
    if (pixels == 0 || layer.rgba.size() != pixels * core::kBytesPerPixel) return {};
    std::string out;
    out.reserve(kLayerHeaderBytes + layer.rgba.size());
    // The cast keeps the bit pattern, so a negative position such as -5 travels as 0xFFFFFFFB and
    // has to be read back as a signed number.
    put_u32(out, static_cast<std::uint32_t>(layer.x));
    put_u32(out, static_cast<std::uint32_t>(layer.y));
    put_u32(out, layer.w);
    put_u32(out, layer.h);
    out.append(reinterpret_cast<const char*>(layer.rgba.data()), layer.rgba.size());
    return out;
}

KeyResult<std::string> render_layer(const WatermarkEnv& env, const wm::Spec& spec,
                                    std::uint32_t width, std::uint32_t height) {
    // The product is formed in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass this
    // check.
    if (std::uint64_t{width} * height > kMaxLayerPixels) return fail_key("error.tooLarge");
    std::string language;
    {
        // The lock covers just the copy of the language code, so a slow rendering does not hold up
        // a change of catalogue.
        std::shared_lock lock(env.state.catalogue_lock);
        language = env.state.catalogue.code;
    }
    if (language.empty()) language = "en";
    const auto layer = wm::watermark_template(spec, width, height, language, env.inputs);
    // Drawing nothing is a success with no bytes. The page can tell it apart by length, as a drawn
    // layer has at least the header.
    if (!layer) return std::string();
    return layer_answer(*layer);
}

void add_watermark_commands(CommandTable& table, std::shared_ptr<const WatermarkEnv> env) {
    // Each handler holds its own reference to the environment, which therefore lives as long as
    // the table's handlers. The AppState inside it is a plain reference and must outlive them by
    // other means.
    table.add("watermark_import_logo", [env](Invocation& inv) -> CommandResult {
        auto path = ZV_TRY(inv.arg<std::string>("path"));
        auto logo = ZV_TRY(import_logo(*env, path));
        json answer = {{"image", logo.image}, {"width", logo.width}, {"height", logo.height}};
        return shell::Answer(std::move(answer));
    });
    table.add("watermark_logo", [env](Invocation& inv) -> CommandResult {
        auto image = ZV_TRY(inv.arg<std::string>("image"));
        auto bytes = ZV_TRY(read_logo(*env, image));
        return shell::Answer(shell::Bytes{std::string(bytes.begin(), bytes.end()), "image/png"});
    });
    table.add("watermark_layer", [env](Invocation& inv) -> CommandResult {
        auto spec = ZV_TRY(inv.arg_with<wm::Spec>("spec", core::deserialize_watermark_spec));
        auto width = ZV_TRY(inv.arg<std::uint32_t>("width"));
        auto height = ZV_TRY(inv.arg<std::uint32_t>("height"));
        auto layer = ZV_TRY(render_layer(*env, spec, width, height));
        return shell::Answer(shell::Bytes{std::move(layer)});
    });
}

core::watermark::TemplateInputs clock_template_inputs(platform::Clock& clock) {
    core::watermark::TemplateInputs inputs;
    // The clock is captured by reference and read at each call, so it must outlive the returned
    // inputs and any copy of them.
    inputs.local_time = [&clock] {
        const platform::LocalTime t = clock.local_time();
        return wm::PlaceholderTime{t.year, t.month, t.day, t.hour, t.minute};
    };
    return inputs;
}

WatermarkEnv program_watermark_env(const std::filesystem::path& watermarks_dir,
                                   const AppState& state, platform::Clock& clock) {
    WatermarkEnv env{.state = state, .inputs = clock_template_inputs(clock)};
    // With an empty path the folder stays unset: imports then fail with "error.save" and logo
    // reads with the missing key, while layers can still be rendered.
    if (!watermarks_dir.empty()) env.folder = watermarks_dir;
    // The templates read logos from the same folder the imports write to.
    if (env.folder) wm::set_watermarks_folder(*env.folder);
    return env;
}

}  // namespace zv::app
