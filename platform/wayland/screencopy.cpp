#include "platform/wayland/screencopy.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/wayland/display.h"
#include "platform/wayland/log.h"
#include "platform/wayland/screencopy-client-protocol.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::platform::wayland {

namespace {

using SteadyClock = std::chrono::steady_clock;

// While a moving capture holds the stream open, a grab within this long of the one before keeps
// the output's stream going (or starts it); a stream whose pictures nobody took for this long
// stops at its next picture.
constexpr auto kFollow = std::chrono::seconds(1);
// How long a grab waits for the compositor's copy: far beyond any live compositor's answer (a
// frame or two), so that only a hung one reaches it.
constexpr auto kCopyBound = std::chrono::seconds(10);
// The codes of the grab's failures.
constexpr std::uint32_t kCopyFailed = 2;
constexpr std::uint32_t kNoOutput = 3;
constexpr std::uint32_t kTimedOut = 4;

}  // namespace

struct Screencopy::Shm {
    int fd = -1;
    std::uint8_t* map = nullptr;
    std::size_t size = 0;
    wl_shm_pool* pool = nullptr;
    wl_buffer* buffer = nullptr;
    std::uint32_t format = 0, width = 0, height = 0, stride = 0;

    void clear() {
        if (buffer) wl_buffer_destroy(buffer);
        if (pool) wl_shm_pool_destroy(pool);
        if (map) ::munmap(map, size);
        if (fd >= 0) ::close(fd);
        *this = Shm{};
    }
    // A buffer of that format and size, the one there when it fits; false when none can be made.
    bool fit(wl_shm* shm, std::uint32_t f, std::uint32_t w, std::uint32_t h, std::uint32_t s) {
        if (buffer && format == f && width == w && height == h && stride == s) return true;
        clear();
        const std::size_t bytes = std::size_t{s} * h;
        if (bytes == 0 || bytes > std::size_t{INT32_MAX}) return false;
        fd = ::memfd_create("zv-screencopy", MFD_CLOEXEC);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
            clear();
            return false;
        }
        void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED) {
            clear();
            return false;
        }
        map = static_cast<std::uint8_t*>(m);
        size = bytes;
        pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(bytes));
        buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(w),
                                           static_cast<std::int32_t>(h),
                                           static_cast<std::int32_t>(s), f);
        format = f;
        width = w;
        height = h;
        stride = s;
        return true;
    }
};

struct Screencopy::Stream {
    std::uint32_t output = 0;   // the output's global name
    Shm shot;                   // the lone copies'
    Shm live[2];                // the stream's, in turn: one copied into, one holding the newest
    core::Image picture;        // converted from the buffer last taken
    bool have = false;          // `picture` shows the output (a lone copy or the stream)
    bool pointer = false;       // whether `picture` (and the stream) shows the pointer
    bool live_pending = false;  // a stream frame is asked for, copied at the output's next change
    int newest = -1;            // the stream's buffer with a copy not converted yet
    FrameLayout newest_layout;
    SteadyClock::time_point last_grab{};
};
struct Screencopy::Frame {
    Screencopy* owner = nullptr;
    Stream* stream = nullptr;
    zwlr_screencopy_frame_v1* proxy = nullptr;
    bool live = false;
    int buffer = 0;  // of a stream frame, which of the stream's buffers
    bool pointer = false;
    bool copying = false;
    bool done = false;
    bool ok = false;
    std::uint32_t format = 0;
    std::optional<FrameLayout::Order> order;
    FrameLayout layout;
};

