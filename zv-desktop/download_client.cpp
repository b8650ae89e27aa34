/*
 * Fetches documents over HTTP, either into memory on a detached thread or as a stream on the
 * caller's thread. Both paths split and check the address, then hand a receiver to the platform
 * client, which calls it back with the head, the body chunks and while waiting. A receiver ends
 * the transfer by returning false and leaves its reason in a member, and the callers look at that
 * before the client's own failure. The streaming path loops over redirects, with a new receiver
 * for every request.
 */
#include "zv-desktop/download_client.h"

#include <fmt/format.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace zv::desktop {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // One leading plus sign is accepted, so "+8080" gives 8080. A sign alone is refused by the
    // empty check that follows.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so the value never exceeds 65,535 before the next
        // multiplication and cannot overflow, however long the text is.
        if (value > 65'535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::string failure_text(const platform::HttpFailure& f) {
    switch (f.stage) {
        case platform::HttpStage::Connect:
            return fmt::format("connect failed ({})", f.code);
        case platform::HttpStage::Secure:
            // Which check refused the server is what the user or the maker needs to know.
            return fmt::format("secure connection failed ({}): {}", f.code, f.detail);
        case platform::HttpStage::Send:
            return fmt::format("send failed ({})", f.code);
        case platform::HttpStage::Response:
            return fmt::format("no response ({})", f.code);
        case platform::HttpStage::Read:
            break;
    }
    return fmt::format("read failed ({})", f.code);
}

platform::HttpTarget target_of(const UrlParts& u) { return {u.host, u.port, u.secure, u.path}; }

