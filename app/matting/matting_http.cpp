// The downloads of background removal's assets go through the program's HTTP download client.

#include "app/matting/matting.h"
#include "zv-desktop/download_client.h"

namespace zv::app {

HttpGet program_http_get(std::shared_ptr<platform::HttpClient> client) {
    if (!client) {
        return [](const std::string&, std::uint64_t, const std::atomic<bool>&,
                  const HttpChunk&) -> std::expected<std::uint64_t, std::string> {
            return std::unexpected(std::string("no network client"));
        };
    }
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
