/*
 * Answers the pages' requests for pictures and recordings by turning a URL path into bytes and
 * headers. The installed handler hands each request to a bounded pool of worker threads and blocks
 * until a responder delivers the answer. On the worker the path is matched against the known
 * prefixes, its numbers are parsed strictly, and the bytes come from the picture source or from a
 * file read under a size limit. A path that matches nothing, a missing picture and a refused or
 * cancelled job end in the same 404 answer. The request's origin is filtered before queueing, and
 * only an accepted one adds cross-origin headers.
 */
#include "app/scheme.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <future>
#include <iterator>
#include <system_error>

#include "app/heap_trim.h"
#include "zv-core/ascii.h"
#include "zv-core/file_read.h"
#include "zv-core/image_types.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::app {
namespace {

constexpr std::string_view kContentType = "Content-Type";
constexpr std::string_view kNoSniffName = "X-Content-Type-Options";
constexpr std::string_view kNoSniff = "nosniff";
constexpr std::string_view kCacheControl = "Cache-Control";
// The preview card's picture of a recent capture: "/capture/<id>/card.png".
constexpr std::string_view kCardPictureSuffix = "/card.png";

// substr clamps the length, so a text shorter than the prefix compares unequal instead of reading
// past its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view x) {
    return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The identifier between a prefix and a suffix; none when the path lacks the suffix or the part
// between is empty or not a number.
std::optional<std::uint64_t> framed_u64(std::string_view path, std::string_view prefix,
                                        std::string_view suffix) {
    // The length test keeps the subtraction below from wrapping and stops prefix and suffix from
    // sharing characters: "/capture/card.png" has 17 characters and ends in "/card.png", but 9 + 9
    // + 1 = 19 are needed. The prefix itself is not checked here; the caller has matched it
    // already.
    if (path.size() < prefix.size() + suffix.size() + 1 || !ends_with(path, suffix)) return {};
    return parse_route_u64(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
}

// Replaces the value in place when the name is present, so a route can override a default without
// sending the header twice. Names are compared exactly, case included.
void set_header(AppResponse& r, std::string_view name, std::string value) {
    for (auto& [n, v] : r.headers) {
        if (n == name) {
            v = std::move(value);
            return;
        }
    }
    r.headers.emplace_back(std::string(name), std::move(value));
}

// The rest reads "<generation>/<index>", and whatever follows a further slash is ignored:
// "12/3/photo.jpg" asks for entry 3 of generation 12. The content type comes from the path the
// lookup returns, not from the URL.
AppResponse route_viewer(const SchemeSources& sources, std::string_view rest) {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return not_found_response();
    const auto generation = parse_route_u64(rest.substr(0, slash));
    const std::string_view after = rest.substr(slash + 1);
    const auto index = parse_route_u64(after.substr(0, after.find('/')));
    if (!generation || !index) return not_found_response();
    const auto path = sources.pictures.viewer_entry(*generation, *index);
    if (!path) return not_found_response();
    // The user chose the viewer's folder: a link in it is followed, as a file manager would.
    auto bytes = read_file_bytes(*path, {sources.max_viewer_file_bytes, std::nullopt});
    if (!bytes) return not_found_response();
    AppResponse r;
    r.headers = {{std::string(kContentType), std::string(mime_for_path(*path))},
                 {std::string(kCacheControl), std::string(kCacheNoStore)},
                 {std::string(kNoSniffName), std::string(kNoSniff)}};
    r.body = std::move(*bytes);
    return r;
}

// The rest reads "<id>/<name>" with a signed id; the name ends at the next slash, so it never
// contains one.
AppResponse route_history(const SchemeSources& sources, std::string_view rest) {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return not_found_response();
    const auto id = parse_route_i64(rest.substr(0, slash));
    if (!id) return not_found_response();
    const std::string_view after = rest.substr(slash + 1);
    const std::string_view name = after.substr(0, after.find('/'));
    // The lookup holds the history slot only while it reads the row; the file is read after.
    const auto path = sources.pictures.history_image(*id, name);
    // The library folder is the bound handed to the file read as `within`, so without one the
    // request is answered 404 before any file is opened.
    if (!path || sources.library_dir.empty()) return not_found_response();
    auto bytes = read_file_bytes(*path, {kMaxServedFileBytes, sources.library_dir});
    if (!bytes) return not_found_response();
    AppResponse r = image_png_response(std::move(*bytes), false);
    // Takes the place of the no-store value that image_png_response has just set.
    set_header(r, kCacheControl, std::string(kHistoryImageCacheControl));
    return r;
}

AppResponse route(const SchemeSources& sources, std::string_view path) {
    if (starts_with(path, "/capture/")) {
        // A card path ends in ".png" too, so its longer suffix has to be chosen first: cutting
        // only ".png" from "/capture/7/card.png" would leave "7/card", which is no number.
        const bool card = ends_with(path, kCardPictureSuffix);
        const auto id = framed_u64(path, "/capture/", card ? kCardPictureSuffix : ".png");
        if (!id) return not_found_response();
        std::optional<std::string> png;
        // Without a card picture the full capture is served under the card's address, so the
        // request fails only when both are missing.
        if (card) png = sources.pictures.capture_card_png(*id);
        if (!png) png = sources.pictures.capture_png(*id);
        if (!png) return not_found_response();
        return image_png_response(std::move(*png), false);
    }
    if (path.size() < 5) return not_found_response();
    if (starts_with(path, "/gif/")) {
        const auto id = framed_u64(path, "/gif/", ".gif");
        if (!id) return not_found_response();
        auto rec = sources.pictures.recording(*id);
        if (!rec) return not_found_response();
        AppResponse r = image_png_response(std::move(rec->bytes), false);
        if (!rec->video) set_header(r, kContentType, "image/gif");
        return r;
    }
    if (starts_with(path, "/steps/")) {
        const auto uid = framed_u64(path, "/steps/", ".png");
        if (!uid) return not_found_response();
        auto png = sources.pictures.step_png(*uid);
        if (!png) return not_found_response();
        return image_png_response(std::move(*png), false);
    }
    if (starts_with(path, "/viewer/")) return route_viewer(sources, path.substr(8));
    if (path.size() >= 9 && starts_with(path, "/history/")) {
        return route_history(sources, path.substr(9));
    }
    return not_found_response();
}

}  // namespace

std::optional<std::string> AppResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (n == name) return v;
    }
    return std::nullopt;
}

