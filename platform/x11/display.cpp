/*
 * Answers questions about the screen of an X server and copies its pixels into images: monitors
 * with work areas and DPI, the pointer, key states, and wheel clicks sent as input. The
 * constructor asks once which extensions the server has and how its pixels are laid out, and the
 * later methods choose their path by those flags. A grab is checked and clipped to the root window
 * in grab_with, then runs in grab_into under m_grab_mutex, which guards the shared segment and the
 * choice of path. It tries shared memory first and falls back to GetImage strips; both write
 * through copy_rows. One failed shared-memory grab sends the later ones to GetImage as well.
 */
#include "platform/x11/display.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "platform/x11/properties.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/pixel_words.h"

namespace zv::platform::x11 {

namespace {

// Frames this large are copied out of the shared segment by several threads.
constexpr std::size_t kParallelCopyBytes = 8u << 20;
// Counts the calling thread too: copy_rows starts at most three helpers and copies the first piece
// itself.
constexpr std::size_t kCopyThreads = 4;

// A large shared-memory grab goes in bands of about this size: the server writes one band into
// the segment while the band before is copied out, so the two copies overlap instead of
// following each other.
constexpr std::size_t kGrabBandBytes = 4u << 20;

// Copies of at least this many bytes go past the caches.
constexpr std::size_t kStreamingCopyBytes = 1u << 20;

// The shared segment grows to the largest grab so far, rounded up to whole MiB.
constexpr std::size_t kShmRounding = 1u << 20;

struct RawRect {
    std::int32_t x = 0, y = 0, w = 0, h = 0;
};

// Whether `r` lies wholly within `e`. Edges are exclusive at the right and bottom, so a rectangle
// that fills the monitor exactly still counts, while one without width or height does not.
bool inside(const RawRect& r, const Edges& e) {
    return r.w > 0 && r.h > 0 && r.x >= e.left && r.y >= e.top && r.x + r.w <= e.right &&
           r.y + r.h <= e.bottom;
}

// The common part of two areas, absent when they merely touch: a monitor spanning 0 to 1920 and
// one spanning 1920 to 3840 give left 1920 and right 1920, which is empty. Callers can therefore
// rely on a positive width and height in the result.
std::optional<Edges> intersect(const Edges& a, const Edges& b) {
    const Edges out{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                    std::min(a.bottom, b.bottom)};
    if (out.left >= out.right || out.top >= out.bottom) return std::nullopt;
    return out;
}

// Splits a flat property value into x, y, w, h groups. An incomplete group at the end is dropped,
// so 9 values give 2 rectangles. The values arrive unsigned, and the cast brings back negative
// positions: 0xFFFFFFF6 becomes -10.
std::vector<RawRect> rects_of(const std::vector<std::uint32_t>& v) {
    std::vector<RawRect> out;
    for (std::size_t i = 0; i + 3 < v.size(); i += 4) {
        out.push_back(RawRect{static_cast<std::int32_t>(v[i]), static_cast<std::int32_t>(v[i + 1]),
                              static_cast<std::int32_t>(v[i + 2]),
                              static_cast<std::int32_t>(v[i + 3])});
    }
    return out;
}

}  // namespace

// Dots per inch from a pixel count and a physical length, with 25.4 mm to the inch: 1920 pixels
// over 527 mm give 92.54, rounded to 93. A zero on either side means the size is unknown and
// yields no value, which also keeps the division valid.
std::optional<std::uint32_t> dpi_from_size(std::uint32_t pixels, std::uint32_t millimetres) {
    if (pixels == 0 || millimetres == 0) return std::nullopt;
    const double dpi = pixels * 25.4 / millimetres;
    // Sizes far outside what a screen can be are what a broken monitor reports.
    if (dpi < 24 || dpi > 2400) return std::nullopt;
    return static_cast<std::uint32_t>(std::lround(dpi));
}

// Finds the DPI setting in the text of the resource database, one `name: value` entry per line.
// The name must start the line. The first line that matches decides: if its number is unreadable
// or outside 24 to 2400 the result is absent, and later lines are not looked at.
std::optional<std::uint32_t> xft_dpi_of_resources(std::string_view resources) {
    std::size_t pos = 0;
    while (pos < resources.size()) {
        std::size_t end = resources.find('\n', pos);
        if (end == std::string_view::npos) end = resources.size();
        std::string_view line = resources.substr(pos, end - pos);
        // Steps past the newline. On a last line without one this lands beyond the end of the
        // text, which ends the loop.
        pos = end + 1;
        constexpr std::string_view kName = "Xft.dpi:";
        if (!line.starts_with(kName)) continue;
        line.remove_prefix(kName.size());
        // from_chars does not skip leading blanks itself, so "Xft.dpi:\t96" would fail to parse
        // without this loop.
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        double value = 0;
        const auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        if (ec != std::errc() || p == line.data() || value < 24 || value > 2400)
            return std::nullopt;
        return static_cast<std::uint32_t>(std::lround(value));
    }
    return std::nullopt;
}

// The System V segment that shared-memory grabs are written into, mapped here and attached to the
// server under `seg`. It is kept between grabs and replaced only when a larger one is needed. It
// has no lock of its own: grab_into uses it with m_grab_mutex held. The reference means the
// connection must outlive it, since release() still talks to the server.
struct X11Display::Shm {
    X11Connection& conn;
    xcb_shm_seg_t seg = 0;
    int id = -1;
    std::uint8_t* addr = nullptr;
    std::size_t size = 0;

