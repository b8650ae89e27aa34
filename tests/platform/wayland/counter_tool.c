/* The road tests' changing picture on a wlroots compositor: one top-level window (app id
 * "ZvCounter") that shows its frame number, drawn anew at every frame the compositor asks for.
 * Bit i of the number is the stripe of 32 pixels from x = 64 + 32 i, full height, white for 1,
 * black for 0; the rest of the window is mid grey. Prints "ready" once its first frame is on
 * the screen; end of input ends it. With "--fullscreen" it asks to fill the screen.
 *
 * With "--page" it is instead the road tests' scrolled window (app id "ZvScroller", full-screen):
 * it shows rows of a page taller than itself (kPage rows of the window's width, every row its
 * own, `page_pixel`) from row `offset` down, drawn only when that changes. A turn of the wheel
 * over it scrolls the page kStep rows a notch (15 units of the axis), never past either end;
 * each change is printed as "offset N". */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include "xdg-shell-client-protocol.h"

enum { kBits = 16, kStripe = 32, kLeft = 64 };
enum { kPage = 2000, kStep = 40 };

/* The page's pixel at (x, y): every row differs from every other in red and blue, and changes
 * along itself in green. The road test draws the same page. */
static uint32_t page_pixel(int x, int y) {
    const uint32_t h = (uint32_t)y * 2654435761u;
    return 0xFF000000u | (((h >> 8) & 0xFFu) << 16) | (((uint32_t)(x * 5 + y) & 0xFFu) << 8) |
           ((h >> 20) & 0xFFu);
}

static struct wl_compositor* compositor;
static struct wl_shm* shm;
static struct xdg_wm_base* wm_base;
static struct wl_seat* seat;
static int page_mode;

struct buffer {
    struct wl_buffer* buffer;
    uint32_t* pixels;
    int width, height;
    int busy;
};
static struct buffer buffers[2];

static struct wl_surface* surface;
static int width = 640, height = 480;
static int announced, frame_pending;
static uint32_t number;
static int offset;
static int missed;    /* a page's picture that found no free buffer */
static double turned; /* axis units not yet a whole notch */

static void global(void* d, struct wl_registry* r, uint32_t name, const char* iface, uint32_t v) {
    (void)d, (void)v;
    if (strcmp(iface, wl_compositor_interface.name) == 0) {
        compositor = wl_registry_bind(r, name, &wl_compositor_interface, 4);
    } else if (strcmp(iface, wl_shm_interface.name) == 0) {
        shm = wl_registry_bind(r, name, &wl_shm_interface, 1);
    } else if (strcmp(iface, xdg_wm_base_interface.name) == 0) {
        wm_base = wl_registry_bind(r, name, &xdg_wm_base_interface, 1);
    } else if (strcmp(iface, wl_seat_interface.name) == 0 && !seat) {
        seat = wl_registry_bind(r, name, &wl_seat_interface, v < 5 ? v : 5);
    }
}
static void global_remove(void* d, struct wl_registry* r, uint32_t n) { (void)d, (void)r, (void)n; }
static const struct wl_registry_listener registry_listener = {global, global_remove};

static void ping(void* d, struct xdg_wm_base* b, uint32_t serial) {
    (void)d;
    xdg_wm_base_pong(b, serial);
}
static const struct xdg_wm_base_listener wm_base_listener = {ping};

static void release(void* d, struct wl_buffer* b) {
    (void)b;
    ((struct buffer*)d)->busy = 0;
}
static const struct wl_buffer_listener buffer_listener = {release};

