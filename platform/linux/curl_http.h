#pragma once
// The network stack of this build: libcurl, one easy handle per request driven on the caller's
// thread, so the receiver is asked between waits. Certificates are always checked; the one option
// a test may set is the certificate authority to trust in place of the system's.

#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/http.h"

namespace zv::platform::linux_os {

struct CurlHttpOptions {
    // Tests only: a PEM file of the authority that signed a loopback server's certificate. The
    // peer and host checks stay on.
    std::optional<std::filesystem::path> test_ca_file;
    // Longest wait for the network before the receiver is asked again.
    std::chrono::milliseconds poll{20};
};

class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(CurlHttpOptions options = {});
    std::expected<HttpEnd, HttpFailure> get(const HttpTarget& target, const HttpOptions& options,
                                            HttpReceiver& receiver) override;

private:
    CurlHttpOptions m_options;
};

}  // namespace zv::platform::linux_os
