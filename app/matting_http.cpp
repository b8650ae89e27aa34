// The downloads of background removal's assets over libcurl: HTTPS (plain HTTP too, for the
// loopback servers of tests), redirects followed, the body handed on in arrival order, a cancel
// flag read before every piece, and the size checked against the one expected.

#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

#include "app/matting.h"

namespace zv::app {

namespace {

struct Transfer {
    const std::atomic<bool>* cancel = nullptr;
    const HttpChunk* chunk = nullptr;
    std::uint64_t expected = 0;
    std::uint64_t received = 0;
    std::optional<std::string> error;  // the consumer's or our own reason to stop
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t.cancel->load()) {
        t.error = "cancelled";
        return 0;
    }
    if (t.received + n > t.expected) {
        t.error = fmt::format("more than the expected {} bytes", t.expected);
        return 0;
    }
    if (auto failure = (*t.chunk)(std::span(reinterpret_cast<const std::uint8_t*>(data), n))) {
        t.error = std::move(*failure);
        return 0;
    }
    t.received += n;
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.cancel->load()) {
        t.error = "cancelled";
        return 1;
    }
    return 0;
}

}  // namespace

HttpGet curl_http_get() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return [](const std::string& url, std::uint64_t expected_size,
              const std::atomic<bool>& cancel,
              const HttpChunk& chunk) -> std::expected<std::uint64_t, std::string> {
        if (cancel.load()) return std::unexpected(std::string("cancelled"));
        CURL* curl = curl_easy_init();
        if (!curl) return std::unexpected(std::string("no HTTP session"));
        Transfer t{&cancel, &chunk, expected_size, 0, std::nullopt};
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
        // A transfer that stalls below 1 byte a second for 60 s ends.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 262'144L);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "Zarvelle");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
        const CURLcode code = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        if (t.error) return std::unexpected(*t.error);
        if (code != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(code)));
        if (t.received != expected_size)
            return std::unexpected(
                fmt::format("size {} instead of {}", t.received, expected_size));
        return t.received;
    };
}

}  // namespace zv::app
