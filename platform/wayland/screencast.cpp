/*
 * Opens a portal session, runs one PipeWire stream per screen the portal started, and cuts grabs
 * out of their newest pictures. `begin_stream` does the portal's requests in order and waits for
 * the first pictures; from then on the callbacks on PipeWire's loop thread settle formats, park
 * the newest buffer and note why a session ended. The costly conversion is left to `grab`, on the
 * caller's thread. Two locks guard this: `m_mutex` for the session and its count of users, the
 * loop's lock for what the callbacks touch. Where both are needed `m_mutex` is taken first, and
 * the callbacks never take it.
 */
#include "platform/wayland/screencast.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <linux/dma-buf.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/wayland/display.h"
#include "platform/wayland/log.h"
#include "platform/wayland/pipewire_library.h"
#include "zv-core/atomic_file.h"
#include "zv-core/file_read.h"
#include "zv-core/logger.h"

namespace zv::platform::wayland {

namespace {

constexpr char kInterface[] = "org.freedesktop.portal.ScreenCast";
// How long the streams' first pictures may take once the desktop started them (a loaded machine
// starts them slowly); only a stream that never sends one reaches it.
constexpr int kFirstFrameSeconds = 60;
// The codes of a failed grab or start.
constexpr std::uint32_t kCastFailed = 3;
// Also tells `start_session` that asking again without the restore token would not help; a failure
// with kCastFailed is tried once more.
constexpr std::uint32_t kCastEnded = 4;
// The restore token file's bound: a token is a UUID or the like.
constexpr std::uint64_t kMaxTokenBytes = 4096;

// The portal's source types and cursor modes.
constexpr std::uint32_t kMonitor = 1;
// The modes are single bits, so that `cast_cursor_mode` can test them against the desktop's mask.
constexpr std::uint32_t kCursorHidden = 1;
constexpr std::uint32_t kCursorEmbedded = 2;
// "Persist until revoked": the desktop keeps the user's choice behind the restore token.
constexpr std::uint32_t kPersistUntilRevoked = 2;

GrabFailure cast_failure(std::string reason, std::uint32_t code = kCastFailed) {
    return GrabFailure{GrabFailure::Step::ScreenContext, code, std::move(reason)};
}
GrabFailure cast_failure(const core::CoreError& error, std::uint32_t code = kCastFailed) {
    return cast_failure(core::format_core_error(error), code);
}

// The formats with and without alpha share an order, since the pictures are made opaque anyway.
// The four accepted here are the four `portal_session` offers; a new one has to be added in both
// places, or `param_changed` ends the session on it.
std::optional<FrameLayout::Order> order_of_video_format(std::uint32_t format) {
    switch (format) {
        case SPA_VIDEO_FORMAT_BGRx:
        case SPA_VIDEO_FORMAT_BGRA:
            return FrameLayout::Order::Bgrx;
        case SPA_VIDEO_FORMAT_RGBx:
        case SPA_VIDEO_FORMAT_RGBA:
            return FrameLayout::Order::Rgbx;
        default:
            return std::nullopt;
    }
}

// Builds the a{sv} every portal request ends with. The result is a floating reference, which the
// "@a{sv}" of the caller's g_variant_new takes over, so nobody unrefs it. `more` adds the entries
// of one request before the builder is closed.
GVariant* options_with(const std::string& token,
                       const std::function<void(GVariantBuilder&)>& more = {}) {
    GVariantBuilder* options = g_variant_builder_new(G_VARIANT_TYPE_VARDICT);
    // The portal names its request object after this token, so the object's path is known before
    // the call is answered.
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    if (more) more(*options);
    GVariant* out = g_variant_builder_end(options);
    g_variant_builder_unref(options);
    return out;
}

// The failure of a request the portal answered with `code`.
GrabFailure refused(std::uint32_t code) {
    // Callers come here with a code other than 0; 1 is the portal's answer for a cancel by the
    // user. The failure carries kCastFailed, which the caller raises to kCastEnded where a second
    // try would be wrong.
    return cast_failure(code == 1 ? std::string("the screen recording was cancelled in the "
                                                "desktop's dialog")
                                  : std::string("the desktop refused to share the screen"));
}

// One PipeWire stream of a session: the buffer the loop keeps for the next grab and the picture
// the grabs convert it into.
struct CastPipe {
    // The session owns its pipes, so this pointer outlives each callback that follows it.
    ScreenCast::Session* session = nullptr;
    CastStream info;
    pw_stream* stream = nullptr;
    // Linked into the stream's listener list by address: it has to be unhooked before the pipe is
    // freed, and the pipe must not move in memory.
    spa_hook listener{};
    FrameLayout layout;
    bool have_format = false;
    pw_buffer* held = nullptr;  // the newest buffer, not converted yet
    core::Image picture;
    // Stays set once a picture was converted, so that grabs without a new buffer show the last
    // picture again.
    bool have_picture = false;
    Rect area;
};

}  // namespace

struct ScreenCast::Session {
    const pipewire::Api* pw = nullptr;
    std::string handle;  // the portal's session object
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook core_listener{};
    // Held by pointer because PipeWire keeps each pipe's address as its callback data; growing the
    // vector must not move them.
    std::vector<std::unique_ptr<CastPipe>> pipes;
    bool pointer = false;
    std::string ended;  // why the streams ended, empty while they run; under the loop's lock
};

// Every event arrives on PipeWire's loop thread with the loop's lock held.
struct ScreenCast::Events {
    // The first reason is the one kept and logged; later ones change nothing. The signal goes out
    // each time and wakes `portal_session` when it still waits for first pictures.
    static void end(Session& s, std::string why) {
        if (s.ended.empty()) {
            core::log_warn(kLogTarget, "screencast: {}", why);
            s.ended = std::move(why);
        }
        s.pw->pw_thread_loop_signal(s.loop, false);
    }
    // A pause ends the session only when it follows streaming. On its way up a stream goes from
    // Connecting to Paused to Streaming, and that first Paused must pass unnoticed.
    static void state_changed(void* data, pw_stream_state old, pw_stream_state state,
                              const char* error) {
        auto& p = *static_cast<CastPipe*>(data);
        if (state == PW_STREAM_STATE_ERROR) {
            end(*p.session, fmt::format("the desktop's screen stream failed ({})",
                                        error ? error : "no reason given"));
        } else if (state == PW_STREAM_STATE_UNCONNECTED ||
                   (old == PW_STREAM_STATE_STREAMING && state == PW_STREAM_STATE_PAUSED)) {
            // The producer's node went away (or stopped sending) while we recorded.
            end(*p.session, "the desktop's screen stream ended");
        }
    }
    // Takes up the format settled with the producer and answers with the buffers we want. It can
    // run again in the middle of a session, when the producer changes its size; layout and area
    // are then replaced together.
    static void param_changed(void* data, std::uint32_t id, const spa_pod* param) {
        auto& p = *static_cast<CastPipe*>(data);
        if (id != SPA_PARAM_Format || !param) return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        const auto order = order_of_video_format(info.format);
        if (!order || info.size.width == 0 || info.size.height == 0) {
            end(*p.session, "the desktop's screen stream has a pixel format we do not read");
            return;
        }
        p.layout = FrameLayout{};
        p.layout.order = *order;
        p.layout.width = info.size.width;
        p.layout.height = info.size.height;
        // The stride of tightly packed rows, 7680 bytes for a width of 1920. `take` replaces it
        // where the buffer states its own.
        p.layout.stride = info.size.width * 4;
        p.have_format = true;
        p.area = cast_area(p.info, info.size.width, info.size.height);
        core::log_info(kLogTarget, "screencast: node {} streams {}x{} at {},{}", p.info.node,
                       info.size.width, info.size.height, p.area.x, p.area.y);
        // Shared memory, or DMA-BUF where only that comes; a few buffers, so that the one the
        // loop keeps for the next grab never holds the producer back.
        std::uint8_t bytes[512];
        // The builder writes into `bytes` and the params point there, so the array has to live
        // until the update call below has returned.
        spa_pod_builder b{};
        spa_pod_builder_init(&b, bytes, sizeof bytes);
        // The data types are numbers, and the param wants a mask with one bit for each type
        // accepted.
        const int types = (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_DmaBuf);
        // Asks for 4 buffers and accepts 3 to 8. One block means that a picture lies in a single
        // plane, which is why `process` and `take` look at datas[0] alone.
        const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 3, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(types)))};
        p.session->pw->pw_stream_update_params(p.stream, params, 1);
    }
    // PipeWire frees the buffer after this call, so a held pointer to it is dropped, not queued
    // back. The next grab then shows the picture converted before.
    static void remove_buffer(void* data, pw_buffer* buffer) {
        auto& p = *static_cast<CastPipe*>(data);
        if (p.held == buffer) p.held = nullptr;
    }
    static void process(void* data) {
        auto& p = *static_cast<CastPipe*>(data);
        const pipewire::Api& pw = *p.session->pw;
        // Only the newest buffer is kept; every older one goes back at once.
        while (pw_buffer* b = pw.pw_stream_dequeue_buffer(p.stream)) {
            const spa_buffer* sb = b->buffer;
            // A buffer with an empty or corrupted chunk brings no picture. It goes straight back,
            // and the good one held before it stays.
            const bool filled = sb && sb->n_datas > 0 && sb->datas[0].chunk &&
                                sb->datas[0].chunk->size > 0 &&
                                !(sb->datas[0].chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
            if (!filled) {
                pw.pw_stream_queue_buffer(p.stream, b);
                continue;
            }
            // With A and B waiting, A is held first, then B comes out, A is queued back and B
            // stays. At most one buffer per stream is kept from the producer.
            if (p.held) pw.pw_stream_queue_buffer(p.stream, p.held);
            p.held = b;
        }
        // Wakes the wait for first pictures in `portal_session`, which checks its condition again,
        // so a signal without a new picture does no harm.
        pw.pw_thread_loop_signal(p.session->loop, false);
    }
    // Errors of other objects are passed over here; a stream reports its own through
    // `state_changed`. An error on the core itself means that the connection is lost to all the
    // streams.
    static void core_error(void* data, std::uint32_t id, int, int, const char* message) {
        auto& s = *static_cast<Session*>(data);
        if (id == PW_ID_CORE)
            end(s, fmt::format("PipeWire ended the screen's stream ({})",
                               message ? message : "no reason given"));
    }

    // Converts the pipe's held buffer into its picture and gives the buffer back.
    static void take(CastPipe& p) {
        pw_buffer* b = p.held;
        // A desktop where nothing changes sends no buffers; the picture of an earlier grab then
        // stays as it is.
        if (!b || !p.have_format) return;
        // From here on each path runs down to the queue call at the end. An early return in
        // between would keep the buffer from the producer for good.
        p.held = nullptr;
        const spa_data& d = b->buffer->datas[0];
        FrameLayout layout = p.layout;
        // Producers may pad their rows: a width of 1366 packs to 5464 bytes, but with rows aligned
        // to 256 the chunk says 5632. Reading with the packed stride would then slant the picture.
        if (d.chunk->stride > 0) layout.stride = static_cast<std::uint32_t>(d.chunk->stride);
        const std::size_t offset = d.chunk->offset;
        // Widened before the multiplication, so that a large stride cannot wrap around in 32 bits.
        const std::size_t bytes = std::size_t{layout.stride} * layout.height;
        void* mapped = nullptr;
        std::size_t mapped_size = 0;
        const std::uint8_t* base = static_cast<const std::uint8_t*>(d.data);
        // Buffers PipeWire mapped for us come with a data pointer. A DMA-BUF without one is mapped
        // here, for the length of this conversion.
        if (!base && d.type == SPA_DATA_DmaBuf && d.fd >= 0) {
            // The mapping starts at offset 0, because mmap accepts only page-aligned offsets. The
            // length therefore includes `mapoffset`, which is added to the pointer afterwards.
            mapped_size = d.maxsize + d.mapoffset;
            mapped = ::mmap(nullptr, mapped_size, PROT_READ, MAP_SHARED, static_cast<int>(d.fd), 0);
            if (mapped == MAP_FAILED) {
                // `base` stays null as well, so the conversion is skipped, the old picture remains
                // and the buffer still goes back.
                mapped = nullptr;
            } else {
                // Reading a DMA-BUF with the CPU has to be bracketed by a sync start and a sync
                // end, or the caches may show stale pixels.
                dma_buf_sync sync{DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ};
                ::ioctl(static_cast<int>(d.fd), DMA_BUF_IOCTL_SYNC, &sync);
                base = static_cast<const std::uint8_t*>(mapped) + d.mapoffset;
            }
        }
        // A row must hold four bytes per pixel and the whole picture must lie within the buffer.
        // 1920x1080 at a stride of 7680 needs 8294400 bytes; with a smaller `maxsize` the buffer
        // is skipped and the picture before it stays.
        if (base && layout.stride >= layout.width * 4 && offset + bytes <= d.maxsize) {
            convert_frame(base + offset, layout, p.picture);
            p.have_picture = true;
        }
        if (mapped) {
            dma_buf_sync sync{DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ};
            ::ioctl(static_cast<int>(d.fd), DMA_BUF_IOCTL_SYNC, &sync);
            ::munmap(mapped, mapped_size);
        }
        // The producer may write into the buffer again from here on, so nothing may read it after
        // this.
        p.session->pw->pw_stream_queue_buffer(p.stream, b);
    }
};

