// The downloads of background removal's assets go through the program's HTTP download client.

#include "app/matting/matting.h"
#include "zv-desktop/download_client.h"

namespace zv::app {

// Passes one asset download to the HTTP client, failing before any request when there is none.
// Each piece goes to `chunk`, whose error text is wrapped as a core error and returned as the
// step's result. The caller gets the byte count or the transfer's error unchanged.
core::Result<std::uint64_t> HttpDownloader::get(const std::string& url, std::uint64_t expected_size,
                                                const std::atomic<bool>& cancel,
                                                const HttpChunk& chunk) const {
    if (!m_client) return core::fail(core::CoreError::other("no network client"));
    auto got = desktop::http_get(*m_client, url, expected_size, cancel,
                                 [&](std::span<const std::uint8_t> piece) -> desktop::HttpStep {
                                     if (auto failure = chunk(piece))
                                         return core::fail(core::CoreError::other(*failure));
                                     return {};
                                 });
    if (!got) return std::unexpected(std::move(got).error());
    return *got;
}

}  // namespace zv::app
