/*
 * Takes the picture the editor sends as PNG bytes and pins it, copies it, saves it under the
 * file-name template or saves it to a chosen path. `editor_export` checks the body and decodes it
 * once, then picks the action from a request header. The two save actions yield a written path,
 * and that path decides what follows: the names in the answer, how a failed history insert is
 * treated, and whether an existing history record is updated. Time, settings, clipboard, display
 * and history are all reached through `EditorEnv`.
 */
#include "app/capture/editor_export.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>

#include "app/capture/pin_commands.h"
#include "zv-core/ascii.h"
#include "zv-core/atomic_file.h"
#include "zv-core/image_types.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/naming.h"
#include "zv-core/png.h"
#include "zv-core/unicode.h"
#include "zv-desktop/clipboard.h"
#include "zv-encode/codecs.h"
#include "zv-encode/image_file.h"
#include "zv-encode/optimize_queue.h"
#include "zv-history/items.h"
#include "zv-history/record.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
namespace zh = zv::history;
using nlohmann::json;

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47,
                                                       0x0D, 0x0A, 0x1A, 0x0A};

// Gives 0 to 15, or -1 for a character that is not a hex digit, so callers must test the sign
// before using the value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes and re-encodes one scalar at a time. `next_scalar` moves `pos` forward through the
// reference, and that is what ends the loop.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) core::append_utf8(out, core::next_scalar(bytes, pos));
    return out;
}

// Text for logs, the history and the JSON answer, where a path's raw bytes need not be valid UTF-8
// and would make the JSON `dump` throw. Files here are opened with the path itself, not with this
// text.
std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

// A header counts only when its value is visible ASCII and tabs.
std::optional<std::string> visible_header(const shell::RawBody& body, std::string_view name) {
    auto value = body.header(name);
    if (!value) return std::nullopt;
    for (const char ch : *value) {
        const auto c = static_cast<unsigned char>(ch);
        // One character outside the range makes the whole header count as absent, so callers then
        // take their default or missing-header branch.
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    }
    return value;
}

// A signed decimal 64-bit number: an optional sign, then digits only.
std::optional<std::int64_t> parse_signed(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // `from_chars` accepts a leading `-` but not a `+`, so only the plus is removed: `+7` gives 7
    // and `-7` gives -7. `+-7` was already refused by the digit loop. `text[0]` exists because
    // `digits` was not empty.
    std::string_view number = text[0] == '+' ? text.substr(1) : text;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A number too large for 64 bits sets `ec` and is refused, not clamped.
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

platform::LocalTime env_now(const EditorEnv& env) { return env.clock.local_time(); }

std::int64_t env_unix_ms(const EditorEnv& env) { return env.clock.unix_ms(); }

core::Config env_settings(const EditorEnv& env) { return config_snapshot(env.state); }

// Zero-padded fields from year down to second make the text sort in time order for four-digit
// years.
std::string history_time_text(const platform::LocalTime& t) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                       t.minute, t.second);
}

// Clamps in 64 bits before the cast, so an out-of-range value stops at the limit and does not
// wrap. `lo` and `hi` must themselves fit in `T`.
template <typename T>
T narrow_clamped(std::int64_t v, std::int64_t lo, std::int64_t hi) {
    return static_cast<T>(std::clamp(v, lo, hi));
}

// ---- the actions --------------------------------------------------------------------------------