// Every event of a frame arrives on our thread with m_mutex held (see `run_events`).
struct Screencopy::Events {
    static void buffer(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format,
                       std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
        auto& f = *static_cast<Frame*>(data);
        // The compositor may offer several formats; the first one we convert is taken.
        if (f.order) return;
        f.order = order_of_shm_format(format);
        if (!f.order) return;
        f.format = format;
        f.layout.order = *f.order;
        f.layout.width = width;
        f.layout.height = height;
        f.layout.stride = stride;
        if (f.owner->m_version < 3) buffer_done(data, f.proxy);
    }
    static void flags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
        static_cast<Frame*>(data)->layout.y_invert =
            (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
    }
    static void ready(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                      std::uint32_t) {
        auto& f = *static_cast<Frame*>(data);
        f.owner->finish(f, true);
    }
    static void failed(void* data, zwlr_screencopy_frame_v1*) {
        auto& f = *static_cast<Frame*>(data);
        f.owner->finish(f, false);
    }
    static void damage(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                       std::uint32_t, std::uint32_t) {}
    static void linux_dmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                             std::uint32_t) {}
    static void buffer_done(void* data, zwlr_screencopy_frame_v1*) {
        auto& f = *static_cast<Frame*>(data);
        if (f.copying) return;
        Shm& shm = f.live ? f.stream->live[f.buffer] : f.stream->shot;
        if (!f.order ||
            !shm.fit(f.owner->m_shm, f.format, f.layout.width, f.layout.height, f.layout.stride)) {
            if (!f.order) core::log_warn(kLogTarget, "screencopy: no buffer format we convert");
            f.owner->finish(f, false);
            return;
        }
        f.copying = true;
        if (f.live && f.owner->m_version >= 2) {
            zwlr_screencopy_frame_v1_copy_with_damage(f.proxy, shm.buffer);
        } else {
            zwlr_screencopy_frame_v1_copy(f.proxy, shm.buffer);
        }
        wl_display_flush(f.owner->m_conn.display());
    }
};

namespace {

const zwlr_screencopy_frame_v1_listener kFrameListener = {
    Screencopy::Events::buffer,     Screencopy::Events::flags,  Screencopy::Events::ready,
    Screencopy::Events::failed,     Screencopy::Events::damage, Screencopy::Events::linux_dmabuf,
    Screencopy::Events::buffer_done};

struct Bind {
    ::zwlr_screencopy_manager_v1* manager = nullptr;
    std::uint32_t version = 0;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t version) {
    auto& b = *static_cast<Bind*>(data);
    if (b.manager || std::strcmp(interface, zwlr_screencopy_manager_v1_interface.name) != 0) return;
    b.version = std::min(version, 3u);
    b.manager = static_cast<::zwlr_screencopy_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_screencopy_manager_v1_interface, b.version));
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

}  // namespace

Screencopy::Screencopy(WaylandConnection& conn) : m_conn(conn) {}

std::unique_ptr<Screencopy> Screencopy::open(WaylandConnection& conn) {
    if (!conn.has_global(zwlr_screencopy_manager_v1_interface.name) || !conn.shm()) return nullptr;
    std::unique_ptr<Screencopy> s(new Screencopy(conn));
    s->m_queue = wl_display_create_queue(conn.display());
    s->m_display_wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(conn.display()));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(s->m_display_wrapper), s->m_queue);
    s->m_shm = static_cast<wl_shm*>(wl_proxy_create_wrapper(conn.shm()));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(s->m_shm), s->m_queue);
    s->m_registry = wl_display_get_registry(s->m_display_wrapper);
    Bind bind;
    wl_registry_add_listener(s->m_registry, &kRegistryListener, &bind);
    if (wl_display_roundtrip_queue(conn.display(), s->m_queue) < 0 || !bind.manager) {
        core::log_warn(kLogTarget, "screencopy: the compositor's global could not be bound");
        return nullptr;
    }
    s->m_manager = bind.manager;
    s->m_version = bind.version;
    if (::pipe2(s->m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        core::log_warn(kLogTarget, "screencopy: pipe: {}", std::strerror(errno));
        return nullptr;
    }
    s->m_thread = std::thread([raw = s.get()] { raw->run_events(); });
    return s;
}