namespace {

// PipeWire keeps the table's address, not a copy, so it needs static storage. Events left out are
// null and are not called.
const pw_stream_events kStreamEvents = {
    .version = PW_VERSION_STREAM_EVENTS,
    .state_changed = ScreenCast::Events::state_changed,
    .param_changed = ScreenCast::Events::param_changed,
    .remove_buffer = ScreenCast::Events::remove_buffer,
    .process = ScreenCast::Events::process,
};

const pw_core_events kCoreEvents = {
    .version = PW_VERSION_CORE_EVENTS,
    .error = ScreenCast::Events::core_error,
};

}  // namespace

std::vector<CastStream> cast_streams_of(GVariant* results) {
    std::vector<CastStream> out;
    if (!results) return out;
    // Null both when the key is missing and when its value has another type; otherwise a new
    // reference, given back at the end.
    GVariant* streams = g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
    if (!streams) return out;
    GVariantIter iter;
    g_variant_iter_init(&iter, streams);
    std::uint32_t node = 0;
    GVariant* props = nullptr;
    // The "@" hands out a new reference to the properties at each turn, hence the unref inside the
    // loop.
    while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &props)) {
        CastStream s;
        s.node = node;
        std::int32_t x = 0, y = 0;
        // A position may be negative, for a monitor left of or above the origin. A size has to be
        // positive on both axes, or it counts as not given.
        if (g_variant_lookup(props, "position", "(ii)", &x, &y)) s.position = Point{x, y};
        if (g_variant_lookup(props, "size", "(ii)", &x, &y) && x > 0 && y > 0) s.size = Point{x, y};
        g_variant_unref(props);
        out.push_back(s);
    }
    g_variant_unref(streams);
    return out;
}

