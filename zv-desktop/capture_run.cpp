/*
 * Carries one capture request from the optional countdown to its closing event. run_capture raises
 * the running flag and hands over to Run, whose go method sends recordings to the supplied
 * recorder and still captures through step. Each still mode ends in a direct grab of a rectangle,
 * the interactive overlay, a picked window or the scrolling capture, and comes back as an image, a
 * cancellation or an error. Picked colours are reported before the closing event. warm_capture is
 * separate and prepares the overlay without capturing.
 */
#include "zv-desktop/capture_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "zv-core/ascii.h"
#include "zv-core/config/config_values.h"
#include "zv-desktop/countdown.h"
#include "zv-desktop/overlay.h"
// window.h before scroll.h, which uses its names.
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/stitch.h"
#include "zv-desktop/scroll.h"
#include "zv-desktop/window.h"

namespace zv::desktop {

namespace {

using core::CapturedImage;
using core::CaptureMode;
using core::CaptureModeValue;
using core::CoreError;
using platform::Instant;

// The outcome of a mode step: an image, none when cancelled, or an error.
using StepResult = core::Result<std::optional<CapturedImage>>;

StepResult cancelled() { return std::optional<CapturedImage>{}; }
StepResult image(CapturedImage img) { return std::optional<CapturedImage>{std::move(img)}; }

// Goes by the centre of the rectangle: x = 1800 and w = 400 give 2000, which belongs to a monitor
// starting at 1920 even though the left edge lies on its neighbour.
std::optional<std::uint64_t> monitor_index_at(const std::vector<Monitor>& monitors, Rect r) {
    const auto m = monitor_at_point(monitors, static_cast<std::int32_t>(r.left() + r.w / 2),
                                    static_cast<std::int32_t>(r.top() + r.h / 2));
    if (!m) return std::nullopt;
    return m->index;
}

// Clears the flag in a destructor so that it also falls when an exception leaves run_capture.
struct ClearFlag {
    ~ClearFlag() { capture_running() = false; }
};

// Adapts a countdown bubble to the scrolling capture's bubble.
class ScrollBubbleAdapter final : public ScrollBubble {
public:
    explicit ScrollBubbleAdapter(std::unique_ptr<Bubble> b) : m_bubble(std::move(b)) {}
    void set_number(std::uint32_t number) override { m_bubble->set_number(number); }
    void serve_paint() override {}  // a bubble's number is presented as soon as it is set

private:
    std::unique_ptr<Bubble> m_bubble;
};

// Holds the state of a single capture. The settings are copied at construction, so changes made
// while it runs do not reach it; request, context and options are kept by reference and must
// outlive it.
class Run {
public:
    Run(const CaptureRequest& request, const CaptureRunContext& ctx, const CaptureRunOptions& opt)
        : m_req(request),
          m_ctx(ctx),
          m_opt(opt),
          m_p(ctx.platform),
          m_snapshot(ctx.settings.snapshot()),
          m_requested_at(request.requested_at) {}

