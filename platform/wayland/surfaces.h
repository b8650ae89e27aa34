#pragma once
// Our own surfaces on a Wayland compositor: top-level windows (xdg-shell) that show the BGRA
// buffers we painted from shared memory, premultiplied as the compositor expects. A Wayland
// client cannot place its windows: a surface whose bounds are exactly one output's (the overlay,
// the countdown over a monitor) goes on the overlay layer of that output where the compositor
// offers the wlroots layer shell, above its panels, and elsewhere asks to be full-screen there;
// any other asks for its exact size, which makes tiling compositors float it where they choose.
// Whether a window stays above other windows is the compositor's choice too.
//
// Input for a surface arrives on the connection's event thread through the seat's pointer and
// keyboard and is posted to the surface's queue in screen pixels (the surface's own bounds plus
// the position inside it) with the virtual-key codes the engine uses; the keys are the physical
// keys of a US layout. The pointer's position and the keys held are kept in `InputState` for
// the display's questions.
//
// Every method is thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/surfaces.h"
#include "platform/wayland/connection.h"
#include "platform/wayland/display.h"

struct wl_pointer;
struct wl_keyboard;

namespace zv::platform::wayland {

// The virtual-key code of a Linux input key code (the keyboard's physical key); absent for keys
// the engine does not name.
std::optional<KeyCode> key_of_evdev(std::uint32_t code);
// The kMod* flags of the compositor's modifier mask (the usual keymap's Shift, Control, Mod1 and
// Mod4).
std::uint32_t modifiers_of_mask(std::uint32_t mask);
// The pixels a compositor shows for straight-alpha BGRA `pixel` under the surface's constant
// `alpha`: every channel premultiplied by the product.
void premultiply_into(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels,
                      std::uint8_t alpha);
// `area` of `pixels` into a w x h buffer at `dst`, each of its pixels the one of `area` under its
// centre (never a blend), premultiplied as `premultiply_into` does.
void resample_into(const core::Image& pixels, Rect area, std::uint8_t* dst, std::uint32_t w,
                   std::uint32_t h, std::uint8_t alpha);

class WaylandSurfaces final : public Surfaces {
public:
    WaylandSurfaces(WaylandConnection& conn, InputState& input);
    ~WaylandSurfaces() override;
    WaylandSurfaces(const WaylandSurfaces&) = delete;
    WaylandSurfaces& operator=(const WaylandSurfaces&) = delete;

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

    // The serial of the latest input event any of our surfaces received (0 before any), which
    // the compositor asks for when we take the clipboard.
    std::uint32_t last_serial() const;

    struct Surface;
    struct Part;
    struct Buffer;
    // Listener entry points, on the event thread.
    void on_configure(Part& p, std::uint32_t serial);
    void on_layer_configure(Part& p, std::uint32_t serial, std::uint32_t width,
                            std::uint32_t height);
    void on_preferred_scale(Part& p, std::uint32_t scale120);
    void on_close(Part& p);
    void on_buffer_release(Buffer& b);
    void on_seat(std::uint32_t caps);
    void on_pointer_enter(std::uint32_t serial, wl_surface* surface, double x, double y);
    void on_pointer_leave(wl_surface* surface);
    void on_pointer_motion(double x, double y);
    void on_pointer_button(std::uint32_t serial, std::uint32_t button, bool down);
    void on_pointer_axis(std::uint32_t axis, double value);
    void on_keyboard_enter(std::uint32_t serial, wl_surface* surface);
    void on_keyboard_leave(wl_surface* surface);
    void on_key(std::uint32_t serial, std::uint32_t key, bool down);
    void on_modifiers(std::uint32_t depressed);

private:
    Surface* find(WindowId id);
    Part* find(wl_surface* surface);
    void map(Surface& s);
    void map_part(Surface& s, Part& p, wl_output* output);
    void unmap(Surface& s);
    void destroy_part(Part& p);
    static Rect part_in_surface(const Surface& s, const Part& p);
    // A point of a part's surface (logical units) in the surface's pixels.
    static Point surface_point(const Surface& s, const Part& p, double x, double y);
    std::pair<std::uint32_t, std::uint32_t> buffer_size(const Surface& s, const Part& p) const;
    void attach(Surface& s, std::optional<Rect> damage);
    void attach(Surface& s, Part& p, std::optional<Rect> damage);
    void apply_input_region(Surface& s);
    void apply_input_region(Surface& s, Part& p);
    void post(Surface& s, Event e);

    WaylandConnection& m_conn;
    InputState& m_input;
    mutable std::mutex m_mutex;
    std::map<std::uint64_t, std::unique_ptr<Surface>> m_surfaces;
    std::uint64_t m_next = 1;
    wl_pointer* m_pointer = nullptr;
    wl_keyboard* m_keyboard = nullptr;
    std::uint64_t m_pointer_focus = 0;
    Part* m_pointer_part = nullptr;  // the part of the surface the pointer is on
    std::uint64_t m_key_focus = 0;
    Point m_pointer_local;
    std::uint32_t m_modifiers = 0;
    std::uint32_t m_serial = 0;
};

}  // namespace zv::platform::wayland