/* A free buffer of the window's size; NULL when both are still the compositor's. */
static struct buffer* free_buffer(void) {
    for (int i = 0; i < 2; ++i) {
        struct buffer* b = &buffers[i];
        if (b->busy) continue;
        if (b->buffer && (b->width != width || b->height != height)) {
            wl_buffer_destroy(b->buffer);
            munmap(b->pixels, (size_t)b->width * b->height * 4);
            b->buffer = NULL;
        }
        if (!b->buffer) {
            const size_t size = (size_t)width * height * 4;
            const int fd = memfd_create("zv-counter", MFD_CLOEXEC);
            if (fd < 0 || ftruncate(fd, (off_t)size) != 0) return NULL;
            b->pixels = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (b->pixels == MAP_FAILED) return NULL;
            struct wl_shm_pool* pool = wl_shm_create_pool(shm, fd, (int32_t)size);
            b->buffer = wl_shm_pool_create_buffer(pool, 0, width, height, width * 4,
                                                  WL_SHM_FORMAT_XRGB8888);
            wl_buffer_add_listener(b->buffer, &buffer_listener, b);
            wl_shm_pool_destroy(pool);
            close(fd);
            b->width = width;
            b->height = height;
        }
        return b;
    }
    return NULL;
}

static void draw(void);

static void frame_done(void* d, struct wl_callback* cb, uint32_t time) {
    (void)d, (void)time;
    wl_callback_destroy(cb);
    frame_pending = 0;
    if (!announced) {
        announced = 1;
        printf("ready\n");
        fflush(stdout);
    }
    if (!page_mode || missed) draw();
}
static const struct wl_callback_listener frame_listener = {frame_done};

/* The next frame to be asked for, once. */
static void ask_frame(void) {
    if (frame_pending) return;
    frame_pending = 1;
    struct wl_callback* cb = wl_surface_frame(surface);
    wl_callback_add_listener(cb, &frame_listener, NULL);
}

static void draw(void) {
    struct buffer* b = free_buffer();
    if (!b) {
        /* Drawn at the next frame; the compositor gives a buffer back by then. */
        missed = 1;
        ask_frame();
        wl_surface_commit(surface);
        return;
    }
    ++number;
    missed = 0;
    for (int y = 0; y < b->height && page_mode; ++y) {
        uint32_t* row = b->pixels + (size_t)y * b->width;
        for (int x = 0; x < b->width; ++x) row[x] = page_pixel(x, offset + y);
    }
    for (int y = 0; y < b->height && !page_mode; ++y) {
        uint32_t* row = b->pixels + (size_t)y * b->width;
        for (int x = 0; x < b->width; ++x) {
            const int bit = (x - kLeft) / kStripe;
            row[x] = x < kLeft || bit >= kBits ? 0xFF808080u
                     : (number >> bit) & 1     ? 0xFFFFFFFFu
                                               : 0xFF000000u;
        }
    }
    b->busy = 1;
    wl_surface_attach(surface, b->buffer, 0, 0);
    wl_surface_damage(surface, 0, 0, b->width, b->height);
    ask_frame();
    wl_surface_commit(surface);
}

static void scroll_by(int notches) {
    int next = offset + notches * kStep;
    const int last = kPage - height;
    if (next > last) next = last;
    if (next < 0) next = 0;
    if (next == offset) return;
    offset = next;
    draw();
    printf("offset %d\n", offset);
    fflush(stdout);
}

static void p_enter(void* d, struct wl_pointer* p, uint32_t serial, struct wl_surface* s,
                    wl_fixed_t x, wl_fixed_t y) {
    (void)d, (void)p, (void)serial, (void)s, (void)x, (void)y;
}
static void p_leave(void* d, struct wl_pointer* p, uint32_t serial, struct wl_surface* s) {
    (void)d, (void)p, (void)serial, (void)s;
}
static void p_motion(void* d, struct wl_pointer* p, uint32_t t, wl_fixed_t x, wl_fixed_t y) {
    (void)d, (void)p, (void)t, (void)x, (void)y;
}
static void p_button(void* d, struct wl_pointer* p, uint32_t serial, uint32_t t, uint32_t b,
                     uint32_t state) {
    (void)d, (void)p, (void)serial, (void)t, (void)b, (void)state;
}
static void p_axis(void* d, struct wl_pointer* p, uint32_t t, uint32_t axis, wl_fixed_t value) {
    (void)d, (void)p, (void)t;
    if (axis != WL_POINTER_AXIS_VERTICAL_SCROLL) return;
    turned += wl_fixed_to_double(value);
    const int notches = (int)(turned / 15.0);
    turned -= notches * 15.0;
    if (notches != 0) scroll_by(notches);
}
static void p_frame(void* d, struct wl_pointer* p) { (void)d, (void)p; }
static void p_source(void* d, struct wl_pointer* p, uint32_t s) { (void)d, (void)p, (void)s; }
static void p_stop(void* d, struct wl_pointer* p, uint32_t t, uint32_t a) {
    (void)d, (void)p, (void)t, (void)a;
}
static void p_discrete(void* d, struct wl_pointer* p, uint32_t a, int32_t n) {
    (void)d, (void)p, (void)a, (void)n;
}
static const struct wl_pointer_listener pointer_listener = {
    p_enter, p_leave, p_motion, p_button, p_axis, p_frame, p_source, p_stop, p_discrete};