    explicit Shm(X11Connection& c) : conn(c) {}
    ~Shm() { release(); }
    void release() {
        // On a broken connection there is nobody left to tell, but the local mapping below must
        // still go. The detach has no reply to wait for, so the flush is what gets it sent.
        if (seg != 0 && !conn.broken()) {
            xcb_shm_detach(conn.conn(), seg);
            xcb_flush(conn.conn());
        }
        seg = 0;
        if (addr) ::shmdt(addr);
        addr = nullptr;
        size = 0;
    }
    // A segment of at least `bytes`, attached to the server; false when that cannot be had.
    bool ensure(std::size_t bytes) {
        // A segment that is already large enough is reused as it is, so a run of grabs of the same
        // size costs no system calls or server round trips here.
        if (addr && size >= bytes) return true;
        release();
        // Rounds up to whole MiB: a 1920x1080 frame needs 8294400 bytes and gets 8388608, exactly
        // 8 MiB. Slightly larger grabs then fit without a new segment.
        const std::size_t want = (bytes + kShmRounding - 1) / kShmRounding * kShmRounding;
        id = ::shmget(IPC_PRIVATE, want, IPC_CREAT | 0600);
        if (id < 0) return false;
        // shmat reports failure as -1, not as null. The id has to be removed on that path, because
        // a System V segment outlives the process that made it unless it is marked for removal.
        void* p = ::shmat(id, nullptr, 0);
        if (p == reinterpret_cast<void*>(-1)) {
            ::shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        addr = static_cast<std::uint8_t*>(p);
        size = want;
        seg = xcb_generate_id(conn.conn());
        // The checked request waits for the server's answer, so the removal that follows cannot
        // overtake the attach. A server on another machine cannot reach the segment and answers
        // with an error here, which ends in the GetImage path.
        XcbReply<xcb_generic_error_t> err(
            xcb_request_check(conn.conn(), xcb_shm_attach_checked(conn.conn(), seg, id, 0)));
        // Once the server holds it, the segment goes when both sides let go.
        ::shmctl(id, IPC_RMID, nullptr);
        // `seg` is cleared before release() so that no detach is sent for a segment the server
        // never attached; release() then only unmaps our side.
        if (err) {
            seg = 0;
            release();
            return false;
        }
        return true;
    }
};

X11Display::X11Display(X11Connection& conn, KeyMap& keys, X11DisplayOptions options)
    : m_conn(conn), m_keys(keys), m_shm(std::make_unique<Shm>(conn)) {
    xcb_connection_t* c = conn.conn();
    // Each extension is looked up before its first request, because xcb shuts the whole connection
    // down when a request is sent for an extension the server lacks. A missing extension or a
    // failed version query just leaves its flag off.
    if (conn.extension_opcode(xcb_randr_id)) {
        XcbReply<xcb_randr_query_version_reply_t> v(
            xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
        m_has_randr = v && (v->major_version > 1 || v->minor_version >= 5);
    }
    if (conn.extension_opcode(xcb_xfixes_id)) {
        // More than a probe: the server expects a client to announce its XFixes version before it
        // uses the other requests, so cursor() depends on this call having been made.
        XcbReply<xcb_xfixes_query_version_reply_t> v(
            xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
        m_has_xfixes = v != nullptr;
    }
    if (conn.extension_opcode(xcb_test_id)) {
        XcbReply<xcb_test_get_version_reply_t> v(
            xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr));
        m_has_xtest = v != nullptr;
    }
    if (options.use_shm && conn.extension_opcode(xcb_shm_id)) {
        XcbReply<xcb_shm_query_version_reply_t> v(
            xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
        m_shm_ok = v != nullptr;
    }
    // Grabs copy the server's pixels straight: 24-bit TrueColor in 32-bit little-endian pixels
    // is B, G, R, X in memory.
    const xcb_screen_t& screen = conn.screen();
    const xcb_setup_t* setup = xcb_get_setup(c);
    bool bpp32 = false;
    // The depth alone does not settle the size of a pixel: a server may store depth 24 in 24 or in
    // 32 bits, so the format list is searched for the root's depth.
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == screen.root_depth) bpp32 = f.data->bits_per_pixel == 32;
    bool masks = false;
    // The colour masks belong to the visual, and several visuals can share a depth, so the root's
    // own one is looked up by its id. Red 0xFF0000 and blue 0x0000FF in a little-endian word put
    // blue at the lowest address.
    for (auto d = xcb_screen_allowed_depths_iterator(&screen); d.rem; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
            if (v.data->visual_id != screen.root_visual) continue;
            masks = v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v.data->red_mask == 0xFF0000 &&
                    v.data->green_mask == 0x00FF00 && v.data->blue_mask == 0x0000FF;
        }
    }
    m_bgrx = bpp32 && masks && (screen.root_depth == 24 || screen.root_depth == 32) &&
             setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    core::log_info(core::log_target::kPlatformX11,
                   "display {}: randr 1.5 {}, xfixes {}, xtest {}, shm {}, depth {}{}",
                   conn.display_name(), m_has_randr, m_has_xfixes, m_has_xtest, m_shm_ok,
                   screen.root_depth, m_bgrx ? "" : " (pixels not BGRX: grabs fail)");
}

// Defined here because Shm is complete only in this file, and destroying the unique_ptr to it
// needs the full type.
X11Display::~X11Display() = default;

std::optional<std::uint32_t> X11Display::xft_dpi() {
    const auto text = read_bytes(m_conn, m_conn.root(), XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING);
    if (!text) return std::nullopt;
    return xft_dpi_of_resources(*text);
}

// Builds the list afresh from the server on each call. Bounds come from RandR, work areas from
// root window properties, and DPI from the physical width or else from the resource database. The
// list is never empty and has at least one primary monitor; virtual_screen() relies on the first
// of these.
std::vector<DisplayMonitor> X11Display::monitors() {
    xcb_connection_t* c = m_conn.conn();
    const xcb_screen_t& screen = m_conn.screen();
    struct Raw {
        std::string name;
        Edges bounds;
        std::uint32_t mm_width = 0;
        bool primary = false;
    };
    std::vector<Raw> raw;
    if (m_has_randr) {
        XcbReply<xcb_randr_get_monitors_reply_t> reply(
            xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, m_conn.root(), 1), nullptr));
        if (reply) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
                 xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t& m = *it.data;
                if (m.width == 0 || m.height == 0) continue;
                raw.push_back(Raw{m_conn.atom_name(m.name),
                                  Edges{m.x, m.y, m.x + m.width, m.y + m.height},
                                  m.width_in_millimeters, m.primary != 0});
            }
        }
    }
    // Reached without RandR 1.5, after a failed reply, or when no monitor has a size. The whole
    // root window then stands in as a single primary monitor.
    if (raw.empty()) {
        raw.push_back(Raw{"screen", Edges{0, 0, screen.width_in_pixels, screen.height_in_pixels},
                          screen.width_in_millimeters, true});
    }
    if (std::none_of(raw.begin(), raw.end(), [](const Raw& r) { return r.primary; })) {
        // Without a primary output the monitor at the origin is the main one.
        auto origin = std::find_if(raw.begin(), raw.end(), [](const Raw& r) {
            return r.bounds.left == 0 && r.bounds.top == 0;
        });
        (origin != raw.end() ? *origin : raw.front()).primary = true;
    }

    // Work areas: the desktop's per-monitor list where the window manager gives one, else the
    // one work area of the whole desktop cut to each monitor.
    const std::uint32_t desktop =
        read_cardinal(m_conn, m_conn.root(), m_conn.atom("_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL)
            .value_or(0);
    std::vector<RawRect> per_monitor;
    if (auto v = read_cardinals(m_conn, m_conn.root(),
                                m_conn.atom("_GTK_WORKAREAS_D" + std::to_string(desktop)),
                                XCB_ATOM_CARDINAL))
        per_monitor = rects_of(*v);
    std::optional<Edges> whole;
    if (auto v = read_cardinals(m_conn, m_conn.root(), m_conn.atom("_NET_WORKAREA"),
                                XCB_ATOM_CARDINAL)) {
        // One rectangle per desktop, in desktop order: with 12 values and desktop 2 current, the
        // third is taken. When the list is too short for the current desktop, the first rectangle
        // serves instead.
        const auto rects = rects_of(*v);
        const RawRect* r =
            desktop < rects.size() ? &rects[desktop] : (rects.empty() ? nullptr : &rects[0]);
        if (r && r->w > 0 && r->h > 0) whole = Edges{r->x, r->y, r->x + r->w, r->y + r->h};
    }
    const std::optional<std::uint32_t> fallback_dpi = xft_dpi();

    std::vector<DisplayMonitor> out;
    for (const Raw& r : raw) {
        DisplayMonitor m;
        m.device = r.name;
        m.bounds = r.bounds;
        m.work = r.bounds;
        m.primary = r.primary;
        // The per-monitor list carries no monitor names, so an entry is matched by position: the
        // first that lies wholly inside the monitor is its work area. With no match, the
        // desktop-wide area is cut to the monitor, and if nothing is left of that, the full bounds
        // stay.
        const auto own = std::find_if(per_monitor.begin(), per_monitor.end(),
                                      [&](const RawRect& w) { return inside(w, r.bounds); });
        if (own != per_monitor.end()) {
            m.work = Edges{own->x, own->y, own->x + own->w, own->y + own->h};
        } else if (whole) {
            if (auto cut = intersect(*whole, r.bounds)) m.work = *cut;
        }
        // The measured size comes first as it can differ per monitor; the Xft value is one setting
        // for the whole display and fills in where the size is missing or implausible.
        m.dpi =
            dpi_from_size(static_cast<std::uint32_t>(r.bounds.right - r.bounds.left), r.mm_width);
        if (!m.dpi) m.dpi = fallback_dpi;
        out.push_back(std::move(m));
    }
    return out;
}

Rect X11Display::virtual_screen() {
    const auto list = monitors();
    Edges e = list.front().bounds;
    for (const auto& m : list) {
        e.left = std::min(e.left, m.bounds.left);
        e.top = std::min(e.top, m.bounds.top);
        e.right = std::max(e.right, m.bounds.right);
        e.bottom = std::max(e.bottom, m.bounds.bottom);
    }
    return to_rect(e);
}

OsResult<core::Image> X11Display::allocate(std::uint32_t width, std::uint32_t height) {
    try {
        return m_frames.take(width, height);
    } catch (const std::bad_alloc&) {
        return os_fail(ENOMEM);
    }
}

void X11Display::release(core::Image buffer) { m_frames.give_back(std::move(buffer)); }

// Takes the grab lock, so a call made during a grab waits for it and then sees whether that grab
// turned shared memory off.
bool X11Display::using_shm() {
    std::lock_guard lock(m_grab_mutex);
    return m_shm_ok;
}

std::expected<void, GrabFailure> X11Display::grab(Rect source, core::Image& dest) {
    return grab_with(source, dest, false);
}

std::expected<void, GrabFailure> X11Display::grab_opaque(Rect source, core::Image& dest) {
    return grab_with(source, dest, true);
}

// Runs a complete grab and drops its result, so that the shared segment already exists at this
// size when the real grab comes. `scratch` must match `source` in size, or grab_with turns it away
// before any segment is made. A failure in the shared-memory path here also switches later grabs
// to GetImage.
void X11Display::prepare_grab(Rect source, core::Image& scratch) {
    (void)grab_with(source, scratch, false);
}

std::expected<void, GrabFailure> X11Display::grab_with(Rect source, core::Image& dest,
                                                       bool opaque) {
    // The copies below write by offset without further checks, so the image must match the
    // requested area exactly, at 4 bytes per pixel.
    if (source.empty() || dest.width != static_cast<std::uint32_t>(source.w) ||
        dest.height != static_cast<std::uint32_t>(source.h) ||
        dest.data.size() != static_cast<std::size_t>(source.area()) * 4) {
        return std::unexpected(GrabFailure{GrabFailure::Step::Copy, EINVAL});
    }
    if (!m_bgrx) return std::unexpected(GrabFailure{GrabFailure::Step::ScreenContext, EINVAL});
    if (m_conn.broken())
        return std::unexpected(GrabFailure{GrabFailure::Step::ScreenContext, EPIPE});
    // What lies outside the root window is black, as outside every monitor.
    const xcb_screen_t& screen = m_conn.screen();
    const Edges root{0, 0, screen.width_in_pixels, screen.height_in_pixels};
    const auto part = intersect(to_edges(source), root);
    // Only a grab that reaches outside the root needs the fill; otherwise every pixel is
    // overwritten anyway. It must come before the copy, which leaves the pixels outside `part`
    // alone.
    if (!part || to_rect(*part) != source) {
        std::fill(dest.data.begin(), dest.data.end(), 0);
        if (opaque) core::set_alpha_opaque(dest.data, core::kBytesPerPixel);
    }
    if (!part) return {};
    // The offsets place the clipped part within the image: a source at x -100 with width 300
    // leaves a part 200 wide, written from column 100. In the condition below, the filter stands
    // before `opaque` so that it runs for both kinds of grab.
    auto grabbed =
        grab_into(to_rect(*part), dest, part->left - source.x, part->top - source.y, opaque);
    // What the filter writes is made opaque after it; it rarely writes anything.
    if (grabbed && m_grab_filter && m_grab_filter(source, dest) && opaque) {
        core::set_alpha_opaque(dest.data, core::kBytesPerPixel);
    }
    return grabbed;
}

std::expected<void, GrabFailure> X11Display::grab_into(Rect part, core::Image& dest,
                                                       std::int32_t dx, std::int32_t dy,
                                                       bool opaque) {
    std::lock_guard lock(m_grab_mutex);
    if (m_shm_ok) {
        // A failure may leave some bands already written to `dest`; the GetImage path then writes
        // the whole part again, so the caller still gets a full frame.
        if (grab_shm(part, dest, dx, dy, opaque)) return {};
        core::log_warn(core::log_target::kPlatformX11,
                       "shared-memory grab failed; grabs go through GetImage from now on");
        m_shm_ok = false;
        m_shm->release();
    }
    if (grab_plain(part, dest, dx, dy, opaque)) return {};
    return std::unexpected(GrabFailure{GrabFailure::Step::Copy, EIO});
}

namespace {

// `bytes` (whole pixels) copied, with the fourth byte of each pixel set to 255 when `opaque`;
// with `streaming`, past the caches (see pixel_words::map_streaming).
void copy_pixels(std::uint8_t* to, const std::uint8_t* from, std::size_t bytes, bool opaque,
                 bool streaming) {
    namespace words = core::pixel_words;
    if (streaming) {
        (opaque ? words::stream_copy_opaque : words::stream_copy)(from, to, bytes / 4);
    } else if (opaque) {
        // The pixel_words functions take the source first and count pixels, while memcpy takes the
        // target first and counts bytes. Without `opaque` the fourth byte stays as the server sent
        // it.
        words::copy_opaque(from, to, bytes / 4);
    } else {
        std::memcpy(to, from, bytes);
    }
}

// Copies part.h rows of part.w pixels from `src` to column `dx`, row `dy` of `dest`. Only the size
// of `part` is used; its position has already been spent on the request to the server.
void copy_rows(const std::uint8_t* src, std::size_t src_stride, Rect part, core::Image& dest,
               std::int32_t dx, std::int32_t dy, bool opaque) {
    const std::size_t row_bytes = static_cast<std::size_t>(part.w) * 4;
    const std::size_t total = row_bytes * static_cast<std::size_t>(part.h);
    // A large copy goes past the caches: it would only push out what they hold, and reading
    // each target line in before writing it halves the copy's speed.
    const bool streaming = total >= kStreamingCopyBytes;
    // With full-width rows and no gaps on either side, the rows form one block that can be copied
    // in a single run or cut at any pixel.
    if (dx == 0 && dest.width == static_cast<std::uint32_t>(part.w) && src_stride == row_bytes) {
        std::uint8_t* to = dest.pixel(0, static_cast<std::uint32_t>(dy));
        // One copy stream does not fill the memory bus; a large frame goes in parallel pieces.
        if (total < kParallelCopyBytes) {
            copy_pixels(to, src, total, opaque, streaming);
            return;
        }
        // Rounded up to 64 bytes so that no pixel is split and the pieces cover everything:
        // 1921x1100 is 8452400 bytes, a quarter is 2113100, the piece becomes 2113152, and the
        // last one takes the remaining 2112944. Grabs through the segment come in bands of at most
        // 4 MiB, so it is the larger GetImage strips that get here.
        const std::size_t piece = (total / kCopyThreads + 63) / 64 * 64;
        // The jthreads join when this vector goes out of scope, so the function returns only after
        // every piece is written. Callers depend on that: they free or refill the source buffer
        // afterwards.
        std::vector<std::jthread> helpers;
        for (std::size_t i = 1; i < kCopyThreads; ++i) {
            const std::size_t at = i * piece;
            if (at >= total) break;
            helpers.emplace_back([to, src, at, n = std::min(piece, total - at), opaque] {
                copy_pixels(to + at, src + at, n, opaque, true);
            });
        }
        copy_pixels(to, src, std::min(piece, total), opaque, true);
        return;
    }
    for (std::int32_t y = 0; y < part.h; ++y) {
        copy_pixels(dest.pixel(static_cast<std::uint32_t>(dx), static_cast<std::uint32_t>(dy + y)),
                    src + static_cast<std::size_t>(y) * src_stride, row_bytes, opaque, streaming);
    }
}

}  // namespace

bool X11Display::grab_shm(Rect part, core::Image& dest, std::int32_t dx, std::int32_t dy,
                          bool opaque) {
    const std::size_t row_bytes = static_cast<std::size_t>(part.w) * 4;
    const std::size_t bytes = row_bytes * static_cast<std::size_t>(part.h);
    if (!m_shm->ensure(bytes)) return false;
    xcb_connection_t* c = m_conn.conn();
    // Bands go one request at a time, the next asked for before the last is copied out: the
    // server fills one band while this thread copies the one before. With several requests
    // queued the server holds back their answers until it has served them all (it sends what it
    // has when it runs out of requests), and no copy would overlap its work.
    const std::int32_t band_rows =
        static_cast<std::int32_t>(std::max<std::size_t>(1, kGrabBandBytes / row_bytes));
    // Asks for the band starting at row `y0`, placed at its own offset in the segment so the
    // server does not write over the band being copied out. At 3840 pixels wide a row is 15360
    // bytes and a band 273 rows, so 2160 rows take 8 bands, the last of 249. The flush gets the
    // server started while this thread is still copying.
    const auto request = [&](std::int32_t y0) {
        const std::int32_t rows = std::min(band_rows, part.h - y0);
        const auto cookie = xcb_shm_get_image(
            c, m_conn.root(), static_cast<std::int16_t>(part.x),
            static_cast<std::int16_t>(part.y + y0), static_cast<std::uint16_t>(part.w),
            static_cast<std::uint16_t>(rows), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, m_shm->seg,
            static_cast<std::uint32_t>(static_cast<std::size_t>(y0) * row_bytes));
        xcb_flush(c);
        return cookie;
    };
    bool ok = true;
    xcb_shm_get_image_cookie_t asked = request(0);
    for (std::int32_t y0 = 0; y0 < part.h; y0 += band_rows) {
        XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(c, asked, nullptr));
        const std::int32_t rows = std::min(band_rows, part.h - y0);
        ok = ok && reply && reply->size >= row_bytes * static_cast<std::size_t>(rows);
        // After a failed band nothing more is asked for, so no answer is left waiting.
        if (!ok) break;
        if (y0 + band_rows < part.h) asked = request(y0 + band_rows);
        copy_rows(m_shm->addr + static_cast<std::size_t>(y0) * row_bytes, row_bytes,
                  Rect{part.x, part.y + y0, part.w, rows}, dest, dx, dy + y0, opaque);
    }
    return ok;
}