Screencopy::~Screencopy() {
    m_stop = true;
    if (m_wake[1] >= 0) {
        const char b = 1;
        (void)!::write(m_wake[1], &b, 1);
    }
    if (m_thread.joinable()) m_thread.join();
    for (auto& f : m_frames) zwlr_screencopy_frame_v1_destroy(f->proxy);
    m_frames.clear();
    for (auto& s : m_streams) {
        s->shot.clear();
        s->live[0].clear();
        s->live[1].clear();
    }
    if (m_manager) zwlr_screencopy_manager_v1_destroy(m_manager);
    if (m_registry) wl_registry_destroy(m_registry);
    if (m_shm) wl_proxy_wrapper_destroy(m_shm);
    if (m_display_wrapper) wl_proxy_wrapper_destroy(m_display_wrapper);
    if (m_queue) {
        wl_display_flush(m_conn.display());
        wl_event_queue_destroy(m_queue);
    }
    for (int fd : m_wake)
        if (fd >= 0) ::close(fd);
}

// Reads the connection beside its own event thread (libwayland lets every thread that prepared
// a read take part in it) and dispatches our queue with m_mutex held, so that a frame made by a
// grab has its listener before any of its events is handled.
void Screencopy::run_events() {
    pthread_setname_np(pthread_self(), "zv-screencopy");
    wl_display* display = m_conn.display();
    const int fd = wl_display_get_fd(display);
    while (!m_stop) {
        {
            std::lock_guard lock(m_mutex);
            while (wl_display_prepare_read_queue(display, m_queue) != 0)
                if (wl_display_dispatch_queue_pending(display, m_queue) < 0) return;
        }
        wl_display_flush(display);
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n <= 0 || (fds[1].revents & POLLIN) || !(fds[0].revents & POLLIN)) {
            wl_display_cancel_read(display);
            if (fds[0].revents & (POLLERR | POLLHUP)) break;
            continue;
        }
        if (wl_display_read_events(display) < 0) break;
        std::lock_guard lock(m_mutex);
        if (wl_display_dispatch_queue_pending(display, m_queue) < 0) break;
    }
    // Whoever waits for a copy learns that none comes.
    std::lock_guard lock(m_mutex);
    for (auto& f : m_frames) f->done = true;
    m_changed.notify_all();
}

Screencopy::Stream& Screencopy::stream_of(std::uint32_t output) {
    for (auto& s : m_streams)
        if (s->output == output) return *s;
    m_streams.push_back(std::make_unique<Stream>());
    m_streams.back()->output = output;
    return *m_streams.back();
}

Screencopy::Frame* Screencopy::request(Stream& stream, bool live, int buffer) {
    wl_output* output = m_conn.output_proxy(stream.output);
    if (!output) return nullptr;
    auto f = std::make_unique<Frame>();
    f->owner = this;
    f->stream = &stream;
    f->live = live;
    f->buffer = buffer;
    f->pointer = stream.pointer;
    f->proxy = zwlr_screencopy_manager_v1_capture_output(m_manager, stream.pointer ? 1 : 0, output);
    zwlr_screencopy_frame_v1_add_listener(f->proxy, &kFrameListener, f.get());
    wl_display_flush(m_conn.display());
    if (live) stream.live_pending = true;
    m_frames.push_back(std::move(f));
    return m_frames.back().get();
}

void Screencopy::finish(Frame& frame, bool ready) {
    Stream& s = *frame.stream;
    frame.done = true;
    frame.ok = ready;
    if (frame.live) {
        s.live_pending = false;
        if (ready && frame.pointer == s.pointer) {
            s.newest = frame.buffer;
            s.newest_layout = frame.layout;
        }
        // The next copy is asked for at once, into the other buffer, while someone takes the
        // pictures: the compositor holds it back until the output changes.
        if (ready && m_moving > 0 && SteadyClock::now() - s.last_grab < kFollow)
            request(s, true, s.newest == frame.buffer ? 1 - frame.buffer : frame.buffer);
    } else if (ready && frame.pointer == s.pointer) {
        s.newest_layout = frame.layout;
        s.newest_layout.transform = transform_of(s.output);
        convert_frame(s.shot.map, s.newest_layout, s.picture);
        s.have = true;
    }
    zwlr_screencopy_frame_v1_destroy(frame.proxy);
    frame.proxy = nullptr;
    // A lone copy's frame is taken away by the grab that waits for it.
    if (frame.live) {
        std::erase_if(m_frames, [&](const auto& f) { return f.get() == &frame; });
    }
    m_changed.notify_all();
}