static void seat_caps(void* d, struct wl_seat* s, uint32_t caps) {
    static struct wl_pointer* pointer;
    (void)d;
    if ((caps & WL_SEAT_CAPABILITY_POINTER) && !pointer) {
        pointer = wl_seat_get_pointer(s);
        wl_pointer_add_listener(pointer, &pointer_listener, NULL);
    }
}
static void seat_name(void* d, struct wl_seat* s, const char* n) { (void)d, (void)s, (void)n; }
static const struct wl_seat_listener seat_listener = {seat_caps, seat_name};

static void surface_configure(void* d, struct xdg_surface* s, uint32_t serial) {
    (void)d;
    xdg_surface_ack_configure(s, serial);
    /* Every configure is answered at once with a picture of its size: a compositor that waits
     * for the answer keeps showing what was there before until it comes. */
    draw();
}
static const struct xdg_surface_listener surface_listener = {surface_configure};

static void toplevel_configure(void* d, struct xdg_toplevel* t, int32_t w, int32_t h,
                               struct wl_array* states) {
    (void)d, (void)t, (void)states;
    if (w > 0 && h > 0) width = w, height = h;
}
static void toplevel_close(void* d, struct xdg_toplevel* t) { (void)d, (void)t; }
static const struct xdg_toplevel_listener toplevel_listener = {toplevel_configure, toplevel_close,
                                                               NULL, NULL};

int main(int argc, char** argv) {
    struct wl_display* display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "no compositor\n");
        return 1;
    }
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    wl_display_roundtrip(display);
    page_mode = argc > 1 && strcmp(argv[1], "--page") == 0;
    if (!compositor || !shm || !wm_base || (page_mode && !seat)) {
        fprintf(stderr, "the compositor offers no xdg-shell or no seat\n");
        return 1;
    }
    if (page_mode) wl_seat_add_listener(seat, &seat_listener, NULL);
    xdg_wm_base_add_listener(wm_base, &wm_base_listener, NULL);
    surface = wl_compositor_create_surface(compositor);
    struct xdg_surface* xs = xdg_wm_base_get_xdg_surface(wm_base, surface);
    xdg_surface_add_listener(xs, &surface_listener, NULL);
    struct xdg_toplevel* top = xdg_surface_get_toplevel(xs);
    xdg_toplevel_add_listener(top, &toplevel_listener, NULL);
    xdg_toplevel_set_app_id(top, page_mode ? "ZvScroller" : "ZvCounter");
    xdg_toplevel_set_title(top, page_mode ? "Scroller" : "Counter");
    if (argc > 1 && (page_mode || strcmp(argv[1], "--fullscreen") == 0))
        xdg_toplevel_set_fullscreen(top, NULL);
    wl_surface_commit(surface);

    /* The compositor's events and the end of standard input, whichever comes. */
    struct pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {0, POLLIN, 0}};
    for (;;) {
        while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            return 1;
        }
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            wl_display_cancel_read(display);
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            if (wl_display_read_events(display) < 0) return 1;
            wl_display_dispatch_pending(display);
        } else {
            wl_display_cancel_read(display);
        }
        if (fds[0].revents & (POLLERR | POLLHUP)) return 1;
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buf[64];
            if (read(0, buf, sizeof buf) <= 0) break;
        }
    }
    xdg_toplevel_destroy(top);
    xdg_surface_destroy(xs);
    wl_surface_destroy(surface);
    wl_display_disconnect(display);
    return 0;
}