// The extent comes from the pixels received and not from `stream.size`, which may differ on a
// scaled desktop. A stream at 1920,0 sending 2560x1440 covers x from 1920 to 4479. Sizes are
// clamped because Rect is signed.
Rect cast_area(const CastStream& stream, std::uint32_t width, std::uint32_t height) {
    const Point at = stream.position.value_or(Point{0, 0});
    return Rect{at.x, at.y, static_cast<std::int32_t>(std::min<std::uint32_t>(width, INT32_MAX)),
                static_cast<std::int32_t>(std::min<std::uint32_t>(height, INT32_MAX))};
}

std::uint32_t cast_cursor_mode(bool pointer, std::uint32_t available) {
    // A desktop that names no modes is asked for the one the capture wants.
    if (available == 0) return pointer ? kCursorEmbedded : kCursorHidden;
    if (pointer && (available & kCursorEmbedded)) return kCursorEmbedded;
    // Of a mask of 3 a capture with the pointer gets 2; of a mask of 1 it falls back to 1, hidden.
    // Without the pointer a mask of 2 gives 0, and `portal_session` then leaves the option out.
    return (available & kCursorHidden) ? kCursorHidden : 0;
}

ScreenCast::ScreenCast(Portal& portal, std::filesystem::path token_file, std::uint32_t version,
                       std::uint32_t cursor_modes)
    : m_portal(portal),
      m_token_file(std::move(token_file)),
      m_version(version),
      m_cursor_modes(cursor_modes) {}

