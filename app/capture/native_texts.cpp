/*
 * Builds the complete set of texts and options for the native desktop service and swaps it into
 * the service if one is running. The settings come from a private snapshot, while the translations
 * are read under the catalogue's shared lock. Each refresh rebuilds everything, so a changed
 * language and a changed option take the same path.
 */
#include "app/capture/native_texts.h"

#include <mutex>
#include <shared_mutex>

#include "app/runtime.h"
#include "zv-core/config/config_values.h"

namespace zv::app {

desktop::ServiceSettings push_native_texts(const AppState& state) {
    const core::Config config = config_snapshot(state);
    desktop::ServiceSettings s;
    {
        // Covers the translations alone; the options further down come from the snapshot and need
        // no lock.
        std::shared_lock guard(state.catalogue_lock);
        const auto& cat = state.catalogue;
        s.overlay.hint = core::translate(cat, "overlay.hint");
        s.overlay.confirm_hint = core::translate(cat, "overlay.hintConfirm");
        s.overlay.color_copied = core::translate(cat, "overlay.colorCopied");
        s.overlay.fixed_hint = core::translate(cat, "overlay.hintFixed");
        s.overlay.color_hint = core::translate(cat, "colors.hint");
        s.overlay.color_added = core::translate(cat, "colors.added");
        s.overlay.copy_failed = core::translate(cat, "colors.copyFailed");
        s.countdown_label = core::translate(cat, "countdown.label");
        s.scroll_label = core::translate(cat, "scroll.label");
        s.scroll_hint = core::translate(cat, "scroll.hint");
        s.ocr_hint = core::translate(cat, "ocr.hint");
        s.gif_hint = core::translate(cat, "gif.hint");
        s.scroll_hint_drag_only = core::translate(cat, "scroll.hintDragOnly");
        s.ocr_hint_drag_only = core::translate(cat, "ocr.hintDragOnly");
        s.gif_hint_drag_only = core::translate(cat, "gif.hintDragOnly");
        // Filled by position, so the order must match what the recording bar expects; swapping two
        // entries would put the wrong label on a control.
        s.recording_bar_texts = {
            core::translate(cat, "rec.bar.recording"), core::translate(cat, "rec.bar.paused"),
            core::translate(cat, "rec.bar.pause"),     core::translate(cat, "rec.bar.resume"),
            core::translate(cat, "rec.bar.stop"),      core::translate(cat, "rec.bar.rate")};
        s.stop_button_text = core::translate(cat, "rec.bar.stopButton");
        s.stream_dialog_text = core::translate(cat, "rec.bar.dialog");
        s.dnd_hint_text = core::translate(cat, "clean.dndHint");
        // Malgun Gothic has the Hangul glyphs for Korean; every other language code gets Segoe UI.
        s.overlay.font_face = cat.code == "ko" ? "Malgun Gothic" : "Segoe UI";
    }
    s.overlay.show_magnifier = config.capture.show_magnifier;
    s.overlay.show_crosshair = config.capture.show_crosshair;
    s.overlay.detect_windows = config.capture.detect_windows;
    s.overlay.detect_elements = config.capture.detect_elements;
    s.overlay.confirm_region = config.capture.confirm_region;
    s.include_cursor = config.capture.include_cursor;
    s.gif_fps = config.capture.gif_fps;
    s.gif_max_secs = config.capture.gif_max_secs;
    s.video_fps = config.capture.video_fps;
    s.video_max_secs = config.capture.video_max_secs;
    s.video_audio = config.capture.video_audio;
    s.video_mic = config.capture.video_mic;
    s.video_webcam = config.capture.video_webcam;
    s.input_overlay = config.capture.input_overlay;
    s.overlay.color_format = config.colors.format;
    // The setting is one text holding all sizes; each parsed entry becomes a width and height
    // pair.
    for (const auto& size : core::parse_fixed_sizes(config.capture.fixed_sizes))
        s.overlay.fixed_sizes.push_back(
            {static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height)});
    // The first stored colour is the reference. The check is needed because front() on an empty
    // list is undefined.
    if (!config.state.colors.empty())
        s.overlay.reference_color = core::parse_color(config.state.colors.front());
    s.last_region = config.state.last_region;
    s.wallpaper_color = config.clean.wallpaper_color;
    s.hide_icons = config.clean.hide_icons;
    s.solid_wallpaper = config.clean.solid_wallpaper;
    s.include_screenshots = config.clean.include_screenshots;
    s.dnd_hint = config.clean.dnd_hint;
    // An action without a binding is left out, so a lone entry may belong to either action and its
    // position does not tell which.
    for (const auto action : {core::HotkeyAction::Gif, core::HotkeyAction::Video})
        if (auto binding = core::hotkey_binding(config.hotkeys, action))
            s.recording_hotkeys.push_back(*binding);
    s.stop_flag = state.rec_stop;
    s.pause_flag = state.rec_pause;
    return s;
}

void refresh_native_texts(const AppState& state, AppRuntime& rt) {
    // Built before the service lock is taken, so the catalogue lock is not held inside it and the
    // service is blocked just for the swap.
    auto settings = push_native_texts(state);
    std::lock_guard guard(rt.service_lock);
    // Replaces the settings as a whole; without a running service the built value is dropped.
    if (rt.service) rt.service->settings()->replace(std::move(settings));
}

}  // namespace zv::app