// Gives the origin back only if it consists of tabs and printable ASCII and equals one of the page
// origins character for character. The result is echoed into a response header, so a line break in
// it must not get through; none means that no cross-origin headers are sent.
std::optional<std::string> filter_origin(const std::optional<std::string>& origin,
                                         const std::vector<std::string>& page_origins) {
    if (!origin) return std::nullopt;
    for (const char c : *origin) {
        const auto u = static_cast<unsigned char>(c);
        if (!(u == '\t' || (u >= 32 && u <= 126))) return std::nullopt;
    }
    if (std::find(page_origins.begin(), page_origins.end(), *origin) == page_origins.end()) {
        return std::nullopt;
    }
    return origin;
}

// Accepts one leading '+' and then digits only: "+7" and "007" give 7, while "-7", "++7" and an
// empty text give none. A number over the 64-bit range, such as 18446744073709551616, is refused
// rather than wrapped.
std::optional<std::uint64_t> parse_route_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (!all_digits(text)) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> parse_route_i64(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        digits.remove_prefix(1);
    }
    // A lone sign leaves no digits and is refused here; past this line the text is known not to be
    // empty, which the front() below relies on.
    if (!all_digits(digits)) return std::nullopt;
    // from_chars takes a '-' itself but not a '+'.
    if (text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view mime_for_path(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name == "..") return "application/octet-stream";
    const auto dot = name.rfind('.');
    // A leading dot marks a hidden name, not an extension, so ".png" gets the generic type while
    // "photo.PNG" is looked up as "png".
    if (dot == std::string::npos || dot == 0) return "application/octet-stream";
    const std::string ext = core::ascii_lowercase(name.substr(dot + 1));
    // A known image type counts only if its row is marked for the viewer; the others get the
    // generic type as well.
    if (const auto* row = core::image_file_type(ext); row && row->viewer) return row->mime;
    return "application/octet-stream";
}

AppResponse image_png_response(std::string body, bool cacheable) {
    AppResponse r;
    r.headers = {
        {std::string(kContentType), "image/png"},
        {std::string(kNoSniffName), std::string(kNoSniff)},
        {std::string(kCacheControl), std::string(cacheable ? kCachePrivateDay : kCacheNoStore)}};
    r.body = std::move(body);
    return r;
}

// Sets no Content-Type; to_shell_response then fills in "text/plain".
AppResponse not_found_response() {
    AppResponse r;
    r.status = 404;
    r.headers = {{std::string(kNoSniffName), std::string(kNoSniff)}};
    return r;
}

// Whatever made the read fail, the caller gets one error naming the path; the routes here only
// test for failure and answer 404.
core::Result<std::string> read_file_bytes(const std::filesystem::path& path,
                                          const ServedFileRules& rules) {
    auto bytes = core::read_regular_file(path, {rules.max_bytes, rules.within});
    if (!bytes) return core::fail(core::CoreError::other("cannot serve " + path.string()));
    return std::move(*bytes);
}