std::uint32_t Screencopy::transform_of(std::uint32_t output) const {
    for (const auto& o : m_conn.outputs())
        if (o.name == output) return static_cast<std::uint32_t>(o.transform);
    return 0;
}

std::expected<void, GrabFailure> Screencopy::picture_now(Stream& s, bool pointer,
                                                         std::unique_lock<std::mutex>& lock) {
    const auto now = SteadyClock::now();
    const bool follows = m_moving > 0 && now - s.last_grab < kFollow;
    s.last_grab = now;
    if (follows && s.have && s.pointer == pointer && (s.live_pending || s.newest >= 0)) {
        // The stream's newest copy, converted once, when the output changed since the last one.
        if (s.newest >= 0) {
            s.newest_layout.transform = transform_of(s.output);
            convert_frame(s.live[s.newest].map, s.newest_layout, s.picture);
            s.newest = -1;
        }
        return {};
    }
    s.pointer = pointer;
    s.have = false;
    s.newest = -1;
    Frame* f = request(s, false, 0);
    if (!f) return std::unexpected(GrabFailure{GrabFailure::Step::ScreenContext, kNoOutput});
    const bool answered = m_changed.wait_for(lock, kCopyBound, [&] { return f->done; });
    const bool ok = f->ok;
    if (f->proxy) zwlr_screencopy_frame_v1_destroy(f->proxy);
    std::erase_if(m_frames, [&](const auto& p) { return p.get() == f; });
    if (!answered) {
        core::log_warn(kLogTarget, "screencopy: the compositor sent no copy in {} s",
                       kCopyBound.count());
        return std::unexpected(GrabFailure{GrabFailure::Step::Copy, kTimedOut});
    }
    if (!ok || !s.have) return std::unexpected(GrabFailure{GrabFailure::Step::Copy, kCopyFailed});
    // A grab close after the one before is a moving capture: the stream follows from here (a
    // stream frame still asked for with the pointer as it was goes on into its own buffer).
    if (follows && !s.live_pending) request(s, true, 0);
    return {};
}

std::expected<void, GrabFailure> Screencopy::begin_stream(bool pointer) {
    (void)pointer;  // each grab says whether it shows the pointer
    std::lock_guard lock(m_mutex);
    ++m_moving;
    return {};
}

void Screencopy::end_stream() {
    std::lock_guard lock(m_mutex);
    if (m_moving > 0) --m_moving;
}

std::expected<void, GrabFailure> Screencopy::grab(Rect source, core::Image& dest, bool pointer) {
    if (std::int64_t{dest.width} != source.w || std::int64_t{dest.height} != source.h)
        return std::unexpected(GrabFailure{GrabFailure::Step::MemoryContext, 0});
    const auto outputs = m_conn.outputs();
    // Where no single output shows the whole rectangle, what none shows is opaque black.
    const bool inside_one = std::ranges::any_of(outputs, [&](const OutputInfo& o) {
        const auto part = core::intersect(output_rect(o), source);
        return part && *part == source;
    });
    if (!inside_one) {
        constexpr std::uint32_t kBlack = 0xFF000000u;
        for (std::size_t i = 0; i + 4 <= dest.data.size(); i += core::kBytesPerPixel)
            std::memcpy(&dest.data[i], &kBlack, 4);
    }
    std::unique_lock lock(m_mutex);
    for (const auto& o : outputs) {
        const Rect area = output_rect(o);
        if (!core::intersect(area, source)) continue;
        Stream& s = stream_of(o.name);
        if (auto now = picture_now(s, pointer, lock); !now) return now;
        copy_scaled_into(s.picture, area, source, dest);
    }
    return {};
}

}  // namespace zv::platform::wayland