bool X11Display::grab_plain(Rect part, core::Image& dest, std::int32_t dx, std::int32_t dy,
                            bool opaque) {
    xcb_connection_t* c = m_conn.conn();
    // Strips keep each reply well below the request and reply size limits.
    const std::int32_t rows_per_strip =
        std::max<std::int32_t>(1, static_cast<std::int32_t>((16u << 20) / (part.w * 4u)));
    // A 3840x2160 grab goes in two strips, 1092 rows and then 1068. Unlike the shared-memory path,
    // each strip is asked for and copied before the next is requested.
    for (std::int32_t y0 = 0; y0 < part.h; y0 += rows_per_strip) {
        const std::int32_t rows = std::min(rows_per_strip, part.h - y0);
        XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, m_conn.root(),
                          static_cast<std::int16_t>(part.x), static_cast<std::int16_t>(part.y + y0),
                          static_cast<std::uint16_t>(part.w), static_cast<std::uint16_t>(rows),
                          ~0u),
            nullptr));
        if (!reply) return false;
        const std::size_t len = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
        if (len < static_cast<std::size_t>(part.w) * rows * 4) return false;
        copy_rows(xcb_get_image_data(reply.get()), static_cast<std::size_t>(part.w) * 4,
                  Rect{part.x, part.y + y0, part.w, rows}, dest, dx, dy + y0, opaque);
    }
    return true;
}

