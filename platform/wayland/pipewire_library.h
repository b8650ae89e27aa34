#pragma once
// libpipewire, loaded on first use instead of linked: only a recording on a desktop that streams
// its screen through the ScreenCast portal needs it, and it brings its own loop, modules and
// plugins. The stream's consumer (screencast) calls it only through the entry points here, once
// `pipewire_library` has loaded them; the SPA helpers it uses (formats and pods) are inline code
// of the headers and need nothing loaded.

#include <pipewire/pipewire.h>

#include <string>

#include "zv-core/error.h"

// Every entry point of libpipewire we call.
#define ZV_PIPEWIRE_ENTRIES(X)   \
    X(pw_init)                   \
    X(pw_thread_loop_new)        \
    X(pw_thread_loop_get_loop)   \
    X(pw_thread_loop_start)      \
    X(pw_thread_loop_stop)       \
    X(pw_thread_loop_destroy)    \
    X(pw_thread_loop_lock)       \
    X(pw_thread_loop_unlock)     \
    X(pw_thread_loop_signal)     \
    X(pw_thread_loop_timed_wait) \
    X(pw_context_new)            \
    X(pw_context_connect_fd)     \
    X(pw_context_destroy)        \
    X(pw_core_disconnect)        \
    X(pw_properties_new)         \
    X(pw_stream_new)             \
    X(pw_stream_add_listener)    \
    X(pw_stream_connect)         \
    X(pw_stream_disconnect)      \
    X(pw_stream_destroy)         \
    X(pw_stream_dequeue_buffer)  \
    X(pw_stream_queue_buffer)    \
    X(pw_stream_update_params)   \
    X(pw_stream_state_as_string)

namespace zv::platform::wayland::pipewire {

// The soname opened.
extern const char* const kLibrary;

struct Api {
#define ZV_PIPEWIRE_SLOT(name) decltype(&::name) name;
    ZV_PIPEWIRE_ENTRIES(ZV_PIPEWIRE_SLOT)
#undef ZV_PIPEWIRE_SLOT
};

// The library, loaded and initialised at the first call and kept for the life of the process;
// an error with the text "PipeWire is not available (…)" when it cannot be loaded.
const core::Result<Api>& pipewire_library();

}  // namespace zv::platform::wayland::pipewire