std::unique_ptr<ScreenCast> ScreenCast::open(Portal& portal, std::filesystem::path token_file) {
    const auto version = portal.version(kInterface);
    if (!version) return nullptr;
    // A desktop without this property gives 0, which `cast_cursor_mode` reads as "not stated", not
    // as "none offered".
    const auto cursors = portal.property(kInterface, "AvailableCursorModes");
    return std::unique_ptr<ScreenCast>(
        new ScreenCast(portal, std::move(token_file), *version, cursors.value_or(0)));
}

ScreenCast::~ScreenCast() {
    std::lock_guard lock(m_mutex);
    // Closes the session even when captures still count as its users.
    if (m_session) close(std::move(m_session));
}

// Tells whether captures hold the source open, not whether pictures still come: it stays true
// after the desktop ended the session, until the last `end_stream`.
bool ScreenCast::streaming() const {
    std::lock_guard lock(m_mutex);
    return m_users > 0;
}

// A forecast made without asking the desktop: a token that is kept but no longer honoured still
// leads to a dialog. While a session runs, a further capture joins it and nobody is asked.
bool ScreenCast::stream_asks_user() const {
    std::lock_guard lock(m_mutex);
    // A desktop before restore tokens asks at every session.
    return m_users == 0 && (m_version < 4 || !stored_token());
}