    // Each path through here ends in one closing event. The monitors are listed after the
    // countdown and after the desktop has been cleaned, so the modes work on the layout of that
    // moment.
    void go() {
        const CaptureModeValue mode = m_req.mode;
        // Countdown.
        if (m_req.delay_secs > 0) {
            if (run_countdown(countdown_env(), m_req.delay_secs, m_snapshot.countdown_label)) {
                m_ctx.callback(core::CaptureCancelled{mode});
                return;
            }
            // Restarts the clock so that the countdown does not count towards the capture's
            // timing.
            m_requested_at = m_p.clock.now();
        }
        // Recordings report their own final event.
        if (mode == CaptureMode::Gif || mode == CaptureMode::Video) {
            // Recordings do not pass through grab or the overlay, so the ahead step is triggered
            // here.
            run_ahead();
            core::CaptureEvent ev =
                m_opt.recording ? m_opt.recording(mode, m_requested_at, m_snapshot)
                                : core::CaptureEvent{core::CaptureFailed{
                                      mode, CoreError::capture("recording is not available")}};
            take_picked_colors(m_ctx.callback);
            m_ctx.callback(std::move(ev));
            return;
        }
        // Clean desktop for still captures.
        std::optional<CleanDesktopToken> token;
        // Colour picking leaves the desktop as it is. A token exists only if a cleaner was
        // supplied and the settings ask for something, so testing the token later is enough before
        // using m_opt.clean.
        if (mode != CaptureMode::Color && m_snapshot.include_screenshots && m_opt.clean) {
            const auto want = clean_desktop_request(m_snapshot);
            if (want) token = m_opt.clean->begin_clean_desktop(*want);
        }
        m_monitors = list_monitors(m_p.display);
        m_screen = m_p.display.virtual_screen();

        // Stays empty, or is reset, when step throws. Catching here rather than letting the
        // exception travel on is what guarantees that the clean desktop is ended and a closing
        // event is sent.
        std::optional<StepResult> outcome;
        try {
            outcome = step(mode);
        } catch (const std::exception& e) {
            core::log_error(core::log_target::kWinService, "capture {}: internal error: {}",
                            core::capture_mode_debug(mode), e.what());
            outcome.reset();
        } catch (...) {
            core::log_error(core::log_target::kWinService, "capture {}: internal error",
                            core::capture_mode_debug(mode));
            outcome.reset();
        }
        // Ended before the callback runs, so the desktop is released whatever the receiver does
        // with the event.
        if (token) m_opt.clean->end_clean_desktop(*token);

        core::CaptureEvent final_event = core::CaptureCancelled{mode};
        // Three layers are peeled off in turn: no outcome means an exception, an outcome without
        // value an error, and an empty optional a cancellation, for which final_event is already
        // set.
        if (!outcome) {
            final_event = core::CaptureFailed{mode, CoreError::other("internal capture error")};
        } else if (!*outcome) {
            core::log_warn(core::log_target::kWinService, "capture {} failed: {}",
                           core::capture_mode_debug(mode),
                           core::format_core_error(outcome->error()));
            final_event = core::CaptureFailed{mode, outcome->error()};
        } else if (**outcome) {
            CapturedImage& img = ***outcome;
            // Inside one monitor of a smaller scale than the desktop's picture, its own pixels.
            if (img.mode != CaptureMode::Scrolling &&
                img.mode != CaptureMode::ScrollingHorizontal) {
                // Scrolling results are skipped because their rectangle has the size of the
                // stitched picture and no longer matches an area of the screen.
                if (auto own = own_monitor_pixels(m_monitors, img.rect, img.image)) {
                    img.image = std::move(*own);
                }
            }
            // Remembers the area for the LastRegion mode. Windows and whole monitors have another
            // source kind and do not overwrite it.
            if (img.mode != CaptureMode::Scrolling &&
                img.mode != CaptureMode::ScrollingHorizontal &&
                img.source.kind == core::CaptureSource::Kind::Region) {
                m_ctx.settings.set_last_region(img.rect);
            }
            final_event = core::ImageCaptured{std::move(img)};
        }
        // Comes before the closing event, so a receiver that stops listening at that event has
        // already got the colours.
        take_picked_colors(m_ctx.callback);
        m_ctx.callback(std::move(final_event));
    }

private:
    CountdownEnv countdown_env() {
        return CountdownEnv{m_p.display, m_p.surfaces, m_p.clock, m_ctx.queue, m_opt.fonts};
    }
    // The last member captures this, so the environment must not outlive the Run; here it is built
    // for one overlay call.
    OverlayEnv overlay_env() {
        return OverlayEnv{m_p.display,   m_p.windows,
                          m_p.processes, m_p.surfaces,
                          m_p.clock,     m_p.clipboard,
                          m_ctx.queue,   uia_worker_factory(m_p.automation, m_p.clock, m_ctx.queue),
                          m_opt.fonts,   [this] { run_ahead(); }};
    }

    // Runs the ahead step at most once per capture, although grab, the overlay and the recording
    // path can each ask for it. The flag is set before the call, so a throwing step is not
    // repeated.
    void run_ahead() {
        if (m_ran_ahead || !m_opt.ahead) return;
        m_ran_ahead = true;
        m_opt.ahead();
    }

    StepResult overlay(CaptureModeValue mode, Instant at, const ServiceSettings& settings) {
        return run_overlay(overlay_env(), mode, at, settings, m_monitors, m_screen);
    }

