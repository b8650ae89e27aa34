/*
 * Takes the one event that ends a capture and does the follow-up work: post-processing an image,
 * filing a recording, merging picked colours, or reporting a cancel or failure.
 * handle_capture_outcome picks the handler by event type and stops every exception at its edge.
 * Image, recording, cancel and failure end in common_tail, which brings back a main window hidden
 * for the capture; actions and colours leave that flag alone. Results reach the user through page
 * events, the preview card and the lists kept in the state.
 */
#include "app/capture/pipeline/capture_outcome.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "zv-core/config/config_values.h"
#include "zv-core/image.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/naming.h"
#include "zv-core/png.h"

namespace zv::app {

namespace {

namespace fs = std::filesystem;
using core::CoreError;

// Shared by the whole process and counted from 1; the atomic increment gives each recording its
// own id on any thread.
std::atomic<std::uint64_t> g_next_recording_id{1};

// Joins several lambdas into one object whose call operators are all visible, so std::visit can
// choose one by the event's type. An event type without a matching lambda fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

void emit(const OutcomeServices& s, std::string_view name, std::string payload) {
    s.windows.emit(name, std::move(payload));
}

// Shows the main window again when the capture hid it; exactly one outcome sees the flag set.
void common_tail(AppState& state, const OutcomeServices& s) {
    if (state.main_hidden.exchange(false)) s.windows.show_main_window();
}

void handle_action(AppState&, const OutcomeServices& s, core::ServiceAction action) {
    // These actions have no capture mode of their own, so a failure is sent as a region capture
    // with an empty detail text. An empty key means success and sends nothing.
    const auto pin_failed = [&](const std::optional<std::string>& key) {
        if (!key) return;
        emit(s, "capture:failed",
             core::capture_failed_payload(core::CaptureMode::Region, *key, ""));
    };
    switch (action) {
        case core::ServiceAction::ToggleSteps:
            s.actions.toggle_steps();
            break;
        case core::ServiceAction::PinClipboard:
            pin_failed(s.actions.pin_clipboard_image());
            break;
        case core::ServiceAction::Presenter:
            s.actions.start_presentation();
            break;
        case core::ServiceAction::PinLast:
            pin_failed(s.actions.pin_last_capture());
            break;
        case core::ServiceAction::ReleasePins:
            s.actions.release_pins();
            break;
    }
}

struct SavedRecording {
    std::optional<fs::path> path;
    std::optional<std::string> notice;
};

// Writes the recording into the first folder that takes it.
SavedRecording save_recording(AppState& state, const core::Config& config,
                              const core::RecordingResult& r, const platform::LocalTime& now) {
    const bool gif = r.is_gif();
    core::NameContext ctx;
    ctx.mode = gif ? "gif" : "video";
    ctx.width = r.width;
    ctx.height = r.height;
    ctx.time = platform::civil_time(now);
    const std::string stem = core::expand_file_name(config.output.file_pattern, ctx);
    const std::string_view extension = gif ? "gif" : "mp4";

    std::vector<fs::path> folders;
    folders.push_back(config.output.save_dir ? fs::path(*config.output.save_dir)
                                             : state.default_save_dir);
    // Without this test a failing default folder would be tried twice, and a success on the second
    // try would wrongly carry the fallback notice.
    if (folders[0].compare(state.default_save_dir) != 0) folders.push_back(state.default_save_dir);

    SavedRecording saved;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        std::error_code ec;
        fs::create_directories(folders[i], ec);
        if (ec) continue;
        // Reserves a free name by creating the file, so nobody else can take the name before the
        // content is written. The open handle comes back together with the path.
        auto reserved = core::unique_path(folders[i], stem, extension,
                                          config.output.conflict == core::ConflictPolicy::Timestamp,
                                          static_cast<std::uint16_t>(ctx.time.millisecond));
        if (!reserved) continue;
        bool ok = false;
        if (gif) {
            // Each of these calls yields something true on error, so the chain stops at the first
            // failure. Sync and close count too, because a full disk may show itself only there.
            ok = !reserved->file.write_all(r.gif) && !reserved->file.sync() &&
                 !reserved->file.close();
        } else {
            // The copy below opens the file by its path, so the reservation's own handle is closed
            // first. overwrite_existing is needed because the reserved file already exists.
            reserved->file.close();
            fs::copy_file(*r.temp_path, reserved->path, fs::copy_options::overwrite_existing, ec);
            ok = !ec;
        }
        if (!ok) {
            // Removes the reserved or half-written file before the next folder is tried; the
            // handle goes first because Windows may refuse to delete an open file.
            reserved->file.close();
            fs::remove(reserved->path, ec);
            continue;
        }
        saved.path = reserved->path;
        if (i > 0) saved.notice = "gif.savedDefault";
        break;
    }
    // The temporary video is deleted only after a copy exists. When no folder took it, the
    // temporary file itself becomes the saved path, so the recording is not lost; if that is gone
    // too, the path stays empty and the card shows a save error.
    if (!gif) {
        std::error_code ec;
        if (saved.path) {
            fs::remove(*r.temp_path, ec);
        } else if (fs::exists(*r.temp_path, ec)) {
            saved.path = *r.temp_path;
            saved.notice = "gif.keptTemp";
        }
    }
    return saved;
}

// The small picture that stands for a video. Bad pixels or a failed encoding give an empty result,
// and the recording is still filed.
std::vector<std::uint8_t> still_png(const core::RecordingResult& r) {
    auto image = core::image_from_raw(r.width, r.height, r.still);
    if (!image) return {};
    const core::Image small = core::scale_to_fit(image->view(), kStillMaxWidth, kStillMaxHeight);
    auto png = core::encode_png(small.view(), true);
    return png ? std::move(*png) : std::vector<std::uint8_t>{};
}

void handle_recording(AppState& state, const OutcomeServices& s, core::RecordingResult r) {
    const core::Config config = config_snapshot(state);
    const platform::LocalTime now = s.clock ? s.clock->local_time() : platform::LocalTime{};
    const bool gif = r.is_gif();
    // Has to run before `r.gif` is moved into the entry below, because it writes those bytes to
    // disk.
    SavedRecording saved = save_recording(state, config, r, now);

    std::uint64_t bytes = 0;
    if (saved.path) {
        std::error_code ec;
        const auto size = fs::file_size(*saved.path, ec);
        if (!ec) bytes = size;
    }

    auto entry = std::make_shared<Recording>();
    entry->kind = gif ? Recording::Kind::Gif : Recording::Kind::Mp4;
    entry->data =
        std::make_shared<const std::vector<std::uint8_t>>(gif ? std::move(r.gif) : still_png(r));
    // Only one notice fits, so the order is the priority: failed save, fallback folder, the
    // recorder's own notice, no sound, skipped frames. If copying to the clipboard fails, the
    // folder notice still wins over the copy error.
    if (!saved.path) {
        entry->notice = "error.save";
    } else {
        const core::Status copied = s.clipboard.copy_files({*saved.path});
        if (copied) {
            entry->copied = true;
            if (saved.notice) {
                entry->notice = saved.notice;
            } else if (r.notice) {
                entry->notice = r.notice;
            } else if (!gif && !r.audio &&
                       (config.capture.video_audio || config.capture.video_mic)) {
                // Sound was asked for and none could be recorded: the card says the video is
                // silent rather than leaving it to the log.
                entry->notice = "video.noSound";
            } else if (r.skipped > r.frames / 10) {
                entry->notice = fmt::format("gif.skipped:{}", r.skipped);
            }
        } else {
            entry->notice = saved.notice ? *saved.notice : core::error_key(copied.error());
        }
    }

    entry->id = take_recording_id();
    core::log_info(core::log_target::kAppGif, "recording saved: {} ({} frames, {} skipped)",
                   core::escape_log_text(debug_optional_path(saved.path)), r.frames, r.skipped);
    entry->saved_path = saved.path;
    entry->bytes = bytes;
    entry->width = r.width;
    entry->height = r.height;
    entry->frames = r.frames;
    entry->duration_ms = r.duration_ms;
    entry->audio = gif ? false : r.audio;
    // The id is copied because the entry is moved away next. The recording is remembered before
    // the preview opens, since the card is told only the id.
    const std::uint64_t id = entry->id;
    remember_recording(state, std::move(entry));
    s.windows.show_preview(fmt::format("gif={}", id), r.monitor);
}

void handle_colors(AppState& state, const OutcomeServices& s, const core::ColorsPicked& picked) {
    {
        // The exclusive lock covers merge, comparison and saving, so two picks cannot overwrite
        // each other. Nothing is written when list and format stay the same, as when the first
        // colour is picked again. The lock ends before the refresh below, which builds on the
        // settings and may need to read them.
        std::unique_lock lock(state.config_lock);
        const std::vector<std::string> before = state.config.state.colors;
        const core::ColorFormat before_format = state.config.colors.format;
        state.config.state.colors = merge_picked_colors(state.config.state.colors, picked.colors);
        state.config.colors.format = picked.format;
        if (state.config.state.colors != before || state.config.colors.format != before_format) {
            if (auto saved = core::write_config(state.config_path, state.config); !saved) {
                core::log_warn(core::log_target::kAppColors, "colors: save: {}",
                               core::escape_log_text(core::format_core_error(saved.error())));
            }
        }
    }
    core::log_info(core::log_target::kAppColors, "colors: {} picked, copied {}",
                   picked.colors.size(), picked.copied ? "true" : "false");
    s.actions.refresh_native_texts();
    emit(s, "colors:changed", "null");
}

void handle_failure(AppState& state, const OutcomeServices& s, const core::CaptureFailed& f) {
    const std::string key = failure_key(f.mode, f.error);
    emit(s, "capture:failed",
         core::capture_failed_payload(f.mode, key, core::format_core_error(f.error)));
    s.windows.show_preview(failure_preview_query(key, f.mode), std::nullopt);
    common_tail(state, s);
}

}  // namespace