void pin_picture(const EditorEnv& env, const core::Image& image) {
    const core::Point cursor = env.display.cursor();
    const std::vector<desktop::Monitor> monitors = env.display.monitors();
    core::Rect bounds;
    // The cursor can lie on no listed monitor; the whole virtual screen is then the limit.
    if (auto monitor = desktop::monitor_at_point(monitors, cursor.x, cursor.y)) {
        bounds = monitor->work;
    } else {
        bounds = env.display.virtual_screen();
    }
    const auto w = static_cast<std::int64_t>(image.width);
    const auto h = static_cast<std::int64_t>(image.height);
    // Centres the picture on the cursor. With the cursor at x = 100 and a width of 300, the left
    // edge is 100 - 150 = -50, which `clamp_rect` then checks against the bounds. The 64-bit `w`
    // and `h` keep the subtraction from overflowing.
    const core::Rect wanted{
        narrow_clamped<std::int32_t>(cursor.x - w / 2, INT32_MIN, INT32_MAX),
        narrow_clamped<std::int32_t>(cursor.y - h / 2, INT32_MIN, INT32_MAX),
        narrow_clamped<std::int32_t>(w, 0, INT32_MAX),
        narrow_clamped<std::int32_t>(h, 0, INT32_MAX),
    };
    const core::Rect placed = desktop::clamp_rect(wanted, bounds);
    const core::Status opened =
        open_pin_window(env.state, env.pins, pin_request(image, placed.x, placed.y));
    if (!opened) {
        // Nothing is shown, and the command still succeeds; the onboarding step stays open.
        core::log_error(core::log_target::kAppExport, "pin service: {}",
                        core::format_core_error(opened.error()));
        return;
    }
    mark_onboarding_pinned(env.state);
}

// Offers two forms in one clipboard call: a DIB made from the decoded pixels, and the PNG exactly
// as the page sent it.
KeyResult<void> copy_picture(const EditorEnv& env, const core::Image& image,
                             std::span<const std::uint8_t> png) {
    const std::vector<std::uint8_t> dib = core::encode_dib(image.view());
    if (auto put = env.clipboard.copy_image(dib, png); !put) {
        return fail_key(put.error());
    }
    return {};
}

KeyResult<fs::path> save_under_template(const EditorEnv& env, const core::Image& image) {
    const core::Config config = env_settings(env);
    // One clock reading serves both the file name and the metadata, so the two cannot disagree.
    const platform::LocalTime now = env_now(env);
    core::NameContext ctx;
    ctx.mode = "edited";
    ctx.width = image.width;
    ctx.height = image.height;
    ctx.time = platform::civil_time(now);
    const std::string stem = core::expand_file_name(config.output.file_pattern, ctx);
    auto encoded = encode::encode_image(image.view(), config.output.image, export_metadata(now));
    if (!encoded) return fail_key(encoded.error());
    const fs::path folder =
        config.output.save_dir ? fs::path(*config.output.save_dir) : env.state.default_save_dir;
    // The save folder passes the same checks as every other export target.
    if (!core::checked_local_path(folder.native(), true)) {
        core::log_warn(core::log_target::kAppExport, "save folder refused: {}",
                       core::escape_log_text(path_text(folder)));
        return fail_key("error.save");
    }
    // The caller must use the returned path and not rebuild it from `folder` and `stem`, because
    // the final name is chosen during the write.
    auto written = encode::write_unique_image(folder, stem, *encoded, config,
                                              static_cast<std::uint16_t>(ctx.time.millisecond));
    if (!written) return fail_key(written.error());
    return *written;
}

// ---- the history --------------------------------------------------------------------------------

KeyResult<std::int64_t> insert_edited_capture(const EditorEnv& env, const core::Image& image,
                                              std::span<const std::uint8_t> png,
                                              const std::optional<fs::path>& saved,
                                              std::uint32_t keep) {
    const platform::LocalTime local = env_now(env);
    zh::NewCapture record;
    // A clock set before the epoch would give a negative time; it is stored as 0.
    record.created_ms = std::max<std::int64_t>(0, env_unix_ms(env));
    record.local_time = history_time_text(local);
    record.source = "edited";
    if (saved) record.saved_path = path_text(*saved);
    return env.state.history.with([&](zh::HistoryLibrary& lib) -> zh::HistoryResult<std::int64_t> {
        // Insert and prune share one `with` call, so the new record is already counted when the
        // library is cut back to `keep`.
        auto inserted = ZV_TRY(zh::insert_capture(lib, image.view(), png, record));
        if (auto pruned = zh::prune_history(lib, keep); !pruned) {
            return std::unexpected(std::move(pruned).error());
        }
        return inserted.item.id;
    });
}