// Other 3xx codes, such as 304, do not count as redirects here and end a download with an "http
// 304" error.
bool is_redirect(std::uint32_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The address a redirect's Location names, read against the address that answered it.
std::string resolve_location(const UrlParts& from, std::string_view location) {
    if (location.starts_with("https://") || location.starts_with("http://")) {
        return std::string(location);
    }
    const std::string scheme = from.secure ? "https:" : "http:";
    if (location.starts_with("//")) return scheme + std::string(location);
    const std::string origin = fmt::format("{}//{}:{}", scheme, from.host, from.port);
    if (location.starts_with("/")) return origin + std::string(location);
    // The query is cut off first, so that a slash inside it is not taken for the end of the
    // directory: "/a/b?p=x/y" gives "/a/".
    std::string base = from.path.substr(0, from.path.find('?'));
    base = base.substr(0, base.rfind('/') + 1);
    return origin + base + std::string(location);
}

// Collects a body up to the request's limit. It keeps a reference to the request, which must
// outlive it.
class MemoryReceiver final : public platform::HttpReceiver {
public:
    MemoryReceiver(const HttpRequest& request, SteadyClock::time_point started)
        : m_request(request), m_started(started) {}

    bool head(const platform::HttpHead& head) override {
        m_head_done = true;
        // Redirects fall under this too, so a 302 is reported as "http 302".
        if (head.status != 200) return stop(fmt::format("http {}", head.status));
        // Refuses a body that is announced as too large before any of it is read. The check in
        // body covers a length that is absent or wrong.
        if (head.content_length && *head.content_length > m_request.limit) {
            return stop("response too large");
        }
        return true;
    }
    bool body(std::span<const std::uint8_t> chunk) override {
        if (past_deadline()) return stop("timed out");
        m_body.insert(m_body.end(), chunk.begin(), chunk.end());
        if (m_body.size() > m_request.limit) return stop("response too large");
        return true;
    }
    bool waiting() override {
        // Before the head has arrived the deadline is not applied, and only the client's step
        // time-out bounds the wait.
        if (m_head_done && past_deadline()) return stop("timed out");
        return true;
    }

    std::optional<std::string> m_error;
    std::vector<std::uint8_t> m_body;

private:
    // Counted from the start of the request, so time spent connecting uses up part of the
    // deadline.
    bool past_deadline() const { return SteadyClock::now() - m_started > m_request.deadline; }
    bool stop(std::string text) {
        m_error = std::move(text);
        return false;
    }
    const HttpRequest& m_request;
    SteadyClock::time_point m_started;
    bool m_head_done = false;
};

// Serves one request of a download and passes its chunks on. The cancel flag and the consumer are
// held by reference and must outlive the transfer.
class DownloadReceiver final : public platform::HttpReceiver {
public:
    DownloadReceiver(std::uint64_t expected, const std::atomic<bool>& cancel,
                     const ChunkConsumer& consume)
        : m_expected(expected), m_cancel(cancel), m_consume(consume) {}

    bool head(const platform::HttpHead& head) override {
        m_head_done = true;
        // This stops the transfer without setting an error, so http_get has to look at m_redirect
        // first. A redirect without a Location goes on to the status check and fails there.
        if (is_redirect(head.status) && head.location) {
            m_redirect = head;
            return false;
        }
        if (head.status != 200) return stop(fmt::format("http {}", head.status));
        // A missing length is accepted here, and the byte count is then compared once the transfer
        // has ended.
        if (head.content_length && *head.content_length != m_expected) {
            return stop(
                fmt::format("unexpected size {} (want {})", *head.content_length, m_expected));
        }
        if (cancelled()) return stop("cancelled");
        return true;
    }
    bool body(std::span<const std::uint8_t> chunk) override {
        if (cancelled()) return stop("cancelled");
        // Counted before the consumer is called, so it never receives more than the expected size.
        // With 100 expected and 90 received, a chunk of 20 is refused whole.
        m_total += chunk.size();
        if (m_total > m_expected) return stop("response too large");
        if (auto step = m_consume(chunk); !step) return stop(core::format_core_error(step.error()));
        return true;
    }
    // The flag is first looked at once the head has been examined, as before the first read.
    bool waiting() override {
        if (m_head_done && cancelled()) return stop("cancelled");
        return true;
    }

    std::optional<std::string> m_error;
    std::optional<platform::HttpHead> m_redirect;
    std::uint64_t m_total = 0;

private:
    // Relaxed order is enough, since no other data is read on the strength of this flag.
    bool cancelled() const { return m_cancel.load(std::memory_order_relaxed); }
    bool stop(std::string text) {
        m_error = std::move(text);
        return false;
    }
    std::uint64_t m_expected;
    const std::atomic<bool>& m_cancel;
    const ChunkConsumer& m_consume;
    bool m_head_done = false;
};

std::unexpected<core::CoreError> http_failure(std::string text) {
    return core::fail(core::CoreError::other(std::move(text)));
}

// Shared by the waiting caller and the request thread, and freed by whichever lets go last. The
// mutex guards the result.
struct Answer {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<HttpResult<std::vector<std::uint8_t>>> result;
};

}  // namespace

std::optional<UrlParts> split_url(std::string_view url) {
    UrlParts out;
    std::string_view rest;
    if (url.size() > 7 && url.substr(0, 8) == "https://") {
        out.secure = true;
        rest = url.substr(8);
    } else if (url.substr(0, 7) == "http://") {
        rest = url.substr(7);
    } else {
        return std::nullopt;
    }
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        const auto port = parse_port(authority.substr(colon + 1));
        if (!port) return std::nullopt;
        out.port = *port;
        out.host = std::string(authority.substr(0, colon));
    } else {
        out.host = std::string(authority);
        out.port = out.secure ? 443 : 80;
    }
    if (!out.secure && out.host != "127.0.0.1" && out.host != "localhost") return std::nullopt;
    return out;
}

HttpResult<std::vector<std::uint8_t>> run_http_request(platform::HttpClient& client,
                                                       const HttpRequest& request) {
    const auto started = SteadyClock::now();
    platform::HttpOptions options;
    options.user_agent = request.user_agent;
    options.accept = "application/json";
    options.step_timeout =
        std::chrono::milliseconds(std::min(request.step_timeout_ms, kMaxStepTimeoutMs));
    options.read_chunk = kMemoryReadChunk;
    MemoryReceiver receiver(request, started);
    const auto got = client.get(target_of(request.target), options, receiver);
    // The receiver's reason comes first, whatever the client returned, so a stop for "timed out"
    // is not reported as a read failure.
    if (receiver.m_error) return http_failure(*receiver.m_error);
    if (!got) return http_failure(failure_text(got.error()));
    // The body is a member of a local object, so without std::move it would be copied.
    return std::move(receiver.m_body);
}