std::uint64_t take_recording_id() { return g_next_recording_id.fetch_add(1); }

std::vector<std::string> merge_picked_colors(std::vector<std::string> saved,
                                             const std::vector<std::uint32_t>& picked) {
    // Each colour goes to the front, so the last one picked ends up first: A and B picked onto a
    // list with C give B, A, C.
    for (const std::uint32_t colour : picked) {
        const std::string text = core::canonical_color_text(colour & 0xFFFFFF);
        // Entries are compared by colour and not by spelling, so another notation of the same
        // colour is replaced. An entry that cannot be parsed is kept.
        std::erase_if(saved, [&](const std::string& entry) {
            const auto parsed = core::parse_color(entry);
            return parsed && core::canonical_color_text(*parsed & 0xFFFFFF) == text;
        });
        saved.insert(saved.begin(), text);
        // Trimming drops the oldest entries. It happens only after an insert, so an empty pick
        // returns the list unchanged.
        if (saved.size() > kMaxSavedColors) saved.resize(kMaxSavedColors);
    }
    return saved;
}

std::string failure_key(const core::CaptureModeValue& mode, const core::CoreError& error) {
    // An error without a specific kind gets a text about video when a video was being made; errors
    // with a known kind keep their own key in every mode.
    if (mode.kind == core::CaptureMode::Video && error.kind == CoreError::Kind::Other) {
        return "video.failed";
    }
    return core::error_key(error);
}

