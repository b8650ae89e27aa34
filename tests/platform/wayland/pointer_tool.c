/* The road tests' mouse on a wlroots compositor (as xdotool is on X): one virtual pointer,
 * alive while the tool runs, driven by lines on standard input:
 *     move X Y      the pointer to (X, Y) of the first output (of the layout after "extent")
 *     extent W H    later moves are over a layout of W x H logical units (several outputs)
 *     down | up     the left button
 *     click         down and up
 * Each line is answered "ok" once the compositor has handled it; end of input ends the tool. */
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wayland-client.h>

#include "virtual-pointer-client-protocol.h"

static struct wl_seat* seat;
static struct zwlr_virtual_pointer_manager_v1* manager;
static int out_w, out_h;

static void mode(void* d, struct wl_output* o, uint32_t flags, int32_t w, int32_t h, int32_t r) {
    (void)d, (void)o, (void)r;
    if (flags & WL_OUTPUT_MODE_CURRENT) out_w = w, out_h = h;
}
static void geometry(void* d, struct wl_output* o, int32_t x, int32_t y, int32_t pw, int32_t ph,
                     int32_t s, const char* mk, const char* md, int32_t t) {
    (void)d, (void)o, (void)x, (void)y, (void)pw, (void)ph, (void)s, (void)mk, (void)md, (void)t;
}
static void done(void* d, struct wl_output* o) { (void)d, (void)o; }
static void scale(void* d, struct wl_output* o, int32_t f) { (void)d, (void)o, (void)f; }
static const struct wl_output_listener output_listener = {geometry, mode, done, scale, NULL, NULL};

static void global(void* d, struct wl_registry* r, uint32_t name, const char* iface, uint32_t v) {
    (void)d, (void)v;
    if (strcmp(iface, wl_seat_interface.name) == 0 && !seat) {
        seat = wl_registry_bind(r, name, &wl_seat_interface, 1);
    } else if (strcmp(iface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
        manager = wl_registry_bind(r, name, &zwlr_virtual_pointer_manager_v1_interface, 1);
    } else if (strcmp(iface, wl_output_interface.name) == 0 && out_w == 0) {
        struct wl_output* o = wl_registry_bind(r, name, &wl_output_interface, 2);
        wl_output_add_listener(o, &output_listener, NULL);
    }
}
static void global_remove(void* d, struct wl_registry* r, uint32_t n) { (void)d, (void)r, (void)n; }
static const struct wl_registry_listener registry_listener = {global, global_remove};

static uint32_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

int main(void) {
    struct wl_display* display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "no compositor\n");
        return 1;
    }
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    wl_display_roundtrip(display);
    wl_display_roundtrip(display);
    if (!manager || out_w <= 0) {
        fprintf(stderr, "the compositor offers no virtual pointer\n");
        return 1;
    }
    struct zwlr_virtual_pointer_v1* pointer =
        zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, seat);
    wl_display_roundtrip(display);
    printf("ready\n");
    fflush(stdout);
    char line[256];
    while (fgets(line, sizeof line, stdin)) {
        int x = 0, y = 0;
        if (sscanf(line, "extent %d %d", &x, &y) == 2 && x > 0 && y > 0) {
            out_w = x, out_h = y;
        } else if (sscanf(line, "move %d %d", &x, &y) == 2) {
            zwlr_virtual_pointer_v1_motion_absolute(pointer, now_ms(), (uint32_t)x, (uint32_t)y,
                                                    (uint32_t)out_w, (uint32_t)out_h);
            zwlr_virtual_pointer_v1_frame(pointer);
        } else if (strncmp(line, "down", 4) == 0 || strncmp(line, "click", 5) == 0) {
            zwlr_virtual_pointer_v1_button(pointer, now_ms(), BTN_LEFT,
                                           WL_POINTER_BUTTON_STATE_PRESSED);
            zwlr_virtual_pointer_v1_frame(pointer);
        }
        if (strncmp(line, "up", 2) == 0 || strncmp(line, "click", 5) == 0) {
            zwlr_virtual_pointer_v1_button(pointer, now_ms(), BTN_LEFT,
                                           WL_POINTER_BUTTON_STATE_RELEASED);
            zwlr_virtual_pointer_v1_frame(pointer);
        }
        if (wl_display_roundtrip(display) < 0) return 1;
        printf("ok\n");
        fflush(stdout);
    }
    zwlr_virtual_pointer_v1_destroy(pointer);
    wl_display_roundtrip(display);
    wl_display_disconnect(display);
    return 0;
}