bool ScreenCast::stream_ended() const {
    std::lock_guard lock(m_mutex);
    if (!m_session) return false;
    const pipewire::Api& pw = *m_session->pw;
    // `ended` is written on the loop thread, so `m_mutex` alone does not cover it.
    pw.pw_thread_loop_lock(m_session->loop);
    const bool ended = !m_session->ended.empty();
    pw.pw_thread_loop_unlock(m_session->loop);
    return ended;
}

// Reads the token without the newline `store_token` adds: "abc\n" gives "abc", while "ab c" counts
// as no token because of the space inside. Without a usable file the desktop simply asks the user
// again.
std::optional<std::string> ScreenCast::stored_token() const {
    if (m_token_file.empty()) return std::nullopt;
    auto text = core::read_own_file(m_token_file, kMaxTokenBytes);
    if (!text) return std::nullopt;
    std::string token = *text;
    while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
    // A token is printable text; anything else is no token of the desktop's.
    if (token.empty() || !std::ranges::all_of(token, [](char c) { return c > ' ' && c < 0x7f; }))
        return std::nullopt;
    return token;
}

// Failing here costs the user a dialog next time, not the recording, so it is logged and not
// returned. An error in making the directory is ignored, since the write after it then fails and
// reports.
void ScreenCast::store_token(const std::string& token) const {
    if (m_token_file.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(m_token_file.parent_path(), ec);
    if (auto written = core::write_private_file_atomic(m_token_file, token + "\n"); !written)
        core::log_warn(kLogTarget, "screencast: the restore token could not be kept in {}",
                       m_token_file.string());
}

// The first capture opens the session; later ones join it and get the pointer as the first one
// asked. `m_mutex` is held through the portal's dialog, so the other methods that take it wait
// until the user has answered. On failure the count stays 0.
std::expected<void, GrabFailure> ScreenCast::begin_stream(bool pointer) {
    std::lock_guard lock(m_mutex);
    if (m_users > 0) {
        ++m_users;
        return {};
    }
    auto session = start_session(pointer);
    if (!session) return std::unexpected(session.error());
    m_session = std::move(*session);
    m_users = 1;
    return {};
}

void ScreenCast::end_stream() {
    std::lock_guard lock(m_mutex);
    // An extra call at 0 users changes nothing. Going from 2 to 1 keeps the session, from 1 to 0
    // closes it.
    if (m_users == 0 || --m_users > 0) return;
    if (m_session) close(std::move(m_session));
}

std::expected<std::unique_ptr<ScreenCast::Session>, GrabFailure> ScreenCast::start_session(
    bool pointer) {
    // Checked before the portal is asked, so that a missing library does not cost the user a
    // dialog first. `portal_session` relies on this check when it dereferences the library.
    const auto& pw = pipewire::pipewire_library();
    if (!pw) return std::unexpected(cast_failure(pw.error()));
    const std::optional<std::string> token = m_version >= 4 ? stored_token() : std::nullopt;
    auto session = portal_session(pointer, token);
    // A token the desktop no longer honours costs one dialog, not the recording.
    if (!session && token && session.error().code != kCastEnded) {
        core::log_info(kLogTarget,
                       "screencast: the desktop refused the kept restore token ({}); "
                       "asking once more without it",
                       session.error().reason);
        session = portal_session(pointer, std::nullopt);
    }
    return session;
}

// Each portal call needs what the one before it answered, so their order is fixed. Once
// CreateSession succeeded, a failure has to close the portal's session exactly once: through
// `fail` while nothing of PipeWire stands, through `close` once the Session with its loop exists.
std::expected<std::unique_ptr<ScreenCast::Session>, GrabFailure> ScreenCast::portal_session(
    bool pointer, const std::optional<std::string>& token) {
    const pipewire::Api& pw = *pipewire::pipewire_library();
    const std::string session_token = portal_token();
    const std::string session_handle = m_portal.session_path(session_token);
    auto created = m_portal.request(
        kInterface, "CreateSession",
        [&](const std::string& handle) {
            return g_variant_new("(@a{sv})", options_with(handle, [&](GVariantBuilder& o) {
                                     g_variant_builder_add(
                                         &o, "{sv}", "session_handle_token",
                                         g_variant_new_string(session_token.c_str()));
                                 }));
        },
        "screen cast");
    if (!created) return std::unexpected(cast_failure(created.error(), kCastEnded));
    if (created->code != 0) return std::unexpected(refused(created->code));
    // The path worked out from our token is the fallback; a handle named in the answer wins. The
    // "&s" lends a string owned by the results, which is why it is copied into `handle`.
    std::string handle = session_handle;
    if (const gchar* named = nullptr;
        created->results && g_variant_lookup(created->results, "session_handle", "&s", &named) &&
        named)
        handle = named;
    const auto fail = [&](GrabFailure failure) {
        m_portal.close_session(handle);
        return std::unexpected(std::move(failure));
    };

    const std::uint32_t cursor = cast_cursor_mode(pointer, m_cursor_modes);
    auto selected = m_portal.request(
        kInterface, "SelectSources",
        [&](const std::string& request) {
            return g_variant_new(
                "(o@a{sv})", handle.c_str(), options_with(request, [&](GVariantBuilder& o) {
                    g_variant_builder_add(&o, "{sv}", "types", g_variant_new_uint32(kMonitor));
                    g_variant_builder_add(&o, "{sv}", "multiple", g_variant_new_boolean(TRUE));
                    // Options are sent by the portal's version: the cursor mode from 2 on,
                    // persistence and the restore token from 4 on.
                    if (cursor != 0 && m_version >= 2)
                        g_variant_builder_add(&o, "{sv}", "cursor_mode",
                                              g_variant_new_uint32(cursor));
                    if (m_version >= 4) {
                        g_variant_builder_add(&o, "{sv}", "persist_mode",
                                              g_variant_new_uint32(kPersistUntilRevoked));
                        if (token)
                            g_variant_builder_add(&o, "{sv}", "restore_token",
                                                  g_variant_new_string(token->c_str()));
                    }
                }));
        },
        "screen cast");
    if (!selected) return fail(cast_failure(selected.error(), kCastEnded));
    if (selected->code != 0) return fail(refused(selected->code));

    auto started = m_portal.request(
        kInterface, "Start",
        [&](const std::string& request) {
            return g_variant_new("(os@a{sv})", handle.c_str(), "", options_with(request));
        },
        "screen cast");
    if (!started) return fail(cast_failure(started.error(), kCastEnded));
    if (started->code != 0) {
        // Cancelled by the user is the user's answer; only a refusal is tried again.
        GrabFailure why = refused(started->code);
        if (started->code == 1) why.code = kCastEnded;
        return fail(std::move(why));
    }
    const std::vector<CastStream> streams = cast_streams_of(started->results);
    if (streams.empty()) return fail(cast_failure("the desktop shared no screen"));
    if (const gchar* kept = nullptr;
        started->results && g_variant_lookup(started->results, "restore_token", "&s", &kept) &&
        kept) {
        // Kept before PipeWire is touched, so that a failure further down does not lose the choice
        // the user just made.
        store_token(kept);
        core::log_info(kLogTarget, "screencast: the desktop answered a restore token{}",
                       token && *token == kept ? " (the one kept)" : "");
    }

    // The descriptor is ours until pw_context_connect_fd takes it, so the two exits before that
    // close it themselves, with `::close` because plain `close` is the member function.
    auto remote = m_portal.open_pipewire_remote(handle);
    if (!remote) return fail(cast_failure(remote.error(), kCastEnded));

    auto s = std::make_unique<Session>();
    s->pw = &pw;
    s->handle = handle;
    s->pointer = pointer;
    s->loop = pw.pw_thread_loop_new("zv-screencast", nullptr);
    if (!s->loop) {
        ::close(*remote);
        return fail(cast_failure("PipeWire's loop could not start", kCastEnded));
    }
    s->context = pw.pw_context_new(pw.pw_thread_loop_get_loop(s->loop), nullptr, 0);
    if (!s->context || pw.pw_thread_loop_start(s->loop) < 0) {
        ::close(*remote);
        close(std::move(s));
        return std::unexpected(cast_failure("PipeWire's loop could not start", kCastEnded));
    }
    // The loop thread runs from here on, so the setup happens under its lock. It must be released
    // before `close`, which stops the loop and waits for its thread; that thread could not finish
    // while we hold the lock.
    pw.pw_thread_loop_lock(s->loop);
    // The core owns the connection from here, closing it with itself.
    s->core = pw.pw_context_connect_fd(s->context, *remote, nullptr, 0);
    // No `::close` here: PipeWire closes the descriptor when the connection fails, too.
    if (!s->core) {
        pw.pw_thread_loop_unlock(s->loop);
        close(std::move(s));
        return std::unexpected(
            cast_failure("the desktop's PipeWire connection could not be used", kCastEnded));
    }
    pw_core_add_listener(s->core, &s->core_listener, &kCoreEvents, s.get());

    // The default, smallest and largest value of each range. A rate of 0/1 means a variable one,
    // which suits a producer that sends when the screen changes.
    spa_rectangle size_default{1920, 1080}, size_min{1, 1}, size_max{16384, 16384};
    spa_fraction rate_default{0, 1}, rate_min{0, 1}, rate_max{1000, 1};
    for (const CastStream& info : streams) {
        auto pipe = std::make_unique<CastPipe>();
        pipe->session = s.get();
        pipe->info = info;
        pipe->stream =
            pw.pw_stream_new(s->core, "zarvelle-screen",
                             pw.pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                  "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        // A stream that cannot be made or connected is left out and the others go on; the session
        // fails below only when none is left.
        if (!pipe->stream) continue;
        pw.pw_stream_add_listener(pipe->stream, &pipe->listener, &kStreamEvents, pipe.get());
        std::uint8_t bytes[1024];
        spa_pod_builder b{};
        spa_pod_builder_init(&b, bytes, sizeof bytes);
        // The 5 counts the default and four alternatives, which is why BGRx is named twice.
        const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
            SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                                   SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx,
                                   SPA_VIDEO_FORMAT_RGBA),
            SPA_FORMAT_VIDEO_size,
            SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
            SPA_FORMAT_VIDEO_framerate,
            SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)))};
        // MAP_BUFFERS is what fills the data pointer `take` reads. Without the RT_PROCESS flag
        // `process` runs on the loop thread under its lock and not on the realtime thread; the
        // sharing of `held` with `grab` rests on that.
        const auto flags =
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
        if (pw.pw_stream_connect(pipe->stream, PW_DIRECTION_INPUT, info.node, flags, params, 1) <
            0) {
            pw.pw_stream_destroy(pipe->stream);
            continue;
        }
        s->pipes.push_back(std::move(pipe));
    }
    // The capture starts once every stream sent its first picture.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kFirstFrameSeconds);
    // True for an empty list as well, which is why the wait and the checks after it test `pipes`
    // for emptiness on their own.
    const auto all_came = [&] {
        return std::ranges::all_of(s->pipes, [](const auto& p) { return p->held != nullptr; });
    };
    // The timed wait gives up the loop's lock while it sleeps, so that the callbacks can run at
    // all. They wake it early; the limit of one second makes sure that the deadline is looked at
    // even when no event comes.
    while (s->ended.empty() && !s->pipes.empty() && !all_came() &&
           std::chrono::steady_clock::now() < until)
        pw.pw_thread_loop_timed_wait(s->loop, 1);
    // Copied while the lock is held. An end reported by the desktop goes before the two reasons
    // found here.
    std::string why = s->ended;
    if (why.empty() && s->pipes.empty()) why = "no stream of the desktop's screen could be read";
    if (why.empty() && !all_came())
        why =
            fmt::format("the desktop's screen stream sent no picture in {} s", kFirstFrameSeconds);
    pw.pw_thread_loop_unlock(s->loop);
    if (!why.empty()) {
        close(std::move(s));
        return std::unexpected(cast_failure(why, kCastEnded));
    }
    core::log_info(kLogTarget, "screencast: {} stream(s) of session {}, the pointer {}",
                   s->pipes.size(), s->handle, cursor == kCursorEmbedded ? "drawn in" : "hidden");
    return s;
}