AppResponse handle_app_protocol(const SchemeSources& sources, std::string_view path,
                                const std::optional<std::string>& origin) {
    // "/" matches no route, so an empty path becomes a 404. Callers also pass "/" on purpose to
    // get that answer with the origin headers below.
    AppResponse r = route(sources, path.empty() ? std::string_view("/") : path);
    if (origin) {
        set_header(r, "Access-Control-Allow-Origin", *origin);
        // The answer differs by origin, so a cache must not reuse one page's copy for another.
        set_header(r, "Vary", "Origin");
    }
    return r;
}

// ---- the pool ---------------------------------------------------------------------------------

SchemePool::SchemePool(std::size_t workers, std::size_t queue_limit)
    : m_queue_limit(std::max<std::size_t>(1, queue_limit)) {
    // At least one worker, because with none an accepted job would never run and its requester
    // would wait forever.
    const std::size_t n = std::max<std::size_t>(1, workers);
    m_threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) m_threads.emplace_back([this] { work(); });
}

// Jobs still queued are not dropped: the workers drain them with `cancelled` set, so each accepted
// job is called before the joins finish. It must not run on a worker, which would then join
// itself.
SchemePool::~SchemePool() {
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& t : m_threads) t.join();
}

// False means the job was discarded without being called, so the caller has to answer the request
// itself. The limit counts waiting jobs, not those already running.
bool SchemePool::submit(Job job) {
    {
        std::lock_guard guard(m_lock);
        if (m_stopping || m_jobs.size() >= m_queue_limit) return false;
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
    return true;
}

void SchemePool::work() {
    for (;;) {
        Job job;
        bool cancelled = false;
        {
            std::unique_lock guard(m_lock);
            m_wake.wait(guard, [this] { return m_stopping || !m_jobs.empty(); });
            // The wait ends with an empty queue only when the pool is stopping, so a worker leaves
            // only after the queue is drained.
            if (m_jobs.empty()) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            cancelled = m_stopping;
        }
        // Runs outside the lock, so a slow file read holds up neither submit nor the other
        // workers. An exception leaving the job would end the program.
        job(cancelled);
    }
}

// ---- the handler ------------------------------------------------------------------------------

void serve_app_request(SchemePool& pool, std::shared_ptr<const SchemeSources> sources,
                       const shell::SchemeRequest& request, Responder responder) {
    std::optional<std::string> origin;
    if (const auto it = request.headers.find("origin"); it != request.headers.end()) {
        origin = it->second;
    }
    origin = filter_origin(origin, sources->page_origins);
    // Shared between the job and this function, because a refused job is destroyed along with its
    // captures and the last line still needs the responder.
    auto shared_responder = std::make_shared<Responder>(std::move(responder));
    const bool queued =
        pool.submit([sources, path = request.path, origin, shared_responder](bool cancelled) {
            if (cancelled) {
                (*shared_responder)(handle_app_protocol(*sources, "/", origin));
                return;
            }
            // A failure inside a route (out of memory on a huge file, a hook that throws) is an
            // error answer for that request; the worker and the program go on.
            AppResponse answer;
            try {
                answer = handle_app_protocol(*sources, path, origin);
            } catch (const std::exception& e) {
                core::log_error(core::log_target::kApp, "scheme request failed: {}",
                                core::escape_log_text(e.what()));
                answer = not_found_response();
                answer.status = 500;
            }
            (*shared_responder)(std::move(answer));
            note_heap_activity();
        });
    // A full or stopping pool is answered at once on the caller's thread, with a 404 that touches
    // no picture source.
    if (!queued) (*shared_responder)(handle_app_protocol(*sources, "/", origin));
}

shell::SchemeResponse to_shell_response(AppResponse response) {
    shell::SchemeResponse out;
    out.status = response.status;
    out.content_type = "text/plain";
    // The shell keeps the content type in a field of its own, so that header is moved there and
    // the others are passed on in order.
    for (auto& [name, value] : response.headers) {
        if (name == kContentType) {
            out.content_type = std::move(value);
        } else {
            out.headers.emplace_back(std::move(name), std::move(value));
        }
    }
    out.body = std::move(response.body);
    return out;
}

void install_scheme(const shell::AppHandle& app, std::shared_ptr<const SchemeSources> shared,
                    std::size_t workers, std::size_t queue_limit) {
    // The handler's captures own the pool, so its threads live as long as the handler and are
    // joined when its last copy goes.
    auto pool = std::make_shared<SchemePool>(workers, queue_limit);
    app->set_scheme_handler([shared, pool](const shell::SchemeRequest& request) {
        auto promise = std::make_shared<std::promise<AppResponse>>();
        auto answer = promise->get_future();
        serve_app_request(*pool, shared, request,
                          [promise](AppResponse r) { promise->set_value(std::move(r)); });
        // Blocks the calling thread until the answer is there. The wait relies on the responder
        // being called exactly once for queued, cancelled and refused requests alike; a second
        // set_value would throw.
        return to_shell_response(answer.get());
    });
}

}  // namespace zv::app
