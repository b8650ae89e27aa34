#include "app/capture/pipeline/postprocess.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "zv-core/ascii.h"
#include "zv-core/effects.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/png.h"
#include "zv-desktop/window.h"
#include "zv-history/items.h"
#include "zv-history/record.h"

namespace zv::app {

namespace {

namespace fs = std::filesystem;
namespace target = core::log_target;
using core::CoreError;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kClipboardFallback = "preview.clipboardFallback";
constexpr std::string_view kExeSuffix = ".exe";
// The preview card's picture box at 100 % scale, in pixels (the card is 360 wide); a monitor's
// scale, up to kCardMaxScale, multiplies it.
constexpr std::uint32_t kCardPictureWidth = 360;
constexpr std::uint32_t kCardPictureHeight = 240;
constexpr std::uint32_t kCardMaxScale = 3;

// The capture scaled into the card's picture box on a monitor of `dpi` (0: unknown, 96) as PNG;
// empty when it fits the box already (the card then shows the capture itself) or when encoding
// fails (likewise).
std::vector<std::uint8_t> card_picture(const core::ImageView& view, std::uint32_t dpi) {
    const std::uint32_t scale = std::clamp<std::uint32_t>((dpi + 95) / 96, 1, kCardMaxScale);
    const std::uint32_t box_w = kCardPictureWidth * scale, box_h = kCardPictureHeight * scale;
    if (view.width <= box_w && view.height <= box_h) return {};
    const core::Image small = core::scale_to_fit(view, box_w, box_h);
    auto png = core::encode_png(small.view(), true);
    return png ? std::move(*png) : std::vector<std::uint8_t>{};
}

float elapsed_ms(Clock::time_point start) {
    return std::chrono::duration<float, std::milli>(Clock::now() - start).count();
}

void set_notice(StoredCapture& capture, std::string notice) {
    std::lock_guard lock(capture.notice_lock);
    capture.notice = std::move(notice);
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

// Trimmed, ASCII letters lower-cased, one final ".exe" removed.
std::string normalized_app(std::string_view name) {
    std::string out = core::ascii_lowercase(trim_ascii(name));
    if (out.ends_with(kExeSuffix)) out.resize(out.size() - kExeSuffix.size());
    return out;
}

std::size_t scalar_count(std::string_view utf8) {
    std::size_t n = 0;
    for (const char c : utf8) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::uint32_t monitor_dpi(const CaptureEnv& env, const std::optional<std::uint64_t>& monitor) {
    if (!monitor || !env.display) return 0;
    for (const auto& m : desktop::list_monitors(*env.display)) {
        if (m.index == *monitor) return m.dpi;
    }
    return 0;
}

bool is_none_or_edit(CaptureAction a) {
    return a == CaptureAction::None || a == CaptureAction::Edit;
}

// The window source's process name and title; empty for every other source.
std::pair<std::string, std::string> window_facts(const core::CaptureSource& source) {
    if (source.kind != core::CaptureSource::Kind::Window) return {};
    return {source.process, source.title};
}

// Writes a saved path into the capture's history row when it has one. Lock order: the capture's
// history lock, then the history slot's lock.
void record_saved_path(AppState& state, StoredCapture& capture, const fs::path& path) {
    std::lock_guard history_lock(capture.history_lock);
    if (!capture.history_id) return;
    const std::int64_t id = *capture.history_id;
    const std::string text = path.string();
    (void)state.history.access([&](history::HistoryLibrary& library) {
        return history::set_saved_path(library, id, text);
    });
}

struct Pipeline {
    const PostprocessEnv& env;
    const CaptureEnv& cenv;
    AppState& state;
    const core::Config& config;
    CaptureAction action;
    std::shared_ptr<StoredCapture> capture;

    // Saves with the snapshot; a failure is logged and, for None and Edit, becomes the notice.
    // Goes through the save lock, so a page's save of the same capture makes no second file.
    void save_now() {
        auto saved = save_capture(cenv, config, *capture, false);
        if (saved) return;
        core::log_warn(target::kAppPostprocess, "auto save failed: {}",
                       core::escape_log_text(core::format_core_error(saved.error())));
        if (is_none_or_edit(action)) set_notice(*capture, core::error_key(saved.error()));
    }

    bool has_saved_file() const { return saved_file(*capture).has_value(); }

    void copy(const std::vector<std::uint8_t>* bitmap) {
        auto copied = copy_capture_to_clipboard(cenv, config, *capture, bitmap);
        if (copied) return;
        core::log_warn(target::kAppPostprocess, "clipboard failed: {}",
                       core::escape_log_text(core::format_core_error(copied.error())));
        // A desktop that refused the clipboard is named as the reason, not a busy clipboard.
        const bool refused = copied.error().kind == core::CoreError::Kind::ClipboardRefused;
        if (has_saved_file()) {
            set_notice(*capture,
                       refused ? core::error_key(copied.error()) : std::string(kClipboardFallback));
            return;
        }
        auto saved = save_capture(cenv, config, *capture, false);
        set_notice(*capture, saved && !refused ? std::string(kClipboardFallback)
                                               : core::error_key(copied.error()));
    }

    void log_perf(float clip_ms) const {
        if (!core::log_enabled(core::LogLevel::Info)) return;
        const core::CapturePerf& p = capture->perf;
        core::log_info(target::kAppPostprocess,
                       "perf mode={} {}x{} grab={:.1f} overlay={:.1f} to_overlay={:.1f} "
                       "crop={:.1f} encode={:.1f} clip={:.1f} total={:.1f}",
                       core::capture_mode_debug(capture->mode), capture->width, capture->height,
                       p.grab_ms, p.overlay_ms, p.to_overlay_ms, p.crop_ms, capture->encode_ms,
                       clip_ms, p.total_ms);
    }

    void pin(const core::Image& image) {
        PinOpenRequest request;
        request.pixels = flatten_over_white(image.view());
        request.width = image.width;
        request.height = image.height;
        const core::Point at = pin_position(capture->rect, image.width);
        request.x = at.x;
        request.y = at.y;
        if (auto opened = open_pin_window(state, env.pins, std::move(request)); !opened) {
            core::log_error(target::kAppState, "pin service: {}",
                            core::escape_log_text(core::format_core_error(opened.error())));
            return;
        }
        std::unique_lock config_lock(state.config_lock);
        if (!state.config.state.onboarding.pinned) {
            state.config.state.onboarding.pinned = true;
            save_kept_settings(state, "onboarding pinned");
        }
    }

    void record_in_history(const core::Image& image) {
        const platform::LocalTime& t = capture->time;
        history::NewCapture row;
        row.local_time =
            core::format_capture_time(t.year, t.month, t.day, t.hour, t.minute, t.second);
        row.created_ms = cenv.clock->unix_ms();
        auto [process, title] = window_facts(capture->source);
        if (excluded_from_history(process, config.privacy.excluded_apps)) {
            core::log_info(target::kAppPostprocess, "history: capture not kept (excluded app)");
            return;
        }
        if (!config.privacy.store_window_titles) title.clear();
        const std::optional<SavedFile> saved = saved_file(*capture);
        if (saved) row.saved_path = saved->path.string();
        // An interval's shots and fixed-size captures are named as such; other captures by
        // what they took.
        row.source = action == CaptureAction::Interval ? "interval"
                     : capture->mode.is(core::CaptureMode::FixedSize)
                         ? "fixed"
                         : std::string(core::capture_source_word(capture->source));
        row.app = std::move(process);
        row.title = std::move(title);
        if (capture->monitor) row.monitor = static_cast<std::int64_t>(*capture->monitor);

        const std::uint32_t keep = config.history.keep;
        auto recorded =
            state.history.access([&](history::HistoryLibrary& library)
                                     -> history::HistoryResult<history::RecordedCapture> {
                auto inserted = history::insert_capture(library, image.view(), capture->png, row);
                if (!inserted) return inserted;
                if (auto pruned = history::prune_history(library, keep); !pruned) {
                    return std::unexpected(std::move(pruned).error());
                }
                return inserted;
            });
        if (!recorded) {
            core::log_warn(target::kAppPostprocess, "history add failed: {}",
                           history::slot_failure_key(recorded.error()));
            return;
        }
        // A damaged library replaced by a new one while opening is told once, with this capture.
        if (const auto rebuilt = state.history.take_rebuild()) {
            set_notice(*capture, fmt::format("history.rebuilt:{}", rebuilt->readded));
        }
        // The history slot's lock is released by now: the ids are set under the capture's own
        // history lock alone, so the save worker's order (capture, then slot) is never reversed.
        std::lock_guard history_lock(capture->history_lock);
        capture->history_id = recorded->item.id;
        capture->duplicate_of = recorded->duplicate_of;
        // A page may have saved the capture between the row's insert and this point; its path
        // could not reach the row then (no id yet), so it is written now.
        const std::optional<SavedFile> now = saved_file(*capture);
        if (now && (!saved || now->path != saved->path)) {
            const std::int64_t id = recorded->item.id;
            const std::string path = now->path.string();
            (void)state.history.access([&](history::HistoryLibrary& library) {
                return history::set_saved_path(library, id, path);
            });
        }
    }

    void deferred_save() {
        SaveJob job{env.capture, capture, config};
        std::optional<SaveJob> back = env.queue_background_save
                                          ? env.queue_background_save(std::move(job))
                                          : queue_background_save(std::move(job));
        if (!back) return;
        back.reset();
        auto saved = save_capture(cenv, config, *capture, false);
        if (!saved) {
            core::log_warn(target::kAppExport, "save failed: {}",
                           core::escape_log_text(core::format_core_error(saved.error())));
            return;
        }
        if (saved->written_now) record_saved_path(state, *capture, saved->file.path);
    }

    void recognise_text(const core::Image& image) {
        const KeyResult<std::shared_ptr<const OcrResult>> answer =
            env.text.recognise(state, *capture, image);
        if (!answer) {
            set_notice(*capture, answer.error());
            return;
        }
        const std::string& text = (*answer)->text;
        if (text.empty()) {
            set_notice(*capture, "ocr.empty");
            return;
        }
        if (auto copied = set_capture_clipboard_text(cenv, text); !copied) {
            set_notice(*capture, core::error_key(copied.error()));
            return;
        }
        capture->copied = true;
        set_notice(*capture, fmt::format("ocr.copied:{}", scalar_count(text)));
    }

    void update_settings() {
        std::unique_lock config_lock(state.config_lock);
        if (capture->source.kind == core::CaptureSource::Kind::Region) {
            state.config.state.last_region = capture->rect;
        }
        state.config.state.onboarding.captured = true;
        save_kept_settings(state, "last region");
    }

    void open_window(bool editor) {
        const std::uint64_t id = capture->id;
        if (action == CaptureAction::Text) {
            env.windows.show_preview(fmt::format("id={}&view=text", id), capture->monitor);
            return;
        }
        if (action == CaptureAction::Pin) return;
        if (editor) {
            env.windows.open_editor(fmt::format("capture={}", id));
            return;
        }
        if (!config.capture.show_preview) return;
        env.windows.show_preview(fmt::format("id={}", id), capture->monitor);
    }

    void workflows(const core::Image& image) {
        const std::optional<std::string> notice = env.workflows.run(state, capture, image);
        if (!notice) return;
        set_notice(*capture, *notice);
        cenv.pages.update_preview(
            fmt::format("id={}{}", capture->id, action == CaptureAction::Text ? "&view=text" : ""));
        emit_capture_done(cenv, *capture);
    }
};

}  // namespace

bool excluded_from_history(std::string_view process, const std::vector<std::string>& excluded) {
    const std::string name = normalized_app(process);
    if (name.empty()) return false;
    for (const std::string& entry : excluded) {
        const std::string normal = normalized_app(entry);
        if (normal.empty()) continue;  // blank, or ".exe" alone
        if (normal == name) return true;
    }
    return false;
}

std::vector<std::uint8_t> flatten_over_white(const core::ImageView& image) {
    std::vector<std::uint8_t> out;
    out.reserve(std::size_t{image.width} * image.height * core::kBytesPerPixel);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.row(y);
        if (!row) break;
        out.insert(out.end(), row, row + std::size_t{image.width} * core::kBytesPerPixel);
    }
    for (std::size_t i = 0; i + 3 < out.size(); i += core::kBytesPerPixel) {
        const std::uint32_t a = out[i + 3];
        if (a == 255) continue;
        for (std::size_t c = 0; c < 3; ++c) {
            out[i + c] = static_cast<std::uint8_t>((out[i + c] * a + 255 * (255 - a) + 127) / 255);
        }
        out[i + 3] = 255;
    }
    return out;
}

core::Point pin_position(const core::Rect& rect, std::uint32_t image_width) {
    const std::int64_t extra = std::max<std::int64_t>(std::int64_t{image_width} - rect.w, 0);
    const std::int64_t half = extra / 2;
    const auto clamp32 = [](std::int64_t v) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
    };
    return {clamp32(std::int64_t{rect.x} - half), clamp32(std::int64_t{rect.y} - half)};
}

core::Result<std::shared_ptr<StoredCapture>> postprocess_capture(const PostprocessEnv& env,
                                                                 core::CapturedImage input) {
    const CaptureEnv& cenv = *env.capture;
    // Capture times come from the platform's clock; a run without a platform has no captures.
    if (!cenv.clock) return core::fail(core::CoreError::capture("no clock"));
    AppState& state = *cenv.state;
    const CaptureAction action = input.action;

    // 1. One snapshot of the settings for the whole capture.
    const core::Config config = config_snapshot(state);
    const auto start = Clock::now();

    // 2. Window effects, at the DPI of the capture's monitor.
    const bool corners = config.capture.window_corners;
    const bool shadow = config.capture.window_shadow;
    if (input.source.kind == core::CaptureSource::Kind::Window && (corners || shadow)) {
        input.image =
            core::apply_window_effects(std::move(input.image), corners, shadow,
                                       core::effects_dpi(monitor_dpi(cenv, input.monitor)));
    }
    // 2b. A capture that a redacting workflow matches, or that the editor opens on with its
    // automatic redaction, is redacted before anything of it is encoded: the saved file, the
    // clipboard, the history, the card and the pin hold only the redacted picture. When the
    // redaction is owed but cannot be done, nothing of the capture leaves the pipeline.
    const bool editor = action == CaptureAction::Text   ? false
                        : action == CaptureAction::Edit ? true
                                                        : config.capture.open_editor;
    const bool runs_workflows =
        action != CaptureAction::Background && action != CaptureAction::Interval;
    CaptureRedaction redaction;
    if (runs_workflows) {
        const bool editor_redacts =
            editor && action != CaptureAction::Pin && config.privacy.auto_redact_in_editor;
        redaction =
            env.workflows.redact_first(state, input.image, input.source, config, editor_redacts);
    }
    const bool withheld = redaction.failed.has_value();
    const core::Image& image = input.image;
    const core::ImageView view = image.view();

    // 3. The PNG once, in the fast mode (on several threads when large: the card, the clipboard
    // and the history wait for it; a saved file is optimised afterwards when the settings ask for
    // it); for None and Edit the clipboard bitmap too, beside it when large.
    const bool wants_bitmap = is_none_or_edit(action);
    std::vector<std::uint8_t> bitmap;
    core::Result<std::vector<std::uint8_t>> png = std::vector<std::uint8_t>{};
    const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
    bool bitmap_done = false;
    // The card's picture is made beside the PNG, so that it adds no time when it can, and goes to
    // the card's page at once when the capture will show a card with it: the page decodes it
    // while the PNG is still being encoded.
    const bool card_with_picture = action != CaptureAction::Text && action != CaptureAction::Pin &&
                                   !editor && config.capture.show_preview && !withheld;
    // The capture's number is taken here only for a picture sent ahead, so that a capture whose
    // encoding fails takes none.
    std::optional<std::uint64_t> early_id;
    std::vector<std::uint8_t> card_png;
    std::optional<std::jthread> card_maker;
    const std::uint32_t dpi = monitor_dpi(cenv, input.monitor);
    const auto make_card_picture = [&] {
        card_png = card_picture(view, dpi);
        if (card_with_picture && !card_png.empty()) {
            early_id = take_capture_id(state);
            cenv.pages.send_card_picture(*early_id, card_png);
        }
    };
    try {
        card_maker.emplace(make_card_picture);
    } catch (const std::system_error&) {
        make_card_picture();
    }
    if (wants_bitmap && pixels >= kParallelBitmapPixels) {
        try {
            std::jthread builder([&] { bitmap = core::encode_dib(view); });
            png = core::encode_png(view, true);
            builder.join();
            bitmap_done = true;
        } catch (const std::system_error&) {
            // No second thread: both on this one.
            png = core::encode_png(view, true);
        }
    } else {
        png = core::encode_png(view, true);
    }
    card_maker.reset();  // joins
    if (!png) return std::unexpected(std::move(png).error());
    if (wants_bitmap && !bitmap_done) bitmap = core::encode_dib(view);

    // 4-5. The record, published among the recent captures.
    auto capture = std::make_shared<StoredCapture>();
    capture->encode_ms = elapsed_ms(start);
    capture->id = early_id ? *early_id : take_capture_id(state);
    capture->png = std::move(*png);
    capture->card_png = std::move(card_png);
    capture->width = image.width;
    capture->height = image.height;
    capture->monitor = input.monitor;
    capture->time = cenv.clock->local_time();
    capture->rect = input.rect;
    capture->source = input.source;
    capture->mode = input.mode;
    capture->perf = input.perf;
    remember_capture(state, capture);

    // 6. The producer's notice.
    if (input.notice) set_notice(*capture, *input.notice);
    if (withheld) set_notice(*capture, *redaction.failed);

    // 7-8. Editor (above) and deferral.
    const core::ImageFormat format = config.output.image.format;
    const bool slow_format = format == core::ImageFormat::Webp || format == core::ImageFormat::Avif;
    bool deferred = config.output.auto_save && slow_format;

    Pipeline p{env, cenv, state, config, action, capture};

    // 9. By action; nothing of a capture withheld for want of its redaction.
    if (withheld) deferred = false;
    switch (withheld ? CaptureAction::Background : action) {
        case CaptureAction::Text:
        case CaptureAction::Background:
        case CaptureAction::Interval:
            if (config.output.auto_save && !slow_format && !withheld) p.save_now();
            break;
        case CaptureAction::Pin:
            deferred = false;
            p.pin(image);
            break;
        case CaptureAction::None:
        case CaptureAction::Edit: {
            const core::ClipboardMode clip = config.output.clipboard;
            if (clip == core::ClipboardMode::File || clip == core::ClipboardMode::Both ||
                config.output.copy_path_after_save) {
                p.save_now();
            }
            const auto clip_start = Clock::now();
            p.copy(bitmap.empty() ? nullptr : &bitmap);
            p.log_perf(elapsed_ms(clip_start));
            if (!p.has_saved_file()) {
                if (!deferred && config.output.auto_save) p.save_now();
            } else {
                deferred = false;
            }
            break;
        }
    }

    // 10. The bitmap is no longer needed.
    std::vector<std::uint8_t>().swap(bitmap);

    // 11. History.
    if (config.history.enabled && !withheld) p.record_in_history(image);

    // 12. The deferred save goes to "zv-save".
    if (deferred) p.deferred_save();

    // 13. Text.
    if (action == CaptureAction::Text && !withheld) p.recognise_text(image);

    // 14. Background and interval captures end here.
    if (action == CaptureAction::Background || action == CaptureAction::Interval) {
        emit_capture_done(cenv, *capture);
        return capture;
    }

    // 15-17. Settings, the event, a window.
    p.update_settings();
    emit_capture_done(cenv, *capture);
    // The editor asked for still opens on a withheld capture, where the user covers it by hand;
    // no card shows it.
    if (!withheld || (editor && action != CaptureAction::Text)) p.open_window(editor);

    // 18. Workflows.
    p.workflows(image);
    return capture;
}

}  // namespace zv::app