void update_history_saved_path(const EditorEnv& env, std::int64_t id, const fs::path& path) {
    // The slot logs a failure; the export's answer does not depend on it.
    (void)env.state.history.with(
        [&](zh::HistoryLibrary& lib) { return zh::set_saved_path(lib, id, path_text(path)); });
}

}  // namespace

// Unset fields are written as null and not left out, so the answer has the same three keys for
// every action.
nlohmann::ordered_json editor_export_json(const EditorExportResult& result) {
    nlohmann::ordered_json out;
    out["savedPath"] = result.saved_path ? nlohmann::ordered_json(*result.saved_path) : nullptr;
    out["savedName"] = result.saved_name ? nlohmann::ordered_json(*result.saved_name) : nullptr;
    out["historyId"] = result.history_id ? nlohmann::ordered_json(*result.history_id) : nullptr;
    return out;
}

// Only a `%` followed by two hex digits is decoded; other text stays as it is, so `%41%zz%4`
// becomes `A%zz%4`. The UTF-8 pass comes last because one character can span several escapes:
// `%C3%A9` is two bytes but a single letter.
std::string decode_path_header(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            bytes.push_back(
                static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    return lossy_utf8(bytes);
}

// Looks only at the part after the last slash: `a.b/c` has no extension and `a/b.tar.gz` gives
// `gz`. A name that merely starts with its only dot, such as `.png`, has none, while `a.` gives an
// empty string.
std::optional<std::string> path_extension(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::string(name.substr(dot + 1));
}

// Gives nullopt both for an unknown extension and for a known file type that has no export format.
std::optional<core::ImageFormat> format_for_extension(std::string_view extension) {
    const auto* type = core::image_file_type(core::ascii_lowercase(extension));
    return type ? type->format : std::nullopt;
}

std::string_view format_log_name(core::ImageFormat format) {
    return core::image_format_names(format).log_name;
}

KeyResult<fs::path> save_image_as(std::string_view path, std::span<const std::uint8_t> png,
                                  std::uint32_t width, std::uint32_t height,
                                  const core::Config& settings,
                                  const encode::ImageMetadata& metadata) {
    core::FormatOptions options = settings.output.image;
    std::string wanted;
    const auto extension = path_extension(path);
    // A recognised extension in the chosen path overrides the format from the settings and keeps
    // its spelling, so `JPG` is not lowercased. With any other extension, or none, the settings'
    // format supplies the extension to ask for.
    if (const auto named = extension ? format_for_extension(*extension) : std::nullopt) {
        options.format = *named;
        wanted = *extension;
    } else {
        wanted = std::string(encode::image_format_extension(options.format));
    }
    const auto target = core::ensure_export_path(path, wanted);
    if (!target) return fail_key("error.save");
    // Encoding finishes before the target is touched, so a failed encode leaves an existing file
    // there unchanged.
    auto encoded = encode::encode_png_bytes(png, width, height, options, metadata);
    if (!encoded) return fail_key(encoded.error());
    const fs::path file(*target);
    if (auto written = core::write_file_atomic(file, std::span<const std::uint8_t>(encoded->bytes));
        !written) {
        core::log_warn(core::log_target::kAppExport, "save as {}: {}",
                       core::escape_log_text(path_text(file)),
                       core::format_core_error(written.error()));
        return fail_key("error.save");
    }
    // Queued only after the write has succeeded, since the optimiser is given the path of the
    // finished file.
    encode::queue_png_optimise(file, *encoded, options.optimize_png, options.strip_metadata);
    core::log_info(core::log_target::kAppExport, "saved as {} ({}, {} bytes)",
                   core::escape_log_text(path_text(file)), format_log_name(encoded->format),
                   encoded->bytes.size());
    return file;
}

// Checks run from cheap to costly: body present, size, signature, then decoding under a pixel
// limit. No action starts until the picture has decoded.
KeyResult<EditorExportResult> editor_export(const EditorEnv& env, const shell::RawBody* body) {
    if (!body) return fail_key("error.invalidImage");
    const std::string& bytes = body->bytes;
    if (bytes.size() > kMaxExportBodyBytes) return fail_key("error.tooLarge");
    // A missing action header means `copy`; a value that is present but unknown fails further down
    // with `error.unknown`.
    const std::string action = visible_header(*body, "x-zv-action").value_or("copy");
    // The length test must come first, because `memcmp` reads the full signature length from the
    // body.
    if (bytes.size() < kPngSignature.size() ||
        std::memcmp(bytes.data(), kPngSignature.data(), kPngSignature.size()) != 0) {
        return fail_key("error.invalidImage");
    }
    const std::span<const std::uint8_t> png(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            bytes.size());
    auto decoded = core::decode_png(png, kMaxExportPixels);
    if (!decoded) return fail_key(decoded.error());
    const core::Image& image = *decoded;

    std::optional<fs::path> written;
    if (action == "pin") {
        pin_picture(env, image);
    } else if (action == "copy") {
        if (auto copied = copy_picture(env, image, png); !copied) {
            return std::unexpected(copied.error());
        }
    } else if (action == "save") {
        auto saved = ZV_TRY(save_under_template(env, image));
        written = std::move(saved);
    } else if (action == "saveAs") {
        const auto header = visible_header(*body, "x-zv-path");
        // There is no fallback folder for this action: without a usable path header it fails and
        // writes nothing.
        if (!header) return fail_key("error.save");
        const std::string target = decode_path_header(*header);
        auto saved = ZV_TRY(save_image_as(target, png, image.width, image.height, env_settings(env),
                                          export_metadata(env_now(env))));
        written = std::move(saved);
    } else {
        return fail_key("error.unknown");
    }

    EditorExportResult result;
    // Set by `save` and `saveAs` only; after `pin` or `copy` both names stay null in the answer.
    if (written) {
        result.saved_path = path_text(*written);
        result.saved_name = path_text(written->filename());
    }

    const core::Config settings = env_settings(env);
    // A new record needs both the page's request and history switched on in the settings. If
    // either is missing, the other branch can still update the record named by `x-zv-history-id`;
    // when a record is inserted, that header is ignored.
    if (visible_header(*body, "x-zv-history") == "1" && settings.history.enabled) {
        auto id = insert_edited_capture(env, image, png, written, settings.history.keep);
        if (id) {
            result.history_id = *id;
        } else if (written) {
            // The file is on disk: the export succeeded, only its history record is missing.
            core::log_warn(core::log_target::kAppExport,
                           "editor export: {} saved but not added to the history: {}",
                           core::escape_log_text(*result.saved_path), id.error());
        } else {
            // With no file written, a failed insert becomes the answer of the whole export.
            return std::unexpected(id.error());
        }
    } else if (const auto header = visible_header(*body, "x-zv-history-id"); header && written) {
        // An id that does not parse is skipped silently, and the export still succeeds.
        if (const auto id = parse_signed(*header)) update_history_saved_path(env, *id, *written);
    }
    return result;
}

void add_editor_export_commands(CommandTable& table, std::shared_ptr<const EditorEnv> env) {
    table.add("editor_export", [env](Invocation& inv) -> CommandResult {
        auto result = ZV_TRY(editor_export(*env, inv.raw()));
        // Dumping and parsing again converts the ordered JSON type to the plain one; the plain
        // type sorts its keys, so the insertion order does not carry over.
        return shell::Answer(json::parse(editor_export_json(result).dump()));
    });
}

}  // namespace zv::app
