#pragma once
// The simulated desktop: monitors, other programs' windows with their pixels, the pointer, the
// keyboard, global hotkeys, input hooks and our own surfaces, all deterministic and in memory.
//
// The screen is composed bottom-up for every grab: black outside the monitors, the wallpaper on
// them, then each drawable window and shown surface from the back to the front, blended with its
// alpha (each pixel's own alpha times the window's constant alpha). Windows that are hidden,
// minimised, cloaked or child windows are not drawn; surfaces excluded from capture are left out
// of grabs but stay on `screen(..., true)`, which is what the user sees. The pointer is not part
// of the screen. Grabs leave the fourth byte of every pixel at `raw_alpha` (0 unless set), as a
// plain bit-block copy does.
//
// Input is scripted with the methods under "Scripted input", directly or from SimClock actions.
// It goes through the hooks first, then to a registered hotkey (the key press is then consumed),
// then to our surface in the foreground (keys) or under the pointer (mouse; a surface that got a
// button press keeps the mouse until every button is up).
//
// Every method is thread-safe. Queues given to `create`, `register_hotkey` and `install` must
// outlive what they were given to.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/display.h"
#include "platform/hotkeys.h"
#include "platform/input_hooks.h"
#include "platform/processes.h"
#include "platform/surfaces.h"
#include "platform/windows.h"
#include "zv-core/frame_pool.h"