// Takes a session apart in the reverse order of its making, and copes with a half-made one by
// skipping what is still null. The caller holds `m_mutex` but must not hold the loop's lock.
void ScreenCast::close(std::unique_ptr<Session> s) {
    if (!s) return;
    const pipewire::Api& pw = *s->pw;
    // Stopped first: after this no callback runs, and the rest needs no lock.
    if (s->loop) pw.pw_thread_loop_stop(s->loop);
    for (auto& p : s->pipes) {
        if (!p->stream) continue;
        // Unhooked before the disconnect, whose change of state would otherwise reach
        // `state_changed` and be logged as an end caused by the desktop.
        spa_hook_remove(&p->listener);
        pw.pw_stream_disconnect(p->stream);
        pw.pw_stream_destroy(p->stream);
    }
    s->pipes.clear();
    if (s->core) {
        spa_hook_remove(&s->core_listener);
        pw.pw_core_disconnect(s->core);
    }
    if (s->context) pw.pw_context_destroy(s->context);
    if (s->loop) pw.pw_thread_loop_destroy(s->loop);
    if (!s->handle.empty()) m_portal.close_session(s->handle);
    core::log_info(kLogTarget, "screencast: session closed");
}

std::expected<void, GrabFailure> ScreenCast::grab(Rect source, core::Image& dest, bool pointer) {
    (void)pointer;  // the session draws the pointer in as the capture asked when it began
    // Nothing is scaled here, so `dest` must already have the size of `source`.
    if (std::int64_t{dest.width} != source.w || std::int64_t{dest.height} != source.h)
        return std::unexpected(GrabFailure{GrabFailure::Step::MemoryContext, 0});
    std::lock_guard lock(m_mutex);
    if (!m_session)
        return std::unexpected(cast_failure("the desktop's screen is not being streamed"));
    Session& s = *m_session;
    const pipewire::Api& pw = *s.pw;
    pw.pw_thread_loop_lock(s.loop);
    std::expected<void, GrabFailure> out;
    if (!s.ended.empty()) {
        out = std::unexpected(cast_failure(s.ended, kCastEnded));
    } else {
        // Black is laid down only where no single stream spans the whole rectangle. With two
        // monitors 1920 wide side by side, 800x600 at 0,0 lies in the first and skips the fill;
        // 400x300 at 1800,0 straddles both and is filled before the copies.
        const bool inside_one = std::ranges::any_of(s.pipes, [&](const auto& p) {
            const auto part = core::intersect(p->area, source);
            return p->have_format && part && *part == source;
        });
        if (!inside_one) {
            constexpr std::uint32_t kBlack = 0xFF000000u;
            for (std::size_t i = 0; i + 4 <= dest.data.size(); i += core::kBytesPerPixel)
                std::memcpy(&dest.data[i], &kBlack, 4);
        }
        for (auto& p : s.pipes) {
            // A stream outside the rectangle is passed over before `take`, so its buffer stays
            // held and unconverted.
            if (!p->have_format || !core::intersect(p->area, source)) continue;
            // Does nothing when no new buffer came; the copy below then uses the picture of an
            // earlier grab.
            Events::take(*p);
            if (p->have_picture) copy_into(p->picture, p->area, source, dest);
        }
    }
    pw.pw_thread_loop_unlock(s.loop);
    return out;
}

}  // namespace zv::platform::wayland
