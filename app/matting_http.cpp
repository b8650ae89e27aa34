// The downloads of background removal's assets go through the program's HTTP download client.

#include "app/matting.h"
#include "platform/linux/curl_http.h"
#include "zv-core/desktop/http.h"

namespace zv::app {

// Builds a download function around one curl client. The returned lambda shares ownership of it,
// so the client outlives this call and serves every copy of the function. Each piece goes to
// `chunk`, whose error text becomes the step's failure; otherwise an empty step is returned.
HttpGet program_http_get() {
    auto client = std::make_shared<platform::linux_os::CurlHttpClient>();
    return [client](const std::string& url, std::uint64_t expected_size,
                    const std::atomic<bool>& cancel,
                    const HttpChunk& chunk) -> std::expected<std::uint64_t, std::string> {
        return desktop::http_get(*client, url, expected_size, cancel,
                                 [&](std::span<const std::uint8_t> piece) -> desktop::HttpStep {
                                     if (auto failure = chunk(piece))
                                         return std::unexpected(std::move(*failure));
                                     return {};
                                 });
    };
}

}  // namespace zv::app