namespace zv::platform::sim {

// A colour as 0xAARRGGBB.
using Argb = std::uint32_t;

// c' = (s * a + d * (255 - a) + 127) / 255: every blend the desktop makes.
constexpr std::uint8_t blend_channel(std::uint32_t s, std::uint32_t d, std::uint32_t a) {
    return static_cast<std::uint8_t>((s * a + d * (255 - a) + 127) / 255);
}
// The alpha of a pixel under a constant alpha.
constexpr std::uint32_t combine_alpha(std::uint32_t pixel_a, std::uint32_t constant_a) {
    return (pixel_a * constant_a + 127) / 255;
}

struct SimMonitor {
    std::string device;
    Edges bounds;
    Edges work;
    std::uint32_t dpi = 96;
    bool primary = false;
    bool info_fails = false;  // the monitor's details cannot be read
    bool dpi_fails = false;   // its DPI cannot be read
};

struct SimWindowSpec {
    std::string title;
    std::string exe_path;  // full path of the owning program's executable
    std::string class_name;
    std::uint32_t pid = 1000;
    Edges frame;                     // the visible bounds; content is drawn here
    std::int32_t border = 0;         // invisible resize border left, right and below the frame
    std::optional<WindowId> parent;  // a child window: not top-level, not drawn
    bool visible = true;
    bool minimised = false;
    bool cloaked = false;
    bool click_through = false;
    bool topmost = false;
    std::optional<std::uint8_t> layered_alpha;  // a layered window's constant alpha
    // Pixels drawn at the frame's top-left corner, moved by the scroll offset; where they do not
    // reach, `fill` is drawn.
    core::Image content;
    Argb fill = 0xFF808080;
    // Pixels scrolled per wheel notch over the window; 0 for a window that does not scroll.
    std::int32_t scroll_per_notch = 0;
    // Failure injection.
    bool frame_query_fails = false;
    bool rect_query_fails = false;
    bool cloak_query_fails = false;
    bool layered_query_fails = false;
    bool process_query_fails = false;
};

// What the simulation knows of one of our surfaces.
struct SimSurfaceState {
    SurfaceSpec spec;
    bool shown = false;
    std::uint64_t presents = 0;
    std::optional<Rect> last_damage;
    core::Image pixels;  // what the surface shows, straight alpha
    std::vector<Rect> shape;
};

class SimDesktop final : public Display,
                         public Windows,
                         public Processes,
                         public Hotkeys,
                         public Surfaces,
                         public InputHooks {
public:
    SimDesktop();
    ~SimDesktop() override;

    // ---- The scene.
    void set_monitors(std::vector<SimMonitor> monitors);
    void set_wallpaper(Argb colour);
    // Adds a window in front of every other window of its band (topmost or not).
    WindowId add_window(SimWindowSpec spec);
    void update_window(WindowId w, const std::function<void(SimWindowSpec&)>& change);
    void close_window(WindowId w);
    void bring_to_front(WindowId w);
    // Makes a window (or nothing: the desktop) the foreground; a surface of ours that loses it
    // gets `Deactivated`.
    void set_foreground(std::optional<WindowId> w);
    void set_cursor_shape(std::optional<CursorShape> shape);
    void set_cursor_showing(bool showing);
    void set_own_process(std::uint32_t pid, std::string exe_path);
    // Processes without windows, for the running-process list.
    void add_process(std::uint32_t pid, std::string exe_path);
    void set_notification_state(NotificationState state);
    void set_raw_alpha(std::uint8_t value);
    Point scroll_offset(WindowId w);

    // Runs at the start of every grab on the grabbing thread, with the grab's number from 1,
    // before the screen is composed: a scene that changes between frames, or a grab held.
    void set_before_grab(std::function<void(std::uint64_t)> hook);

    // ---- Failure injection.
    void set_grab_failure(std::optional<GrabFailure> failure);
    // A stream of the screen as a desktop that streams it gives one: whether its beginning asks
    // the user, whether it ended (grabs then fail as `set_grab_failure` says), and what runs as a
    // moving capture begins it (on the beginning thread).
    void set_stream_asks_user(bool asks);
    void set_stream_ended(bool ended);
    void set_on_begin_stream(std::function<void()> hook);
    void set_allocation_failure(std::optional<std::uint32_t> code);
    void set_cursor_fails(bool fails);
    void hold_hotkey_elsewhere(std::uint32_t modifiers, KeyCode key);
    void set_hotkey_failure(std::optional<std::uint32_t> code);
    void set_surface_failure(std::optional<std::uint32_t> code);
    void set_hook_failure(std::optional<std::uint32_t> code);
    // Another program keeps the foreground: `request_foreground` and activation by `show` fail.
    void set_foreground_locked(bool locked);
    // A desktop with no layer for our topmost surfaces (a Wayland desktop without layer shell).
    void set_layers_above_windows(bool layers);

    // ---- Scripted input.
    void move_pointer(Point p);
    void button_down(MouseButton b);
    void button_up(MouseButton b);
    void click(Point p, MouseButton b = MouseButton::Left);
    void press_key(KeyCode key);
    void release_key(KeyCode key);
    void tap(KeyCode key);
    // Holds the modifiers (kMod* flags), taps the key, releases the modifiers.
    void press_combo(std::uint32_t modifiers, KeyCode key);
    void wheel(std::int32_t delta, bool horizontal = false);
    // While on, the hooks see the scripted input as synthesised by a program (injected).
    void set_injecting(bool on);
    // The user asks a surface to close (as with its system menu).
    void request_close(WindowId s);

    // ---- Inspection.
    // The composed screen of `area`, opaque; with `include_excluded` as the user sees it.
    core::Image screen(Rect area, bool include_excluded);
    std::optional<SimSurfaceState> surface(WindowId s);
    std::vector<WindowId> surfaces_list();
    struct InjectedWheel {
        Point at;
        std::int32_t delta = 0;
        bool horizontal = false;
        bool operator==(const InjectedWheel&) const = default;
    };
    std::vector<InjectedWheel> injected_wheels();
    // How many frame-sized buffers (grabs, surface pixels) are kept for reuse.
    std::size_t kept_frame_buffers() const { return m_frames.kept_buffers(); }
    std::size_t registered_hotkeys();
    // The ids of the registrations whose press holds input (`kHotkeyHoldsInput`), and how often
    // `release_held_input` was called.
    std::vector<std::uint32_t> hotkeys_holding_input();
    std::size_t held_input_releases();
    std::size_t installed_hooks();

    // ---- Display.
    std::vector<DisplayMonitor> monitors() override;
    Rect virtual_screen() override;
    OsResult<core::Image> allocate(std::uint32_t width, std::uint32_t height) override;
    void release(core::Image buffer) override;
    std::expected<void, GrabFailure> grab(Rect source, core::Image& dest) override;
    std::expected<void, GrabFailure> grab_opaque(Rect source, core::Image& dest) override;
    std::optional<CursorState> cursor() override;
    Point cursor_pos() override;
    void set_cursor_pos(Point p) override;
    bool key_down(KeyCode key) override;
    void inject_wheel(std::int32_t delta, bool horizontal) override;
    NotificationState notification_state() override;
    std::expected<void, GrabFailure> begin_stream(bool pointer) override;
    bool stream_asks_user() override;
    bool stream_ended() override;

    // ---- Windows.
    std::optional<WindowId> foreground() override;
    std::optional<WindowId> root(WindowId w) override;
    bool exists(WindowId w) override;
    std::vector<WindowId> top_level() override;
    WindowAttributes attributes(WindowId w) override;
    std::string class_name(WindowId w) override;
    std::string title(WindowId w) override;
    std::optional<Edges> frame_bounds(WindowId w) override;
    std::optional<Edges> window_rect(WindowId w) override;

    // ---- Processes: ours, those that own the windows, and those added.
    std::uint32_t own_pid() override;
    std::optional<std::string> own_exe_path() override;
    std::optional<std::string> process_image_path(std::uint32_t pid) override;
    std::vector<std::string> running_process_names() override;

    // ---- Hotkeys.
    HotkeyResult register_hotkey(EventQueue& owner, std::uint32_t id, std::uint32_t modifiers,
                                 KeyCode key) override;
    void unregister_hotkey(EventQueue& owner, std::uint32_t id) override;
    void release_held_input() override;

    // ---- Surfaces.
    OsResult<WindowId> create(const SurfaceSpec& spec, EventQueue& input) override;
    void present(WindowId s, const core::ImageView& pixels, std::optional<Rect> damage) override;
    void set_bounds(WindowId s, Rect bounds) override;
    void set_alpha(WindowId s, std::uint8_t alpha) override;
    void set_flags(WindowId s, SurfaceFlags flags) override;
    void set_shape(WindowId s, std::vector<Rect> region) override;
    void show(WindowId s, bool activate) override;
    void hide(WindowId s) override;
    void destroy(WindowId s) override;
    bool request_foreground(WindowId s) override;
    bool is_foreground(WindowId s) override;
    bool layers_above_windows() const override;

    // ---- Input hooks.
    OsResult<HookId> install(HookKind kind, EventQueue& sink) override;
    void remove(HookId hook) override;

private:
    struct Entry;
    struct HotkeyReg {
        EventQueue* owner = nullptr;
        std::uint32_t id = 0;
        std::uint32_t modifiers = 0;
        KeyCode key = 0;
        bool holds = false;
    };
    struct Hook {
        HookId id;
        HookKind kind = HookKind::Mouse;
        EventQueue* sink = nullptr;
    };

    Entry* find(WindowId w);
    Entry* find_surface(WindowId s);
    void insert_in_z(WindowId w, bool topmost);
    void compose(Rect area, core::Image& out, bool include_excluded, std::uint8_t alpha);
    std::expected<void, GrabFailure> grab_with_alpha(Rect source, core::Image& dest,
                                                     std::optional<std::uint8_t> alpha);
    void compose_rows(Rect area, core::Image& out, bool include_excluded, std::uint8_t alpha,
                      std::int64_t top, std::int64_t bottom) const;
    Entry* entry_at(Point p);
    void change_foreground(std::optional<WindowId> w);
    void to_hooks(HookKind kind, Event e);
    void post_to_surface(Entry& e, Event ev);
    std::uint32_t held_modifiers() const;
    void deliver_wheel(std::int32_t delta, bool horizontal, bool injected);

    std::recursive_mutex m_mutex;
    core::FramePool m_frames;  // grab buffers and surface pixels kept for reuse
    std::vector<SimMonitor> m_monitors;
    Argb m_wallpaper = 0xFF204060;
    std::uint64_t m_next_id = 0x10000;
    std::map<std::uint64_t, Entry> m_entries;
    std::vector<WindowId> m_z;  // top-level windows, frontmost first
    std::optional<WindowId> m_foreground;
    bool m_foreground_locked = false;
    std::atomic<bool> m_layers_above_windows{true};
    bool m_injecting = false;

    Point m_pointer;
    std::set<KeyCode> m_down;
    std::optional<WindowId> m_mouse_capture;
    std::optional<CursorShape> m_cursor_shape;
    bool m_cursor_showing = true;
    bool m_cursor_fails = false;

    std::uint32_t m_own_pid = 4242;
    std::string m_own_exe = "/opt/zarvelle/zarvelle";
    std::map<std::uint32_t, std::string> m_processes;
    NotificationState m_notifications = NotificationState::Quiet;
    std::uint8_t m_raw_alpha = 0;

    std::optional<GrabFailure> m_grab_failure;
    bool m_stream_asks_user = false;
    bool m_stream_ended = false;
    std::function<void()> m_on_begin_stream;
    std::function<void(std::uint64_t)> m_before_grab;
    std::uint64_t m_grabs = 0;
    std::optional<std::uint32_t> m_alloc_failure;
    std::optional<std::uint32_t> m_hotkey_failure;
    std::optional<std::uint32_t> m_surface_failure;
    std::optional<std::uint32_t> m_hook_failure;
    std::set<std::pair<std::uint32_t, KeyCode>> m_held_elsewhere;

    std::vector<HotkeyReg> m_hotkeys;
    std::size_t m_held_input_releases = 0;
    std::vector<Hook> m_hooks;
    std::uint64_t m_next_hook = 1;
    std::vector<InjectedWheel> m_injected_wheels;
};

}  // namespace zv::platform::sim
