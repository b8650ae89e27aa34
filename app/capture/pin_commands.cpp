/*
 * Turns images from the clipboard, the recent captures, the pin closed last and the saved session
 * into messages for one pin service, and carries out what a pin's own menu asks for. The service
 * sits in `state.pins`, and code here that reads or fills that slot holds `pins_lock`. open_pin
 * and the session restore start the service on demand; the other roads send nothing when the slot
 * is empty. Failures travel back as message keys, which the page commands return and
 * pin_last_capture also puts on the preview card. Where both locks are needed, `pins_lock` is
 * taken before `catalogue_lock`, so toasts are translated before they are sent.
 */
#include "app/capture/pin_commands.h"

#include <algorithm>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/png.h"
#include "zv-core/unicode.h"
#include "zv-desktop/clipboard.h"
#include "zv-desktop/window.h"
#include "zv-history/items.h"

namespace zv::app {

namespace {

namespace target = core::log_target;
using json = nlohmann::json;

inline constexpr std::uint32_t kClipboardDibV5 = 17;

// The answer of a page command that succeeded and has nothing to report: JSON null.
CommandResult answer_null() { return shell::Answer{json(nullptr)}; }

// The pins' action handler: the program's pin action callback, looked up when an action comes,
// since a pin can be opened by a page command before setup has set the callback.
std::shared_ptr<const desktop::PinActionHandler> handler_of(const AppState& state) {
    // The handler keeps a plain pointer, so the state has to outlive every service given this
    // handler. An action that comes while no callback is set is dropped.
    const AppState* s = &state;
    return std::make_shared<const desktop::PinActionHandler>([s](desktop::PinAction action) {
        if (auto callback = s->pin_action_callback()) (*callback)(action);
    });
}

// Reads four bytes, lowest first, whatever the machine's own byte order: 28 00 00 00 in hex gives
// 40. There is no bounds check, so the caller must know that at + 4 bytes exist.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

// Pixels below full alpha composited onto white, as a pin of the last capture shows them.
void flatten_on_white(core::Image& img) {
    for (std::size_t i = 0; i < img.data.size(); i += 4) {
        const std::uint32_t a = img.data[i + 3];
        if (a == 255) continue;
        // Adding 127 before dividing by 255 rounds to the nearest value. A channel of 100 at alpha
        // 128 gives (12800 + 32385 + 127) / 255 = 177, and alpha 0 gives pure white. Alpha is
        // rewritten only after this loop because all three channels need the old one.
        for (int c = 0; c < 3; ++c)
            img.data[i + c] =
                static_cast<std::uint8_t>((img.data[i + c] * a + 255 * (255 - a) + 127) / 255);
        img.data[i + 3] = 255;
    }
}

// The shown pin toast for an action's answer, when a pin service still runs.
void show_pin_toast(AppState& state, platform::WindowId window, std::string text) {
    // The lock keeps the service in place between the check and the send. The text must be ready
    // by now: translating takes `catalogue_lock`, and ensure_service takes that one while
    // `pins_lock` is held, so the reverse order could deadlock.
    std::lock_guard guard(state.pins_lock);
    if (state.pins && state.pins->service)
        state.pins->service->send(desktop::PinToast{window, std::move(text)});
}

// A new recent capture of a pin's image.
KeyResult<std::shared_ptr<StoredCapture>> capture_from_pin(AppState& state, platform::Clock& clock,
                                                           const core::Image& image) {
    // Encoding comes first, so a failure uses up no capture id and leaves nothing among the recent
    // captures.
    auto png = core::encode_png(image.view(), true);
    if (!png) return fail_key(png.error());
    auto capture = std::make_shared<StoredCapture>();
    capture->id = state.next_capture_id.fetch_add(1);
    capture->png = std::move(*png);
    capture->width = image.width;
    capture->height = image.height;
    // A pin's picture has no screen area of its own here, so the rectangle starts at the origin
    // and carries only the size.
    capture->rect = core::Rect{0, 0, static_cast<std::int32_t>(image.width),
                               static_cast<std::int32_t>(image.height)};
    capture->source = core::CaptureSource::region();
    capture->time = clock.local_time();
    // Remembered before it is returned, because Edit passes only the id to the editor, which has
    // to find the capture by it.
    remember_capture(state, capture);
    return capture;
}

}  // namespace

desktop::PinTexts pin_menu_texts(const AppState& state) {
    // One shared lock covers the whole set, so a language change cannot leave a menu with texts
    // from two catalogues.
    std::shared_lock guard(state.catalogue_lock);
    return desktop::make_pin_texts(
        [&](std::string_view key) { return core::translate(state.catalogue, key); });
}

// The clean-up callback copies the folder path instead of holding on to the state. The action
// handler does point into the state, which therefore has to live longer than the returned handle.
core::Result<PinServiceHandle> start_pin_service(const AppState& state,
                                                 platform::Platform& platform) {
    // Close all on a pin's menu drops the saved session as the program's own Close all does.
    desktop::PinEnv env{
        platform.display,
        platform.surfaces,
        platform.clock,
        platform.clipboard,
        {},
        {},
        [folder = core::pins_folder_of(state.library_dir)] { core::clear_pin_session(folder); }};
    auto started = ZV_TRY(
        desktop::PinService::start(std::move(env), pin_menu_texts(state), handler_of(state)));
    return PinServiceHandle{std::shared_ptr<desktop::PinService>(std::move(started))};
}

namespace {

// Starts the service in the slot when it is empty; false (logged) when it cannot start. Called
// with the slot's lock held.
bool ensure_service(AppState& state, platform::Platform* platform) {
    // Check and start happen under the caller's single hold of `pins_lock`; without it two first
    // pins arriving together could each start a service. After a failure the slot is left as it
    // was, so the next pin tries again.
    if (state.pins && state.pins->service) return true;
    if (platform == nullptr) {
        core::log_error(target::kAppState, "pin service: {}", "no desktop");
        return false;
    }
    auto started = start_pin_service(state, *platform);
    if (!started) {
        core::log_error(target::kAppState, "pin service: {}",
                        core::format_core_error(started.error()));
        return false;
    }
    state.pins.emplace(std::move(*started));
    return true;
}

}  // namespace

// Takes `pins_lock` itself, so callers must not hold it already. Success is not reported: the
// function returns nothing, and callers such as capture_pin carry on even when no service could
// start.
void open_pin(const PinEnv& env, core::Image image, std::int32_t x, std::int32_t y,
              core::PinState pin_state) {
    AppState& state = env.state;
    std::lock_guard guard(state.pins_lock);
    if (!ensure_service(state, env.platform)) return;
    state.pins->service->send(
        desktop::PinOpen{core::PinSnapshot{std::move(image), x, y, pin_state}});
}

// Works on the handle it is given and takes no lock, unlike open_pin. A request is dropped
// silently when no service runs or when the pixels do not make an image of the given width and
// height.
void show_pin_request(PinServiceHandle& pins, PinOpenRequest r) {
    if (!pins.service) return;
    auto image = core::image_from_raw(r.width, r.height, std::move(r.pixels));
    if (!image) return;
    core::PinState s;
    s.zoom = static_cast<float>(r.zoom);
    s.alpha = r.opacity;
    // The remainder of a negative number is negative in C++, so 4 is added before the second
    // remainder. A rotation of -1 becomes 3 quarter turns, 5 becomes 1 and 4 becomes 0.
    s.orientation.quarter_turns = static_cast<std::uint8_t>(((r.rotation % 4) + 4) % 4);
    s.orientation.flip_h = r.flip_h;
    s.orientation.flip_v = r.flip_v;
    s.locked = r.locked;
    pins.service->send(desktop::PinOpen{core::PinSnapshot{std::move(*image), r.x, r.y, s}});
}

void mark_onboarding_pinned(AppState& state) {
    // The exclusive lock spans test, change and save, so two pins made at once cause one save. The
    // callers here reach this after open_pin has let go of `pins_lock`, so the two locks are not
    // nested.
    std::unique_lock guard(state.config_lock);
    if (state.config.state.onboarding.pinned) return;
    state.config.state.onboarding.pinned = true;
    save_kept_settings(state, "onboarding pinned");
}

void refresh_pin_texts(AppState& state) {
    // The texts are built before `pins_lock` is taken, which keeps the time under that lock short.
    // With no service running they are simply discarded, as a service started later fetches its
    // own.
    desktop::PinTexts texts = pin_menu_texts(state);
    std::lock_guard guard(state.pins_lock);
    if (state.pins && state.pins->service)
        state.pins->service->shared()->set_texts(std::move(texts));
}

// Checks the header first, then the sizes, and only then allocates and copies. Widths and heights
// come from another program, so each value is tested before it is used in an offset. Channels are
// copied in their stored order, without swapping.
core::Result<core::Image> decode_clipboard_dib(std::span<const std::uint8_t> b) {
    const auto unsupported = [] {
        return core::fail(core::CoreError::other("unsupported bitmap"));
    };
    // Twenty bytes cover the fixed reads below, the last of which is the compression field at
    // offsets 16 to 19. Fields further in have their own length checks.
    if (b.size() < 20) return unsupported();
    const std::uint32_t header = u32_at(b, 0);
    if (header != 40 && header != 52 && header != 56 && header != 108 && header != 124)
        return unsupported();
    if (b.size() < 16 + 2) return unsupported();
    const auto width = static_cast<std::int32_t>(u32_at(b, 4));
    const auto height = static_cast<std::int32_t>(u32_at(b, 8));
    const std::uint32_t bits = std::uint32_t(b[14]) | std::uint32_t(b[15]) << 8;
    const std::uint32_t compression = u32_at(b, 16);
    if (width <= 0 || height == 0) return unsupported();
    if (bits != 24 && bits != 32) return unsupported();
    if (compression != 0 && compression != 3) return unsupported();
    // A negative height marks rows stored top first. It is widened before the sign is turned,
    // because negating -2147483648 in 32 bits would overflow.
    const std::uint64_t h =
        height < 0 ? std::uint64_t(-std::int64_t{height}) : std::uint64_t(height);
    const std::uint64_t w = std::uint64_t(width);
    // Bounding the pixel count here keeps the later products small: at the limit of 268435456
    // pixels the output buffer takes 1 GiB.
    if (w * h > kMaxClipboardDibPixels) return unsupported();
    // A colour table may stand between header and pixels even at these depths, with 4 bytes an
    // entry, and has to be skipped. The count is widened first so that a huge value cannot wrap;
    // it makes `start` too large and the length check below refuses it.
    const std::uint64_t colours = b.size() >= 36 ? std::uint64_t{u32_at(b, 32)} * 4 : 0;
    std::uint64_t start = header + colours;
    if (compression == 3) {
        if (b.size() < 52 || bits != 32) return unsupported();
        if (u32_at(b, 40) != 0x00FF0000 || u32_at(b, 44) != 0x0000FF00 ||
            u32_at(b, 48) != 0x000000FF)
            return unsupported();
        // The three masks sit at offset 40 in either layout. After a 40-byte header they are extra
        // data, so with no colour table the pixels start at 52; longer headers already contain
        // them, so a 124-byte header leaves the start at 124.
        if (header == 40) start += 12;
    }
    const std::uint64_t bpp = bits / 8;
    // Rows are padded to a multiple of 4 bytes. Five pixels of 24 bits need 15 bytes and take (15
    // + 3) / 4 * 4 = 16. Without the padding each further row would be read from a shifted
    // position.
    const std::uint64_t row = (w * bpp + 3) / 4 * 4;
    if (b.size() < start + h * row) return unsupported();
    core::Image out{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                    std::vector<std::uint8_t>(w * h * 4)};
    bool any_alpha = false;
    for (std::uint64_t i = 0; i < h; ++i) {
        // A positive height means the bottom row is stored first: with 3 rows, output row 0 comes
        // from stored row 2.
        const std::uint64_t stored = height > 0 ? h - 1 - i : i;
        const std::uint8_t* src = b.data() + start + stored * row;
        std::uint8_t* dst = out.data.data() + i * w * 4;
        for (std::uint64_t x = 0; x < w; ++x) {
            dst[x * 4 + 0] = src[x * bpp + 0];
            dst[x * 4 + 1] = src[x * bpp + 1];
            dst[x * 4 + 2] = src[x * bpp + 2];
            dst[x * 4 + 3] = bpp == 4 ? src[x * bpp + 3] : 255;
            if (dst[x * 4 + 3] != 0) any_alpha = true;
        }
    }
    // Many programs leave the fourth byte of 32-bit pixels at zero. An image with no alpha at all
    // would be invisible as a pin, so it is taken as opaque. One pixel with alpha above zero is
    // enough to keep the alpha as stored.
    if (!any_alpha) core::set_alpha_opaque(out.data, 4);
    return out;
}

// Reads the clipboard in an inner block, then places and opens the pin after it. Every failure up
// to the decoding answers the same key, whether the clipboard was busy, held no image or held one
// beyond the limits.
std::optional<std::string> pin_clipboard_image(const PinEnv& env) {
    platform::Platform* p = env.platform;
    if (p == nullptr) return "error.clipboardNoImage";
    std::optional<core::Image> image;
    {
        const desktop::ClipboardAccess access{p->clipboard, p->clock};
        if (!desktop::open_clipboard(access)) return "error.clipboardNoImage";
        // Declared only after the clipboard was opened, so each way out of the block closes it
        // exactly once. It is closed before the pin is placed, which leaves other programs free to
        // use it again.
        struct Closer {
            platform::Clipboard& c;
            ~Closer() { c.close(); }
        } closer{p->clipboard};
        const auto usable = [](const std::optional<std::vector<std::uint8_t>>& block) {
            return block && !block->empty() && block->size() <= kMaxClipboardPinBytes;
        };
        // PNG is asked for first and the bitmap formats serve as fallbacks. A block that is
        // absent, empty, too big or undecodable does not end the search; the next format is tried.
        if (const std::uint32_t png_format = p->clipboard.register_format("PNG")) {
            auto block = p->clipboard.get(png_format);
            if (usable(block)) {
                if (auto decoded = core::decode_png(*block, kMaxClipboardPngPixels))
                    image = std::move(*decoded);
            }
        }
        for (std::uint32_t format : {kClipboardDibV5, platform::kClipboardBitmap}) {
            if (image) break;
            auto block = p->clipboard.get(format);
            if (!usable(block)) continue;
            if (auto decoded = decode_clipboard_dib(*block)) image = std::move(*decoded);
        }
    }
    if (!image) return "error.clipboardNoImage";
    const core::Point cursor = p->display.cursor_pos();
    const std::vector<desktop::Monitor> monitors = desktop::list_monitors(p->display);
    core::Rect area = p->display.virtual_screen();
    if (const auto m = desktop::monitor_at_point(monitors, cursor.x, cursor.y)) area = m->work;
    const std::int64_t w = image->width;
    const std::int64_t h = image->height;
    const auto place = [](std::int64_t v, std::int64_t lo, std::int64_t span, std::int64_t size) {
        // Keeps the image inside the area when it fits, and at the area's left or top edge when it
        // is larger. With a 1920 wide area at 0, an 800 wide image and the cursor at 1900, the
        // wish is 1500 and the limit 1920 - 800 = 1120, so x is 1120. The outer max keeps the
        // upper bound from falling below the lower one, which clamp requires.
        return std::clamp(v, lo, std::max(lo, lo + span - std::min(size, span)));
    };
    const auto x = static_cast<std::int32_t>(place(cursor.x - w / 2, area.x, area.w, w));
    const auto y = static_cast<std::int32_t>(place(cursor.y - h / 2, area.y, area.h, h));
    open_pin(env, std::move(*image), x, y);
    mark_onboarding_pinned(env.state);
    return std::nullopt;
}

namespace {

// Pins the newest capture; a failure answers its key.
std::optional<std::string> pin_newest_capture(const PinEnv& env) {
    AppState& state = env.state;
    std::shared_ptr<StoredCapture> capture = newest_capture(state);
    if (!capture) return "pin.noLast";
    auto decoded = core::decode_png(capture->png, kMaxCapturePinPixels);
    if (!decoded) return core::error_key(decoded.error());
    flatten_on_white(*decoded);
    // A picture wider than its captured area has a margin around it, and half the extra width
    // moves the pin so the content lies where it was captured. A width of 840 for an area of 800
    // gives 20, used for both x and y. A picture no wider than the area is not moved.
    const std::int64_t d = decoded->width > static_cast<std::uint32_t>(std::max(capture->rect.w, 0))
                               ? (std::int64_t{decoded->width} - capture->rect.w) / 2
                               : 0;
    open_pin(env, std::move(*decoded), static_cast<std::int32_t>(capture->rect.x - d),
             static_cast<std::int32_t>(capture->rect.y - d));
    mark_onboarding_pinned(state);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> pin_last_capture(const PinEnv& env) {
    std::optional<std::string> failed = pin_newest_capture(env);
    // Asked from the tray or a hotkey, often with no page open to say it: the card says why
    // nothing was pinned (no capture yet in this session).
    if (failed) env.pages.show_preview("error=" + core::encode_query_value(*failed), std::nullopt);
    return failed;
}

std::optional<std::string> capture_pin(const PinEnv& env, std::uint64_t id) {
    AppState& state = env.state;
    std::shared_ptr<StoredCapture> capture = find_recent_capture(state, id);
    if (!capture) return "error.unknown";
    auto decoded = core::decode_png(capture->png, kMaxCapturePinPixels);
    if (!decoded) return core::error_key(decoded.error());
    // Unlike the newest capture's road, this one keeps transparent pixels and uses the rectangle's
    // corner unchanged.
    open_pin(env, std::move(*decoded), capture->rect.x, capture->rect.y);
    {
        // The history row is optional, and its lock covers both the test and the read. The
        // counter's result is ignored on purpose: the pin has been handed over already, so a
        // history error does not turn the command into a failure.
        std::lock_guard guard(capture->history_lock);
        if (capture->history_id) {
            const std::int64_t row = *capture->history_id;
            (void)state.history.access([row](history::HistoryLibrary& lib) {
                return history::bump_counter(lib, row, history::Counter::Pinned);
            });
        }
    }
    mark_onboarding_pinned(state);
    return std::nullopt;
}

std::optional<std::string> reopen_closed_pin(const PinEnv& env) {
    AppState& state = env.state;
    std::lock_guard guard(state.pins_lock);
    // Closed pins are kept by the service itself, so without a running service there is nothing to
    // reopen and none is started.
    if (!state.pins || !state.pins->service) return "pin.noClosed";
    auto pin = state.pins->service->shared()->take_closed();
    if (!pin) return "pin.noClosed";
    pin->state = core::normalize_pin_state(pin->state);
    state.pins->service->send(desktop::PinOpen{std::move(*pin)});
    return std::nullopt;
}

void release_pins(AppState& state) {
    std::lock_guard guard(state.pins_lock);
    if (state.pins && state.pins->service) state.pins->service->send(desktop::PinReleaseAll{});
}

void close_all_pins(AppState& state) {
    {
        // The lock ends with this block, before files are deleted. The session is cleared even
        // when no service runs.
        std::lock_guard guard(state.pins_lock);
        if (state.pins && state.pins->service) state.pins->service->send(desktop::PinCloseAll{});
    }
    // Closed on purpose, they stay closed however the program ends: the session saved earlier
    // (or restored at this start) goes now, not only at a clean exit.
    core::clear_pin_session(core::pins_folder_of(state.library_dir));
}

// ---- The session ----------------------------------------------------------------------------

void save_pin_session(AppState& state) {
    const std::filesystem::path folder = core::pins_folder_of(state.library_dir);
    if (!config_snapshot(state).pins.restore) {
        core::clear_pin_session(folder);
        core::log_info(target::kAppPins, "pin session: cleared");
        return;
    }
    std::optional<std::vector<core::PinSnapshot>> list;
    bool asked = false;
    {
        // `asked` separates a host that gave no list from having no pins open, since both leave
        // `list` empty. The lock is held during the wait, so other pin operations can be held up
        // for as long as kPinSnapshotWait.
        std::lock_guard guard(state.pins_lock);
        if (state.pins && state.pins->service && state.pins->service->open_count() > 0) {
            asked = true;
            list = state.pins->service->snapshot(kPinSnapshotWait);
        }
    }
    if (asked && !list) {
        // Pins are open but the host gave no list: clearing would lose them, so the session
        // saved last stays as it is.
        core::log_warn(target::kAppPins, "pin session: {}",
                       "the pin host did not answer; the previous session is kept");
        return;
    }
    if (!list || list->empty()) {
        core::clear_pin_session(folder);
        core::log_info(target::kAppPins, "pin session: cleared");
        return;
    }
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    if (auto written = core::write_pin_session_files(folder, *list, now); !written) {
        core::log_warn(target::kAppPins, "pin session: {}",
                       core::format_core_error(written.error()));
    } else {
        // The logged figure stops at kMaxSessionPins, so a longer list does not report more pins
        // than a session holds.
        core::log_info(target::kAppPins, "pin session: {} pins saved",
                       std::min(list->size(), core::kMaxSessionPins));
    }
}

void restore_pin_session(const PinEnv& env) {
    AppState& state = env.state;
    std::vector<core::PinSnapshot> pins =
        core::load_pin_session(core::pins_folder_of(state.library_dir));
    if (pins.empty()) return;
    core::log_info(target::kAppPins, "restoring {} pins", pins.size());
    std::lock_guard guard(state.pins_lock);
    // One hold of the lock covers the start and all the sends, so no other pin slips in between.
    // open_pin is not used here because it would take the same lock again.
    if (!ensure_service(state, env.platform)) return;
    for (core::PinSnapshot& pin : pins) state.pins->service->send(desktop::PinOpen{std::move(pin)});
}

// ---- Actions --------------------------------------------------------------------------------

namespace {

// Recognises the pin's image and copies its whole text; the toast that says how it went.
std::string copy_pin_text(const PinActionEnv& env, const core::Image& image) {
    AppState& state = env.state;
    const auto read = env.text.read(image);
    if (!read) {
        core::log_warn(target::kAppPins, "pin copy text: {}", read.error());
        return translate_key(state, read.error());
    }
    // Recognition that succeeds but finds only blanks leaves the clipboard untouched.
    if (core::is_blank(read->text)) return translate_key(state, "ocr.empty");
    if (auto copied = env.clipboard.copy_text(read->text); !copied)
        return translate_key(state, core::error_key(copied.error()));
    std::shared_lock guard(state.catalogue_lock);
    return core::translate_with(state.catalogue, "ocr.copied",
                                {{"n", std::to_string(core::scalar_count(read->text))}});
}

}  // namespace

// Edit reports a failure only in the log, while Save and Copy text answer with a toast on the
// pin's window.
void run_pin_action(const PinActionEnv& env, PinAction action) {
    AppState& state = env.state;
    switch (action.kind) {
        case desktop::PinActionKind::Edit: {
            auto capture = capture_from_pin(state, env.clock, action.image);
            if (!capture) {
                core::log_warn(target::kAppPins, "pin edit: {}", capture.error());
                return;
            }
            env.pages.open_editor("capture=" + std::to_string((*capture)->id));
            return;
        }
        case desktop::PinActionKind::Save: {
            const core::Config config = config_snapshot(state);
            std::string toast;
            // The capture joins the recent ones before it is saved, so it stays there even when
            // writing the file fails.
            auto capture = capture_from_pin(state, env.clock, action.image);
            std::optional<std::string> key;
            if (!capture) {
                key = capture.error();
            } else {
                auto saved = env.saving.save(config, **capture, false);
                if (saved) {
                    std::shared_lock guard(state.catalogue_lock);
                    toast = core::translate_with(state.catalogue, "pin.saved",
                                                 {{"name", saved->filename().string()}});
                } else {
                    key = core::error_key(saved.error());
                }
            }
            if (key) {
                core::log_warn(target::kAppPins, "pin save: {}", *key);
                toast = translate_key(state, *key);
            }
            show_pin_toast(state, action.window, std::move(toast));
            return;
        }
        case desktop::PinActionKind::CopyText: {
            // Sent before recognition starts, so the pin shows that work is going on. The second
            // call's text is computed in full before show_pin_toast takes the lock, so slow
            // recognition does not block other pins.
            show_pin_toast(state, action.window, translate_key(state, "pin.readingText"));
            show_pin_toast(state, action.window, copy_pin_text(env, action.image));
            return;
        }
    }
}

// ---- Page commands --------------------------------------------------------------------------

void add_pin_commands(CommandTable& table, std::shared_ptr<const PinEnv> env) {
    // Wraps an operation that answers an optional message key as a page command. Each command
    // holds its own share of `env`, so that object lives as long as the table; the state and pages
    // it refers to must outlive it separately.
    const auto simple = [env](auto op) {
        return [env, op](Invocation&) -> CommandResult {
            if (auto failed = op(*env)) return fail_key(*failed);
            return answer_null();
        };
    };
    table.add("pin_clipboard", simple([](const PinEnv& e) { return pin_clipboard_image(e); }));
    // Calls pin_newest_capture rather than pin_last_capture: the page receives the failure as its
    // answer, so the preview card is not shown as well.
    table.add("pin_last", simple([](const PinEnv& e) { return pin_newest_capture(e); }));
    table.add("pin_reopen", simple([](const PinEnv& e) { return reopen_closed_pin(e); }));
    table.add("capture_pin", [env](Invocation& inv) -> CommandResult {
        auto id = ZV_TRY(inv.arg<std::uint64_t>("id"));
        if (auto failed = capture_pin(*env, id)) return fail_key(*failed);
        return answer_null();
    });
    table.add("pins_release", [env](Invocation&) -> CommandResult {
        release_pins(env->state);
        return answer_null();
    });
    table.add("pins_close_all", [env](Invocation&) -> CommandResult {
        close_all_pins(env->state);
        return answer_null();
    });
}

}  // namespace zv::app