    // Shared by the modes that know their rectangle in advance. The ahead step goes first, before
    // the pixels are read, and the time since m_requested_at goes into the capture's timing.
    StepResult grab(Rect r, CaptureModeValue mode, std::optional<std::uint64_t> monitor,
                    core::CaptureSource source) {
        run_ahead();
        auto img = capture_screen_rect(m_p.display, m_p.clock, r, mode, monitor, std::move(source),
                                       m_requested_at, m_snapshot.include_cursor);
        if (!img) return core::fail(img.error());
        return image(std::move(*img));
    }

    // Also the fallback of window_capture when there is no usable foreground window.
    StepResult monitor_under_pointer(CaptureModeValue mode) {
        const Point p = m_p.display.cursor_pos();
        const auto m = monitor_at_point(m_monitors, p.x, p.y);
        if (!m) return core::fail(CoreError::capture("no monitor"));
        return grab(m->rect, mode, m->index, core::CaptureSource::monitor(m->index));
    }

    // The window the user picked in the desktop's dialog: its picture as the desktop gave it, at
    // the top left of the monitor under the pointer (the desktop does not say where it was).
    StepResult picked_window(platform::WindowPick pick, CaptureModeValue mode) {
        using Kind = platform::WindowPick::Kind;
        // Closing the dialog is a cancellation, not an error, so no failure is reported for it.
        if (pick.kind == Kind::Cancelled) return std::optional<CapturedImage>{};
        if (pick.kind == Kind::Failed) return core::fail(CoreError::capture(pick.reason));
        run_ahead();
        const Point p = m_p.display.cursor_pos();
        const auto m = monitor_at_point(m_monitors, p.x, p.y);
        CapturedImage out;
        out.monitor = m ? std::optional<std::uint64_t>(m->index) : std::nullopt;
        out.mode = mode;
        // The size comes from the picture, not from a window rectangle. If no monitor is under the
        // pointer, the corner of the whole desktop is used.
        out.rect = Rect{m ? m->rect.x : m_screen.x, m ? m->rect.y : m_screen.y,
                        static_cast<std::int32_t>(pick.picture.width),
                        static_cast<std::int32_t>(pick.picture.height)};
        out.image = std::move(pick.picture);
        out.source = core::CaptureSource::window({}, {}, {});
        // No separate grab time is known here, so both figures get the whole span.
        out.perf.grab_ms = out.perf.total_ms = interval_ms(m_requested_at, m_p.clock.now());
        return image(std::move(out));
    }

    // Takes the foreground window clipped to the desktop: x = -8 and a width of 1936 on a single
    // 1920 pixel screen become 0 and 1920. A window wholly outside the desktop falls back to the
    // monitor under the pointer, as does one of this program.
    StepResult window_capture() {
        const CaptureModeValue mode = CaptureMode::ActiveWindow;
        const auto fg = foreground_window_rect(m_p.windows);
        if (!fg) {
            // A desktop that tells no program where its windows are may let the user pick one.
            if (auto pick = m_p.display.pick_window()) return picked_window(std::move(*pick), mode);
            return monitor_under_pointer(mode);
        }
        // Windows of this program are recognised by file name, compared without regard to ASCII
        // case. If the own path is unknown the name is empty and matches a window whose process
        // name is empty too.
        const std::optional<std::string> own = m_p.processes.own_exe_path();
        const std::string own_name =
            own ? core::ascii_lowercase(std::filesystem::path(*own).filename().string())
                : std::string();
        WindowInfo info = get_window_info(m_p.windows, m_p.processes, fg->window);
        const auto inside = core::intersect(fg->rect, m_screen);
        if (!inside) return monitor_under_pointer(mode);
        if (core::ascii_lowercase(info.process) == own_name) return monitor_under_pointer(mode);
        StepResult r =
            grab(*inside, mode, monitor_index_at(m_monitors, *inside),
                 core::CaptureSource::window(std::move(info.title), std::move(info.process),
                                             std::move(info.class_name)));
        // Checked after the grab because the window may close meanwhile, in which case the
        // rectangle can show whatever lay behind it; the image is then dropped for an error.
        if (r && !m_p.windows.exists(fg->window)) return core::fail(CoreError::window_gone());
        return r;
    }