std::optional<CursorState> X11Display::cursor() {
    xcb_connection_t* c = m_conn.conn();
    // Without XFixes the shape cannot be read, and neither can whether the pointer is hidden, so
    // it is reported as showing, with its position alone.
    if (!m_has_xfixes) {
        return CursorState{cursor_pos(), true, std::nullopt};
    }
    XcbReply<xcb_xfixes_get_cursor_image_reply_t> reply(
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!reply) return std::nullopt;
    CursorState state;
    state.position = Point{reply->x, reply->y};
    state.showing = reply->width > 0 && reply->height > 0;
    if (!state.showing) return state;
    const std::uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    const int count = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
    // Too little pixel data for the stated size: position and visibility are still returned,
    // without a shape.
    if (count < static_cast<int>(reply->width) * reply->height) return state;
    CursorShape shape;
    shape.pixels.width = reply->width;
    shape.pixels.height = reply->height;
    shape.pixels.data.resize(std::size_t{reply->width} * reply->height * 4);
    // XFixes gives premultiplied ARGB; the shape is straight alpha.
    for (int i = 0; i < reply->width * reply->height; ++i) {
        const std::uint32_t p = argb[i];
        const std::uint32_t a = p >> 24;
        std::uint8_t* out = shape.pixels.data.data() + static_cast<std::size_t>(i) * 4;
        // Undoes the premultiplication, rounding to nearest: a channel of 64 at alpha 128 gives
        // (16320 + 64) / 128 = 128. Alpha 0 would divide by zero and has no colour to recover; the
        // cap at 255 covers a channel larger than its alpha.
        const auto straight = [a](std::uint32_t v) -> std::uint8_t {
            if (a == 0) return 0;
            return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (v * 255 + a / 2) / a));
        };
        out[0] = straight(p & 0xFF);
        out[1] = straight((p >> 8) & 0xFF);
        out[2] = straight((p >> 16) & 0xFF);
        out[3] = static_cast<std::uint8_t>(a);
    }
    shape.hot_spot = Point{reply->xhot, reply->yhot};
    state.shape = std::move(shape);
    return state;
}