std::string failure_preview_query(std::string_view key, const core::CaptureModeValue& mode) {
    // The mode is JSON with quotes and possibly braces, which would break the query unless
    // encoded.
    return fmt::format("error={}&mode={}", core::encode_query_value(key),
                       core::encode_query_value(core::capture_mode_json(mode)));
}

std::string debug_optional_path(const std::optional<std::filesystem::path>& path) {
    if (!path) return "None";
    std::string out = "Some(\"";
    // Backslashes and quotes get a backslash in front, so C:\a is written as Some("C:\\a").
    for (const char c : path->string()) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += "\")";
    return out;
}

void handle_capture_outcome(AppState& state, const OutcomeServices& services,
                            core::CaptureEvent event) {
    try {
        // The event is visited as a modifiable value, so the handlers can move images and
        // recordings out instead of copying them. A failed post-process is only logged, and the
        // window still returns.
        std::visit(Overloaded{
                       [&](core::ActionRequested& a) { handle_action(state, services, a.action); },
                       [&](core::ImageCaptured& i) {
                           if (auto done = services.actions.postprocess_capture(std::move(i.image));
                               !done) {
                               core::log_error(
                                   core::log_target::kAppPostprocess, "post-process: {}",
                                   core::escape_log_text(core::format_core_error(done.error())));
                           }
                           common_tail(state, services);
                       },
                       [&](core::RecordingFinished& r) {
                           handle_recording(state, services, std::move(r.result));
                           common_tail(state, services);
                       },
                       [&](core::ColorsPicked& c) { handle_colors(state, services, c); },
                       [&](core::CaptureCancelled&) {
                           emit(services, "capture:cancelled", "null");
                           common_tail(state, services);
                       },
                       [&](core::CaptureFailed& f) { handle_failure(state, services, f); },
                   },
                   event);
    } catch (...) {
        core::log_error(core::log_target::kApp, "post-processing panicked");
        // The exchange shows the window only if the flag is still set. When common_tail had
        // already cleared it and showing threw, no second attempt is made.
        if (state.main_hidden.exchange(false)) {
            try {
                services.windows.show_main_window();
            } catch (...) {
                // Showing the window failed as well; nothing more can be done here.
            }
        }
    }
}

}  // namespace zv::app