    // Lets the user choose an area, captures frames while it scrolls and joins them into one
    // image. The overlay runs in Region mode on a changed copy of the settings, with the scroll
    // hints and without the magnifier.
    StepResult scrolling(bool horizontal) {
        ServiceSettings copy = m_snapshot;
        copy.overlay.hint = m_snapshot.scroll_hint;
        copy.overlay.hint_without_windows = m_snapshot.scroll_hint_drag_only;
        copy.overlay.show_magnifier = false;
        // Of the overlay's result only the rectangle is used below; its image is dropped. An error
        // leaves the method here, before the test for a cancelled choice.
        auto chosen = ZV_TRY(overlay(CaptureMode::Region, m_p.clock.now(), copy));
        if (!chosen) return cancelled();
        const Rect region = chosen->rect;

        // Timing starts after the choice, so the user's selecting is not part of total_ms.
        const Instant t0 = m_p.clock.now();
        Rect area = m_screen;
        std::uint32_t dpi = kDefaultDpi;
        std::optional<std::uint64_t> monitor;
        // The monitor under the centre of the region supplies the area and scale. If there is
        // none, the whole desktop and kDefaultDpi remain in force.
        if (const auto m = monitor_at_point(
                m_monitors, static_cast<std::int32_t>(region.left() + region.w / 2),
                static_cast<std::int32_t>(region.top() + region.h / 2))) {
            area = m->rect;
            dpi = m->dpi;
            monitor = m->index;
        }
        const CountdownEnv benv = countdown_env();
        // The countdown's bubble is reused through an adapter. benv is captured by value, so the
        // callback does not depend on the local variable, and a bubble that cannot be shown is
        // passed on as null.
        ScrollPlatform sp{m_p.display, m_p.clock,
                          [benv](Rect where, std::uint32_t bdpi, std::string_view label,
                                 std::uint32_t number) -> std::unique_ptr<ScrollBubble> {
                              auto b = show_bubble(benv, where, bdpi, number, std::string(label));
                              if (!b) return nullptr;
                              return std::make_unique<ScrollBubbleAdapter>(std::move(b));
                          }};
        ScrollOptions options;
        options.label = m_snapshot.scroll_label;
        options.max_frames = kScrollMaxFrames;
        options.horizontal = horizontal;
        std::vector<core::Image> frames = ZV_TRY(scroll_capture(sp, region, area, dpi, options));

        auto stitched = core::finish_scroll(frames, horizontal);
        if (!stitched) return core::fail(CoreError::capture("scroll frames differ in size"));
        std::string weak;
        // Joins the frame numbers for the log line, for example "3, 7"; the first gets no
        // separator.
        for (std::size_t i = 0; i < stitched->weak_frames.size(); ++i) {
            weak += (i ? ", " : "") + std::to_string(stitched->weak_frames[i]);
        }
        const char* status = stitched->status == core::StitchStatus::Success   ? "Success"
                             : stitched->status == core::StitchStatus::Partial ? "Partial"
                                                                               : "Failed";
        CapturedImage out;
        out.monitor = monitor;
        out.mode = m_req.mode;
        out.notice = core::scroll_notice(*stitched, frames.size(), horizontal);
        out.source = core::CaptureSource::region();
        // Keeps the chosen corner but takes the stitched size, so the rectangle can reach past the
        // screen. It has to be filled before the image is moved out on the next statement.
        out.rect = Rect{region.x, region.y, static_cast<std::int32_t>(stitched->image.width),
                        static_cast<std::int32_t>(stitched->image.height)};
        out.image = std::move(stitched->image);
        out.perf.total_ms = interval_ms(t0, m_p.clock.now());
        core::log_info(core::log_target::kWinService,
                       "scroll: {} frames -> {}x{} status {} weak [{}] in {} ms", frames.size(),
                       out.image.width, out.image.height, status, weak,
                       static_cast<std::uint64_t>(out.perf.total_ms));
        return image(std::move(out));
    }

