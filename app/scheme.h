#pragma once
// The application's URI scheme "zv": every picture the pages show that the native side holds (a
// capture just taken, a recording, a step of the step recorder, a history item's thumbnail or
// image, an image of the folder open in the viewer) is fetched from it. The handler looks only at
// the path and the "Origin" header; every failure is a bare 404.
//
// Requests are answered by a small fixed pool of workers with a bounded queue, so a burst of image
// loads never starts more threads than the pool holds; a request that finds the queue full is
// answered 404 at once.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/message_key.h"
#include "app/state.h"
#include "shell/shell.h"
#include "zv-core/error.h"

namespace zv::app {

// History images served to the pages are never kept by a cache: a deleted item must not come
// back. The URI scheme answers "/history/<id>/<name>" with this Cache-Control.
inline constexpr std::string_view kHistoryImageCacheControl = "no-store";

// A viewer image above this size is refused; one of exactly this size is still served.
inline constexpr std::uint64_t kMaxViewerFileBytes = 268'435'456;
// The most any other file served to a page may hold.
inline constexpr std::uint64_t kMaxServedFileBytes = kMaxViewerFileBytes;
// The workers answering scheme requests and the requests that may wait for one.
inline constexpr std::size_t kSchemeWorkers = 4;
inline constexpr std::size_t kSchemeQueueLimit = 64;

inline constexpr std::string_view kCacheNoStore = "no-store";
inline constexpr std::string_view kCachePrivateDay = "private, max-age=86400";

// One answer of the scheme: a status, the headers in order, the body.
struct AppResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the first header with this exact name, or none.
    std::optional<std::string> header(std::string_view name) const;
};

// A recording's kept bytes: the GIF, or for a video recording the PNG still kept with it.
struct RecordingBytes {
    bool video = false;
    std::string bytes;
};

// What the scheme's routes read; each answers none (its route's 404) for what is not there.
class SchemePictures {
public:
    virtual ~SchemePictures() = default;
    // The PNG bytes of the recent capture with this id.
    virtual std::optional<std::string> capture_png(std::uint64_t id) const = 0;
    // The preview card's smaller picture of that capture; none where the capture has none (the
    // route then answers the whole PNG).
    virtual std::optional<std::string> capture_card_png(std::uint64_t id) const = 0;
    // The recording with this id.
    virtual std::optional<RecordingBytes> recording(std::uint64_t id) const = 0;
    // The PNG bytes of the step with this uid in the step recorder's current session.
    virtual std::optional<std::string> step_png(std::uint64_t uid) const = 0;
    // The path of one entry of the viewer's folder list while the list is of that generation,
    // compared and copied under the list's lock; none without a list, for another generation or
    // out of range.
    virtual std::optional<std::filesystem::path> viewer_entry(std::uint64_t generation,
                                                              std::uint64_t index) const = 0;
    // The file behind "/history/<id>/<name>" (the thumbnail for "thumb.png", else the image).
    virtual KeyResult<std::filesystem::path> history_image(std::int64_t id,
                                                           std::string_view name) const = 0;
};

// Where the scheme's routes read from.
struct SchemeSources {
    const SchemePictures& pictures;
    std::uint64_t max_viewer_file_bytes = kMaxViewerFileBytes;
    // The history library's folder: history images are served only from regular files inside it
    // (never through a link), at most kMaxServedFileBytes each; none while it is empty.
    std::filesystem::path library_dir;
    // The origins of the application's own pages; only these are echoed back.
    std::vector<std::string> page_origins;
};

// The origin kept from a request's "Origin" header: only printable ASCII or tabs, and exactly one
// of the page origins; none otherwise.
std::optional<std::string> filter_origin(const std::optional<std::string>& origin,
                                         const std::vector<std::string>& page_origins);

// Decimal identifiers of the routes: an optional '+' (and '-' for the signed form), then one or
// more ASCII digits and nothing else, within the type's range.
std::optional<std::uint64_t> parse_route_u64(std::string_view text);
std::optional<std::int64_t> parse_route_i64(std::string_view text);

// The Content-Type for a file by its extension (after ASCII lower-casing).
std::string_view mime_for_path(const std::filesystem::path& path);

AppResponse image_png_response(std::string body, bool cacheable);
AppResponse not_found_response();
// How a file a page can name is read: only a regular file, opened without blocking (a FIFO or a
// device never stalls a worker), at most `max_bytes`. With `within`, the file must be reached
// without a link in its last step and lie inside that folder once every link is resolved.
struct ServedFileRules {
    std::uint64_t max_bytes = kMaxServedFileBytes;
    std::optional<std::filesystem::path> within;
};
core::Result<std::string> read_file_bytes(const std::filesystem::path& path,
                                          const ServedFileRules& rules = {});

// Routes the path, builds the answer and adds the origin headers for a kept origin.
AppResponse handle_app_protocol(const SchemeSources& sources, std::string_view path,
                                const std::optional<std::string>& origin);

// A fixed set of worker threads taking jobs from a bounded queue. Destroying it answers nothing
// new: queued jobs run with `cancelled` set, then the workers are joined.
class SchemePool {
public:
    // One queued request's work (a per-call continuation).
    using Job = std::function<void(bool cancelled)>;
    SchemePool(std::size_t workers, std::size_t queue_limit);
    ~SchemePool();
    SchemePool(const SchemePool&) = delete;
    SchemePool& operator=(const SchemePool&) = delete;

    // Queues the job; false (the job not run) when the queue is full or the pool is stopping.
    bool submit(Job job);
    std::size_t workers() const { return m_threads.size(); }

private:
    void work();

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;   // guarded by m_lock
    bool m_stopping = false;  // guarded by m_lock
    std::size_t m_queue_limit;
    std::vector<std::thread> m_threads;
};

// Where one request's answer goes (a per-call continuation).
using Responder = std::function<void(AppResponse)>;

// The scheme's handler: copies the path, filters the origin and hands the work to the pool; the
// responder gets the answer from a worker, or a 404 at once when the pool takes no more work.
void serve_app_request(SchemePool& pool, std::shared_ptr<const SchemeSources> sources,
                       const shell::SchemeRequest& request, Responder responder);

// The answer in the shell's form.
shell::SchemeResponse to_shell_response(AppResponse response);

// Makes the pool and sets the shell's scheme handler. The handler keeps the pool and the sources
// alive (and through them what their pictures are read from).
void install_scheme(const shell::AppHandle& app, std::shared_ptr<const SchemeSources> sources,
                    std::size_t workers = kSchemeWorkers,
                    std::size_t queue_limit = kSchemeQueueLimit);

}  // namespace zv::app
