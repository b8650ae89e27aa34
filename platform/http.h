#pragma once
// One plain HTTP GET, as the system's network stack performs it: connect (with TLS and the
// certificate check when secure), send, receive the head, then the body in chunks. The stack never
// follows a redirect, keeps no cookies, sends no credentials and opens a fresh connection per
// request; sizes, redirects, deadlines and cancellation are the caller's
// (zv-desktop/download_client.h).

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace zv::platform {

struct HttpTarget {
    std::string host;  // as written in the address (a bracketed IPv6 address keeps its brackets)
    std::uint16_t port = 0;
    bool secure = false;
    std::string path;  // from the first "/", query included
};

struct HttpOptions {
    std::string user_agent;
    std::string accept;  // the one accepted media type
    // Longest wait for the connection and for each step after it while no byte moves.
    std::chrono::milliseconds step_timeout{30'000};
    std::size_t read_chunk = 8192;  // largest chunk handed to the receiver
};

struct HttpHead {
    std::uint32_t status = 0;
    std::optional<std::uint64_t> content_length;
    std::optional<std::string> location;
};

// What the stack says about the exchange as it goes. Each answer false stops the request at once.
class HttpReceiver {
public:
    virtual ~HttpReceiver() = default;
    virtual bool head(const HttpHead& head) = 0;
    virtual bool body(std::span<const std::uint8_t> chunk) = 0;
    // Asked between waits for the network (at least every few tens of milliseconds), so that a
    // deadline or a cancel flag is seen while nothing arrives.
    virtual bool waiting() = 0;
};

// Secure: the secure connection could not be set up (the handshake, or the server's certificate
// is not trusted for its name).
enum class HttpStage : std::uint8_t { Connect, Secure, Send, Response, Read };

struct HttpFailure {
    HttpStage stage = HttpStage::Connect;
    std::uint32_t code = 0;    // the stack's own error number
    bool ended_short = false;  // the peer closed before the announced length
    std::string detail;        // the stack's description, for the log
};

enum class HttpEnd : std::uint8_t { Complete, Stopped };

class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual std::expected<HttpEnd, HttpFailure> get(const HttpTarget& target,
                                                    const HttpOptions& options,
                                                    HttpReceiver& receiver) = 0;
};

}  // namespace zv::platform