    // Maps each mode to its way of capturing. Modes that need other overlay settings change a
    // copy, so m_snapshot stays as it was taken.
    StepResult step(CaptureModeValue mode) {
        switch (mode.kind) {
            case CaptureMode::Region:
                return overlay(CaptureMode::Region, m_requested_at, m_snapshot);
            case CaptureMode::ActiveWindow:
                return window_capture();
            case CaptureMode::Fullscreen:
                return monitor_under_pointer(mode);
            case CaptureMode::Monitor: {
                // The requested index is a position in the list, so with two monitors 0 and 1 are
                // valid and 2 is an error. The image records the monitor's own index field.
                if (mode.index >= m_monitors.size()) {
                    return core::fail(
                        CoreError::capture(fmt::format("monitor {} not found", mode.index)));
                }
                const Monitor& m = m_monitors[mode.index];
                return grab(m.rect, mode, m.index, core::CaptureSource::monitor(m.index));
            }
            case CaptureMode::AllMonitors:
                return grab(m_screen, mode, std::nullopt, core::CaptureSource::all_monitors());
            case CaptureMode::LastRegion:
                // The saved area is cut to the present desktop. If nothing of it is left, say
                // after its monitor was unplugged, or none was saved, the user chooses a region
                // instead.
                if (m_snapshot.last_region) {
                    if (const auto r = core::intersect(*m_snapshot.last_region, m_screen)) {
                        return grab(*r, mode, monitor_index_at(m_monitors, *r),
                                    core::CaptureSource::region());
                    }
                }
                return overlay(CaptureMode::Region, m_requested_at, m_snapshot);
            case CaptureMode::FixedSize: {
                ServiceSettings copy = m_snapshot;
                copy.overlay.start_fixed = true;
                return overlay(mode, m_requested_at, copy);
            }
            case CaptureMode::Scrolling:
            case CaptureMode::ScrollingHorizontal:
                return scrolling(mode == CaptureMode::ScrollingHorizontal);
            case CaptureMode::Text: {
                ServiceSettings copy = m_snapshot;
                copy.overlay.hint = m_snapshot.ocr_hint;
                copy.overlay.hint_without_windows = m_snapshot.ocr_hint_drag_only;
                return overlay(mode, m_requested_at, copy);
            }
            case CaptureMode::Color: {
                ServiceSettings copy = m_snapshot;
                copy.overlay.start_color = true;
                copy.overlay.detect_windows = false;
                copy.overlay.detect_elements = false;
                // The overlay's image is not wanted here. Success is reported as cancelled, and
                // the colours reach the receiver through take_picked_colors just before that
                // event.
                StepResult r = overlay(mode, m_requested_at, copy);
                if (!r) return r;
                return cancelled();
            }
            // go returns for these two modes before it calls step, so the cases merely complete
            // the switch.
            case CaptureMode::Gif:
            case CaptureMode::Video:
                break;
        }
        return cancelled();
    }

    const CaptureRequest& m_req;
    const CaptureRunContext& m_ctx;
    const CaptureRunOptions& m_opt;
    const platform::Platform& m_p;
    ServiceSettings m_snapshot;
    Instant m_requested_at;
    std::vector<Monitor> m_monitors;
    Rect m_screen;
    bool m_ran_ahead = false;
};

}  // namespace

// One flag for the process, created on first use. It is atomic so that other threads can read it
// during a capture.
std::atomic<bool>& capture_running() {
    static std::atomic<bool> flag{false};
    return flag;
}

// Without a colour session the callback is not called, so it can be used after captures that
// picked nothing.
void take_picked_colors(const CaptureCallback& callback) {
    if (std::optional<ColorSession> s = take_color_session()) {
        callback(core::ColorsPicked{std::move(s->colors), s->copied, s->format});
    }
}

// Blocks until the capture has ended. The callback runs inside this call, so a receiver still sees
// the flag raised. The flag is set without being tested, so it reports a capture but does not keep
// a second one out.
void run_capture(const CaptureRequest& request, const CaptureRunContext& context,
                 const CaptureRunOptions& options) {
    capture_running() = true;
    const ClearFlag clear;
    Run(request, context, options).go();
}

// The options move into the returned function, which therefore does not depend on the caller's
// object; its runs share that one stored set.
CaptureRunner capture_runner(CaptureRunOptions options) {
    return [options = std::move(options)](const CaptureRequest& request,
                                          const CaptureRunContext& context) {
        run_capture(request, context, options);
    };
}

// Uses a queue of its own that lives until warm_overlay returns, because the environment refers to
// it. The element worker and fonts are left empty and no ahead step is given, so warming up does
// not trigger what belongs to a real capture.
void warm_capture(const platform::Platform& platform, const ServiceSettings& settings) {
    const platform::Platform& p = platform;
    auto queue = p.clock.make_queue();
    const OverlayEnv env{p.display,   p.windows, p.processes, p.surfaces, p.clock,
                         p.clipboard, *queue,    {},          {}};
    warm_overlay(env, settings, list_monitors(p.display), p.display.virtual_screen());
}

}  // namespace zv::desktop