Point X11Display::cursor_pos() {
    xcb_connection_t* c = m_conn.conn();
    XcbReply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, m_conn.root()), nullptr));
    // A failed query looks the same to the caller as a pointer in the top left corner.
    if (!reply) return Point{0, 0};
    return Point{reply->root_x, reply->root_y};
}

void X11Display::set_cursor_pos(Point p) {
    // With no source window the move is unconditional, and the coordinates are relative to the
    // root.
    xcb_warp_pointer(m_conn.conn(), XCB_WINDOW_NONE, m_conn.root(), 0, 0, 0, 0,
                     static_cast<std::int16_t>(p.x), static_cast<std::int16_t>(p.y));
    m_conn.flush();
}

bool X11Display::key_down(KeyCode key) {
    xcb_connection_t* c = m_conn.conn();
    // Mouse buttons are not part of the keymap, so their state comes from the pointer query. X
    // numbers the middle button 2 and the right one 3.
    if (key == kKeyLeftButton || key == kKeyRightButton || key == kKeyMiddleButton) {
        XcbReply<xcb_query_pointer_reply_t> reply(
            xcb_query_pointer_reply(c, xcb_query_pointer(c, m_conn.root()), nullptr));
        if (!reply) return false;
        const std::uint16_t mask = key == kKeyLeftButton    ? XCB_KEY_BUT_MASK_BUTTON_1
                                   : key == kKeyRightButton ? XCB_KEY_BUT_MASK_BUTTON_3
                                                            : XCB_KEY_BUT_MASK_BUTTON_2;
        return (reply->mask & mask) != 0;
    }
    const auto syms = keysyms_for_state(key);
    if (syms.empty()) return false;
    XcbReply<xcb_query_keymap_reply_t> reply(
        xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr));
    if (!reply) return false;
    // One key can stand for several keysyms, and a keysym can sit on several keycodes; any of them
    // held down counts. The keymap has one bit per keycode: code 38 is bit 6 of byte 4.
    for (const xcb_keysym_t sym : syms) {
        for (const xcb_keycode_t code : m_keys.keycodes(sym)) {
            if (reply->keys[code / 8] & (1u << (code % 8))) return true;
        }
    }
    return false;
}

void X11Display::inject_wheel(std::int32_t delta, bool horizontal) {
    if (!m_has_xtest || delta == 0) return;
    // Buttons 4 and 5 turn the wheel up and down, 6 and 7 tilt it left and right; one click per
    // notch, at least one.
    const std::uint8_t button = horizontal ? (delta > 0 ? 7 : 6) : (delta > 0 ? 4 : 5);
    // Division drops the remainder, so two and a half notches give two clicks, while less than one
    // notch still gives one.
    const std::int32_t notches = std::max<std::int32_t>(1, std::abs(delta) / kWheelNotch);
    for (std::int32_t i = 0; i < notches; ++i) {
        xcb_test_fake_input(m_conn.conn(), XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME,
                            XCB_WINDOW_NONE, 0, 0, 0);
        xcb_test_fake_input(m_conn.conn(), XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME,
                            XCB_WINDOW_NONE, 0, 0, 0);
    }
    m_conn.flush();
}

NotificationState X11Display::notification_state() {
    // X has no common source for "do not disturb"; the engine treats Unknown as "may show".
    return NotificationState::Unknown;
}

}  // namespace zv::platform::x11