HttpResult<std::vector<std::uint8_t>> fetch_in_memory(std::shared_ptr<platform::HttpClient> client,
                                                      std::string_view url,
                                                      const MemoryFetch& fetch) {
    const auto parts = split_url(url);
    if (!parts) return http_failure("unsupported url");
    // Taken before the thread starts, so the caller's limit includes the time that takes.
    const auto started = SteadyClock::now();
    auto answer = std::make_shared<Answer>();
    HttpRequest request{*parts, fetch.user_agent, fetch.limit, fetch.step_timeout_ms,
                        fetch.deadline};
    try {
        // The thread may outlive this call after a time-out, so it captures its own shares and its
        // own request, and nothing by reference.
        std::thread([client, answer, request = std::move(request)] {
            pthread_setname_np(pthread_self(), "zv-http");
            auto result = run_http_request(*client, request);
            // Locked only to store the result. Holding the lock during the request would keep the
            // caller from returning when its wait runs out.
            const std::lock_guard lock(answer->mutex);
            answer->result = std::move(result);
            answer->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        // A thread that cannot be started becomes an ordinary failure instead of an exception.
        return http_failure(e.code().message());
    }
    std::unique_lock lock(answer->mutex);
    // The predicate also covers an answer stored before the wait begins, as well as spurious
    // wake-ups.
    if (!answer->cv.wait_until(lock, started + fetch.wait,
                               [&] { return answer->result.has_value(); })) {
        return http_failure("timed out");
    }
    return std::move(*answer->result);
}

HttpResult<std::uint64_t> http_get(platform::HttpClient& client, std::string_view url,
                                   std::uint64_t expected_size, const std::atomic<bool>& cancel,
                                   const ChunkConsumer& consume, const DownloadTimings& timings) {
    auto parts = split_url(url);
    if (!parts) return http_failure("unsupported url");
    platform::HttpOptions options;
    options.user_agent = std::string(kUserAgent);
    options.accept = "*/*";
    options.step_timeout = timings.step_timeout;
    options.read_chunk = kDownloadReadChunk;
    for (int hop = 0;; ++hop) {
        // A new receiver for each hop starts with no error, no redirect and a byte count of zero.
        DownloadReceiver receiver(expected_size, cancel, consume);
        const auto got = client.get(target_of(*parts), options, receiver);
        if (receiver.m_redirect) {
            const auto& head = *receiver.m_redirect;
            const std::string next = resolve_location(*parts, *head.location);
            // HTTPS never hands over to plain HTTP: the redirect answer then stands.
            if (parts->secure && !next.starts_with("https://")) {
                return http_failure(fmt::format("http {}", head.status));
            }
            auto next_parts = split_url(next);
            if (!next_parts) return http_failure("unsupported url");
            // At most ten requests are sent: a redirect answered at hop 9 fails here, so nine can
            // be followed. The new address has been checked by then, so a bad one is reported as
            // such.
            if (hop + 1 >= kMaxRedirects) return http_failure("too many redirects");
            // The next relative Location is resolved against this new address.
            parts = std::move(next_parts);
            continue;
        }
        if (receiver.m_error) return http_failure(*receiver.m_error);
        if (!got) {
            if (got.error().ended_short) {
                return http_failure(
                    fmt::format("incomplete download ({} of {})", receiver.m_total, expected_size));
            }
            return http_failure(failure_text(got.error()));
        }
        // Catches a transfer that the client regards as complete although too few bytes came, as
        // can happen when no length was announced. 40 bytes of 100 give "incomplete download (40
        // of 100)".
        if (receiver.m_total != expected_size) {
            return http_failure(
                fmt::format("incomplete download ({} of {})", receiver.m_total, expected_size));
        }
        return receiver.m_total;
    }
}

}  // namespace zv::desktop
