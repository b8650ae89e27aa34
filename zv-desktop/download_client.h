#pragma once
// The program's HTTP download client. Every request the native side makes goes through here, over
// the platform's network stack (platform/http.h). Two paths, both plain GETs without a body:
//
//  - `fetch_in_memory`: one small document, fetched on a "zv-http" thread while the caller waits
//    with a time limit; the body is kept in memory up to a limit. Redirects are never followed.
//  - `http_get`: a download of a known size on the caller's own thread, streamed in chunks of up
//    to 256 KiB to the caller's consumer, cancellable through a shared flag. Redirects are followed
//    here, by hand, and every hop must pass `split_url` and may not go from HTTPS to HTTP.
//
// Only HTTPS addresses, and plain HTTP to the local host, are accepted (`split_url`). Nothing is
// retried, cached or kept alive; no cookies, no credentials. Every failure is an English text for
// the log ("http 404", "timed out", "cancelled", ...).
//
// Usage, a download (the consumer writes each chunk; partial data is the caller's to remove):
//
//     std::atomic<bool> cancel{false};
//     auto got = desktop::http_get(client, "https://host/file.bin", expected_size, cancel,
//                                  [&](std::span<const std::uint8_t> chunk) -> desktop::HttpStep {
//                                      return write_all(out, chunk);  // or an error text
//                                  });

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "zv-core/error.h"

namespace zv::desktop {

// A request's answer, or an Other error whose text says what went wrong ("timed out", "http 404").
template <typename T>
using HttpResult = core::Result<T>;
// A consumer's answer to one chunk: nothing, or the error whose description the download then
// fails with.
using HttpStep = core::Status;
using ChunkConsumer = std::function<HttpStep(std::span<const std::uint8_t>)>;

inline constexpr std::string_view kUserAgent = "Zarvelle";
// The largest step time-out the stack is given; larger values are clamped to it.
inline constexpr std::uint32_t kMaxStepTimeoutMs = 2'147'483'647;
inline constexpr std::size_t kMemoryReadChunk = 8192;
inline constexpr std::size_t kDownloadReadChunk = 262'144;
// Hops of one download before it gives up on a chain of redirects.
inline constexpr int kMaxRedirects = 10;

struct UrlParts {
    std::string host;
    std::uint16_t port = 0;
    bool secure = false;
    std::string path;
    bool operator==(const UrlParts&) const = default;
};

// Nothing when the address is not one the client may fetch.
std::optional<UrlParts> split_url(std::string_view url);

// The in-memory request, as the "zv-http" thread runs it.
struct HttpRequest {
    UrlParts target;
    std::string user_agent{kUserAgent};
    std::uint64_t limit = 0;              // largest accepted body
    std::uint32_t step_timeout_ms = 0;    // connect and every step after it
    std::chrono::nanoseconds deadline{};  // after the start, no further body read begins
};

// Performs the request on the calling thread: the body, or the error text.
HttpResult<std::vector<std::uint8_t>> run_http_request(platform::HttpClient& client,
                                                       const HttpRequest& request);

struct MemoryFetch {
    std::string user_agent{kUserAgent};
    std::uint64_t limit = 16'384;
    std::uint32_t step_timeout_ms = 8'000;
    std::chrono::nanoseconds deadline = std::chrono::seconds(16);
    std::chrono::milliseconds wait = std::chrono::seconds(16);  // the caller's wait for the answer
};

// Splits the address ("unsupported url"), starts a "zv-http" thread that owns the request and a
// share of the client, and waits at most `wait` for its answer ("timed out"). A late answer is
// dropped.
HttpResult<std::vector<std::uint8_t>> fetch_in_memory(std::shared_ptr<platform::HttpClient> client,
                                                      std::string_view url,
                                                      const MemoryFetch& fetch = {});

struct DownloadTimings {
    std::chrono::milliseconds step_timeout = std::chrono::seconds(30);
};

// Streams the body to `consume`; the number of bytes received, which equals `expected_size`.
HttpResult<std::uint64_t> http_get(platform::HttpClient& client, std::string_view url,
                                   std::uint64_t expected_size, const std::atomic<bool>& cancel,
                                   const ChunkConsumer& consume,
                                   const DownloadTimings& timings = {});

}  // namespace zv::desktop
