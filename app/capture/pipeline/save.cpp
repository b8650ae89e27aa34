/*
 * Turns a stored capture into a file or into clipboard content. Both roads start from the
 * capture's PNG bytes and, when the settings call for a watermark, work on a marked copy in their
 * place. The saved path is the state they share: a save records it, and a later copy reads it to
 * choose between path text, a file list and pixels, so a copy that is to carry the file has to run
 * after the save. The class near the end forwards to these functions with the environment it
 * holds.
 */
#include "app/capture/pipeline/save.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <system_error>

#include "app/capture_files.h"
#include "zv-core/image_types.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/naming.h"
#include "zv-core/png.h"
#include "zv-desktop/clipboard.h"
#include "zv-desktop/window.h"
#include "zv-encode/codecs.h"
#include "zv-encode/image_file.h"

namespace zv::app {

namespace {

namespace fs = std::filesystem;
using core::CoreError;

double elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Tests both pointers before dereferencing them, so an environment without a clipboard or a clock
// ends in a Clipboard error that the callers pass on through ZV_TRY.
core::Result<desktop::ClipboardAccess> clipboard_access(const CaptureEnv& env) {
    if (!env.clipboard || !env.clock) {
        return core::fail(CoreError::clipboard("no clipboard on this desktop"));
    }
    return desktop::ClipboardAccess{*env.clipboard, *env.clock};
}

// The DPI of the capture's monitor when that monitor is still in the list, else 0.
std::uint32_t capture_dpi(const CaptureEnv& env, const StoredCapture& capture) {
    if (!capture.monitor || !env.display) return 0;
    // The lookup goes by index in the list as it is at the time of the save, so a monitor whose
    // index has gone since the capture falls through to 0.
    for (const auto& m : desktop::list_monitors(*env.display)) {
        if (m.index == *capture.monitor) return m.dpi;
    }
    return 0;
}

core::NameContext name_context(const StoredCapture& c) {
    return capture_name_context(c.source, c.width, c.height, c.time);
}

}  // namespace

std::string_view image_format_debug_name(core::ImageFormat format) {
    return core::image_format_names(format).log_name;
}

std::optional<SavedFile> saved_file(const StoredCapture& capture) {
    // Path and format are copied out under one lock, so a reader can't get the path of one save
    // with the format of another, and the copy stays valid after the lock is released.
    std::lock_guard lock(capture.saved_path_lock);
    if (!capture.saved_path) return std::nullopt;
    return SavedFile{*capture.saved_path, capture.saved_format};
}

core::Result<fs::path> output_folder(const AppState& state, const core::Config& config) {
    if (config.output.save_dir) return checked_save_folder(*config.output.save_dir);
    return checked_save_folder(state.default_save_dir.string());
}

core::Result<SavedFile> save_capture_file(const CaptureEnv& env, const core::Config& config,
                                          StoredCapture& capture) {
    // The folder is settled before the watermark and the encoding, so a refused folder costs no
    // image work.
    const fs::path folder = ZV_TRY(output_folder(*env.state, config));
    const std::string stem =
        core::expand_file_name(config.output.file_pattern, name_context(capture));
    const auto start = std::chrono::steady_clock::now();
    // An empty result means that the stored PNG is used as it is. Otherwise `marked` owns the new
    // bytes and `png` only views them, so `marked` has to live until the encoding is done.
    const auto marked = core::watermark::apply_watermark(
        config, core::watermark::Purpose::Save, capture.png, env.ui_language, env.watermark_inputs);
    const std::span<const std::uint8_t> png = marked ? std::span<const std::uint8_t>(*marked)
                                                     : std::span<const std::uint8_t>(capture.png);
    const encode::EncodedImage encoded =
        ZV_TRY(encode::encode_png_bytes(png, capture.width, capture.height, config.output.image,
                                        export_metadata(capture.time, capture_dpi(env, capture))));
    const fs::path path = ZV_TRY(encode::write_unique_image(
        folder, stem, encoded, config, static_cast<std::uint16_t>(capture.time.millisecond)));
    {
        // The lock covers the two assignments alone, not the encoding or the writing, so readers
        // of the saved path don't wait for a slow encoder.
        std::lock_guard lock(capture.saved_path_lock);
        capture.saved_path = path;
        capture.saved_format = encoded.format;
    }
    // The level is tested first so that the escaping of the path and the timing are skipped when
    // Info lines are off.
    if (core::log_enabled(core::LogLevel::Info)) {
        core::log_info(core::log_target::kAppPostprocess, "saved {} ({} {}x{}, {} bytes, {:.1} ms)",
                       core::escape_log_text(path.string()),
                       image_format_debug_name(encoded.format), encoded.width, encoded.height,
                       encoded.bytes.size(), elapsed_ms(start));
    }
    return SavedFile{path, encoded.format};
}

core::Result<SaveOutcome> save_capture(const CaptureEnv& env, const core::Config& config,
                                       StoredCapture& capture, bool check_existing) {
    // Held through the whole encoding and writing: a second save of the same capture waits here,
    // then finds the recorded path and writes no second file. The saved path's own lock is taken
    // inside this one, so code that holds that lock must not call in here.
    std::lock_guard save_lock(capture.file_lock);
    if (auto recorded = saved_file(capture)) {
        std::error_code ec;
        // The overload with an error code answers false instead of throwing when the path can't be
        // examined, so such a file counts as gone and is written again. Without `check_existing`
        // the disk isn't asked at all.
        const bool gone = check_existing && !fs::exists(recorded->path, ec);
        if (!gone) return SaveOutcome{std::move(*recorded), false};
    }
    SavedFile written = ZV_TRY(save_capture_file(env, config, capture));
    return SaveOutcome{std::move(written), true};
}

core::Status set_capture_clipboard_text(const CaptureEnv& env, std::string_view text) {
    const auto access = ZV_TRY(clipboard_access(env));
    return desktop::set_clipboard_text(access, text);
}

// The choices are tried in order: path text, nothing, file list, pixels. Path text comes before
// the mode, so a saved capture has its path copied even when the mode is None. A capture without a
// saved file passes both file branches, so in File mode it is copied as pixels with an empty file
// list.
core::Status copy_capture_to_clipboard(const CaptureEnv& env, const core::Config& config,
                                       StoredCapture& capture,
                                       const std::vector<std::uint8_t>* bitmap) {
    const std::optional<SavedFile> saved = saved_file(capture);
    if (saved && config.output.copy_path_after_save) {
        ZV_TRY(set_capture_clipboard_text(env, saved->path.string()));
        capture.copied = true;
        return {};
    }
    const core::ClipboardMode mode = config.output.clipboard;
    // Returns before the clipboard is asked for, so None succeeds even where there is no
    // clipboard, and the capture isn't marked as copied.
    if (mode == core::ClipboardMode::None) return {};
    const auto access = ZV_TRY(clipboard_access(env));

    if (saved && mode == core::ClipboardMode::File) {
        // The file list alone: no image data is converted.
        const std::vector<fs::path> files{saved->path};
        ZV_TRY(desktop::set_clipboard_data(access, std::nullopt, std::nullopt, files));
        capture.copied = true;
        return {};
    }

    const auto marked = core::watermark::apply_watermark(
        config, core::watermark::Purpose::Copy, capture.png, env.ui_language, env.watermark_inputs);
    const std::span<const std::uint8_t> png = marked ? std::span<const std::uint8_t>(*marked)
                                                     : std::span<const std::uint8_t>(capture.png);
    std::vector<std::uint8_t> built;
    // `dib` points either at the caller's bitmap or at `built`, which is declared outside the
    // block below so that it is still alive when the clipboard is written. A caller's bitmap shows
    // the picture without the watermark, hence null when there is one.
    const std::vector<std::uint8_t>* dib = marked ? nullptr : bitmap;
    if (!dib) {
        const core::Image decoded = ZV_TRY(core::decode_png(png, core::kMaxPngPixels));
        built = core::encode_dib(decoded.view());
        dib = &built;
    }
    std::vector<fs::path> files;
    if (saved && mode == core::ClipboardMode::Both) files.push_back(saved->path);
    ZV_TRY(desktop::set_clipboard_data(access, desktop::Bytes(*dib), png, files));
    capture.copied = true;
    return {};
}

void emit_capture_done(const CaptureEnv& env, const StoredCapture& capture) {
    env.pages.emit("capture:done", core::capture_info_json(capture_info(capture)));
}

namespace {

// Holds a share of the environment, so the object stays usable after whoever created it has let go
// of theirs.
class EnvCaptureSaving final : public CaptureSaving {
public:
    explicit EnvCaptureSaving(std::shared_ptr<const CaptureEnv> env) : m_env(std::move(env)) {}
    core::Result<fs::path> save(const core::Config& config, StoredCapture& capture,
                                bool check_file) const override {
        auto saved = ZV_TRY(save_capture(*m_env, config, capture, check_file));
        return saved.file.path;
    }
    std::optional<std::vector<std::uint8_t>> watermarked(
        const core::Config& config, bool on_copy,
        std::span<const std::uint8_t> png) const override {
        return core::watermark::apply_watermark(
            config, on_copy ? core::watermark::Purpose::Copy : core::watermark::Purpose::Save, png,
            m_env->ui_language, m_env->watermark_inputs);
    }
    core::Status copy(const core::Config& config, StoredCapture& capture) const override {
        return copy_capture_to_clipboard(*m_env, config, capture, nullptr);
    }

private:
    std::shared_ptr<const CaptureEnv> m_env;
};

}  // namespace

std::unique_ptr<const CaptureSaving> capture_saving(std::shared_ptr<const CaptureEnv> env) {
    return std::make_unique<EnvCaptureSaving>(std::move(env));
}

}  // namespace zv::app
