#include "zv-phone/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "zv-core/helper_threads.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/unicode.h"

namespace zv::phone {
namespace {

namespace target = core::log_target;

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::int64_t kIdlePollMs = 100;
constexpr std::int64_t kFailedAcceptPauseMs = 250;
// Connections taken per pass while the listener has more waiting.
constexpr int kAcceptsPerPass = 64;

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t system_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : ms;
}

std::string error_body(std::string_view word) { return fmt::format("{{\"error\":\"{}\"}}", word); }

void set_timeouts(int fd) {
    timeval tv{kSocketTimeoutMs / 1000, (kSocketTimeoutMs % 1000) * 1000};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void set_nonblocking(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) (void)fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// Reads what is there within the deadline (and within one socket time-out): the byte count, 0 at
// the end of the stream, -1 on an error or when time ran out.
long read_before(int fd, void* buf, std::size_t size, std::int64_t deadline) {
    for (;;) {
        const std::int64_t left = deadline - steady_ms();
        if (left <= 0) return -1;
        pollfd p{fd, POLLIN, 0};
        const int ready =
            poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, kSocketTimeoutMs)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return -1;
        const ssize_t got = recv(fd, buf, size, 0);
        if (got < 0 && errno == EINTR) continue;
        return got < 0 ? -1 : static_cast<long>(got);
    }
}

// Stops sending and leaves the connection to the accept thread, which reads what the peer still
// sends until it closes, the cap or the time limit, so that closing does not reset a connection
// whose peer is still writing and the response already sent reaches it.
void linger(PhoneServerState& state, int fd, std::size_t cap) {
    (void)shutdown(fd, SHUT_WR);
    set_nonblocking(fd, true);
    {
        std::lock_guard guard(state.linger_lock);
        if (state.accepting && state.lingering.load() < kMaxLingering) {
            state.lingering.fetch_add(1);
            state.handed.push_back({fd, steady_ms() + kDrainMs, cap, 0});
            return;
        }
    }
    ::close(fd);
}

// Closes after a response: with request bytes left unread, only once the peer is done sending
// (bounded); otherwise at once, after taking what already arrived, so the close sends no reset.
void finish(PhoneServerState& state, int fd, bool unread) {
    if (unread) {
        linger(state, fd, kDrainBytes);
        return;
    }
    (void)shutdown(fd, SHUT_WR);
    std::array<char, 4096> scratch;
    for (int i = 0; i < 16; ++i) {
        if (recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT) <= 0) break;
    }
    ::close(fd);
}

bool send_all(int fd, std::string_view bytes, int flags) {
    while (!bytes.empty()) {
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | flags);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string peer_text(const sockaddr_storage& addr) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    } else if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    }
    return text;
}

bool local_ipv4(std::uint32_t a) {
    const auto in = [a](std::uint32_t net, int bits) {
        return (a >> (32 - bits)) == (net >> (32 - bits));
    };
    return in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x7F000000, 8) ||
           in(0xA9FE0000, 16);
}

// What the upload path answers.
struct Reply {
    std::uint16_t status = 200;
    std::string body;
    bool unread = false;  // request bytes were left unread
};

Reply refuse(std::uint16_t status, std::string_view word, bool unread = true) {
    return {status, error_body(word), unread};
}

struct HttpRequest {
    std::string method;
    std::string path;
    Headers headers;
    std::string_view body_prefix;
};

// First occurrence, trimmed, read as an unsigned decimal.
std::optional<std::uint64_t> header_number(const Headers& headers, std::string_view name) {
    const auto value = find_header(headers, name);
    if (!value) return std::nullopt;
    return parse_decimal_u64(*value);
}

// Whether the peer is still under the rate limit; counts the request when it is.
bool admit_upload(PhoneServerState& state, const std::string& peer) {
    const std::int64_t now = state.now_ms();
    std::lock_guard guard(state.rate_lock);
    auto it = state.rate.find(peer);
    if (it == state.rate.end()) it = state.rate.emplace(peer, std::deque<std::int64_t>()).first;
    auto& times = it->second;
    const auto old = [now](std::int64_t t) {
        return std::max<std::int64_t>(now - t, 0) >= kRateWindowMs;
    };
    while (!times.empty() && old(times.front())) times.pop_front();
    // Times are appended in order of arrival; a clock turned back leaves younger ones behind.
    std::erase_if(times, old);
    if (times.size() >= kRateLimitRequests) return false;
    times.push_back(now);
    if (state.rate.size() > kRateSweepPeers) {
        std::erase_if(state.rate, [&](const auto& entry) {
            return std::all_of(entry.second.begin(), entry.second.end(), old);
        });
    }
    return true;
}

Reply receive_phone_upload(const HttpRequest& request, int fd, const std::string& peer,
                           PhoneServerState& state, bool sealed) {
    // 1. Rate.
    if (!admit_upload(state, peer)) return refuse(429, "too_many");
    // 2. Time and nonce.
    const auto time = header_number(request.headers, "x-zv-time");
    const std::string nonce(
        core::trim_unicode(find_header(request.headers, "x-zv-nonce").value_or("")));
    // 3. Authentication.
    if (sealed) {
        if (!time || nonce.empty()) return refuse(401, "unauthorized");
    } else if (!check_phone_token(request.headers, state.key)) {
        return refuse(401, "unauthorized");
    }
    // 4. Framing.
    if (find_header(request.headers, "transfer-encoding")) return refuse(411, "length_required");
    const auto length = header_number(request.headers, "content-length");
    if (!length) return refuse(411, "length_required");
    if (*length == 0) return refuse(400, "bad_request");
    if (*length > kMaxUploadBytes) return refuse(413, "too_large");
    // 5. Body.
    if (request.body_prefix.size() > *length) return refuse(400, "bad_request");
    Bytes body;
    body.reserve(static_cast<std::size_t>(*length));
    body.insert(body.end(), request.body_prefix.begin(), request.body_prefix.end());
    const std::int64_t deadline =
        steady_ms() + state.body_deadline_ms +
        static_cast<std::int64_t>(*length * 1000 / kMinBodyBytesPerSecond);
    std::array<std::uint8_t, 64 * 1024> chunk;
    while (body.size() < *length) {
        const std::size_t want = std::min<std::size_t>(chunk.size(), *length - body.size());
        const long got = read_before(fd, chunk.data(), want, deadline);
        if (got <= 0) return refuse(400, "incomplete");
        body.insert(body.end(), chunk.begin(), chunk.begin() + got);
    }
    // 6. Name and device as received.
    const std::string raw_name(find_header(request.headers, "x-zv-name").value_or(""));
    const std::string raw_device(find_header(request.headers, "x-zv-device").value_or(""));
    // 7. The seal and the replay check.
    if (sealed) {
        if (!open_sealed_upload(state.key, nonce, *time, raw_name, raw_device, body))
            return refuse(401, "unauthorized", false);
        bool fresh = false;
        {
            std::lock_guard guard(state.replay->lock);
            fresh = check_replay(state.replay->cache, nonce, *time, state.now_ms());
        }
        if (!fresh) return refuse(409, "replayed", false);
    }
    // 8. Type.
    if (sniff_image_type(body) == ImageType::Unsupported) return refuse(415, "unsupported", false);
    // 9, 10. The handler.
    PhoneUpload upload{std::move(body), truncate_chars(decode_header_text(raw_name), kMaxNameChars),
                       truncate_chars(decode_header_text(raw_device), kMaxDeviceChars), peer};
    UploadResult result;
    try {
        result = state.handler ? state.handler(std::move(upload))
                               : UploadResult(std::unexpected(UploadFailure{500, "failed"}));
    } catch (...) {
        result = std::unexpected(UploadFailure{500, "failed"});
    }
    if (result) return {200, "{\"ok\":true}", false};
    return refuse(result.error().status, result.error().word, false);
}

// Counts a request as finished however its thread leaves.
struct ActiveSlot {
    PhoneServerState& state;
    ~ActiveSlot() { state.active.fetch_sub(1); }
};

void phone_accept_loop(int listener, std::shared_ptr<PhoneServerState> state,
                       std::shared_ptr<std::atomic<bool>> stop) {
    std::vector<LingeringConnection> lingering;
    std::vector<pollfd> fds;
    std::array<char, 16 * 1024> scratch;
    while (!stop->load()) {
        {
            std::lock_guard guard(state->linger_lock);
            lingering.insert(lingering.end(), state->handed.begin(), state->handed.end());
            state->handed.clear();
        }
        fds.assign(1, pollfd{listener, POLLIN, 0});
        for (const auto& l : lingering) fds.push_back({l.fd, POLLIN, 0});
        (void)poll(fds.data(), fds.size(), static_cast<int>(kIdlePollMs));
        // Answers already written: read what follows until the peer closes or time is up.
        const std::int64_t now = steady_ms();
        for (std::size_t i = 0; i < lingering.size();) {
            LingeringConnection& l = lingering[i];
            bool done = now >= l.until_ms;
            while (!done) {
                const ssize_t got = recv(l.fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
                if (got > 0) {
                    l.read += static_cast<std::size_t>(got);
                    done = l.read >= l.cap;
                } else {
                    done = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
                    break;
                }
            }
            if (done) {
                ::close(l.fd);
                state->lingering.fetch_sub(1);
                lingering[i] = lingering.back();
                lingering.pop_back();
            } else {
                ++i;
            }
        }
        if (stop->load()) break;
        for (int n = 0; n < kAcceptsPerPass; ++n) {
            sockaddr_storage addr{};
            socklen_t len = sizeof addr;
            const int fd =
                accept4(listener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                core::log_warn(target::kCorePhoneServer, "phone receiver accept: {}",
                               std::strerror(errno));
                (void)poll(nullptr, 0, static_cast<int>(kFailedAcceptPauseMs));
                break;
            }
            if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) {
                ::close(fd);
                core::log_warn(target::kCorePhoneServer, "phone receiver accept: {}",
                               "peer address is neither IPv4 nor IPv6");
                (void)poll(nullptr, 0, static_cast<int>(kFailedAcceptPauseMs));
                break;
            }
            set_nonblocking(fd, false);
            std::string peer = peer_text(addr);
            if (!is_local_peer(peer)) {
                ::close(fd);
                continue;
            }
            if (state->active.load() >= kMaxActiveRequests) {
                set_nonblocking(fd, true);
                (void)write_http_status(fd, 503, kJson, error_body("busy"));
                linger(*state, fd, kBusyDrainBytes);
                continue;
            }
            state->active.fetch_add(1);
            const bool started = core::start_helper_thread(
                target::kCorePhoneServer, [fd, peer = std::move(peer), state] {
                    pthread_setname_np(pthread_self(), "zv-phone-req");
                    handle_phone_connection(fd, peer, state);
                });
            if (!started) {
                state->active.fetch_sub(1);
                ::close(fd);
            }
        }
    }
    {
        std::lock_guard guard(state->linger_lock);
        state->accepting = false;
        lingering.insert(lingering.end(), state->handed.begin(), state->handed.end());
        state->handed.clear();
    }
    for (const auto& l : lingering) ::close(l.fd);
    state->lingering.fetch_sub(lingering.size());
    state.reset();
    ::close(listener);
}

}  // namespace

std::int64_t PhoneServerState::now_ms() const { return clock ? clock() : system_ms(); }

PhoneServer& PhoneServer::operator=(PhoneServer&& other) noexcept {
    if (this != &other) {
        stop_phone_server(*this);
        m_port = other.m_port;
        m_stop = std::move(other.m_stop);
        m_state = std::move(other.m_state);
        m_thread = std::move(other.m_thread);
    }
    return *this;
}

PhoneServer::~PhoneServer() { stop_phone_server(*this); }

core::Result<PhoneServer> start_phone_server(std::uint16_t port, PhoneServerConfig config) {
    in_addr bind_ip{};
    if (inet_pton(AF_INET, config.bind_address.c_str(), &bind_ip) != 1)
        return core::fail(core::CoreError::from_errno(EINVAL));
    const unsigned attempts = port == 0 ? 1 : kPortAttempts;
    int listener = -1;
    int last_error = 0;
    for (unsigned i = 0; i < attempts && listener < 0; ++i) {
        const auto p = static_cast<std::uint16_t>(std::min<unsigned>(port + i, 65'535));
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        // A stopped server's port can be bound again at once, past its closed connections.
        const int reuse = 1;
        (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(p);
        addr.sin_addr = bind_ip;
        if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(fd, kListenBacklog) != 0) {
            last_error = errno;
            ::close(fd);
            continue;
        }
        listener = fd;
    }
    if (listener < 0) return core::fail(core::CoreError::from_errno(last_error));
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        const int err = errno;
        ::close(listener);
        return core::fail(core::CoreError::from_errno(err));
    }
    const int flags = fcntl(listener, F_GETFL, 0);
    if (flags < 0 || fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(listener);
        return core::fail(core::CoreError::from_errno(err));
    }
    auto state = std::make_shared<PhoneServerState>();
    state->key = std::move(config.key);
    state->page = std::move(config.page);
    state->info = std::move(config.info);
    state->handler = std::move(config.handler);
    state->replay = config.replay ? std::move(config.replay) : std::make_shared<ReplayGuard>();
    state->clock = std::move(config.clock);
    state->head_deadline_ms = config.head_deadline_ms;
    state->body_deadline_ms = config.body_deadline_ms;

    PhoneServer server;
    server.m_port = ntohs(bound.sin_port);
    server.m_stop = std::make_shared<std::atomic<bool>>(false);
    server.m_state = state;
    try {
        server.m_thread = std::thread(phone_accept_loop, listener, state, server.m_stop);
    } catch (const std::system_error& e) {
        ::close(listener);
        return core::fail(core::CoreError::io_error(e.code()));
    }
    pthread_setname_np(server.m_thread.native_handle(), "zv-phone");
    core::log_info(target::kCorePhoneServer, "phone receiver listening on port {}", server.m_port);
    return server;
}

void stop_phone_server(PhoneServer& server) {
    if (server.m_stop) server.m_stop->store(true);
    if (server.m_thread.joinable()) {
        if (server.m_thread.get_id() == std::this_thread::get_id())
            server.m_thread.detach();
        else
            server.m_thread.join();
    }
    server.m_state.reset();
}

bool is_local_peer(std::string_view address) {
    const std::string text(address);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return local_ipv4(ntohl(v4.s_addr));
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
    const std::uint8_t* b = v6.s6_addr;
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, kMapped, 12) == 0) {
        return local_ipv4((std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
                          (std::uint32_t{b[14]} << 8) | b[15]);
    }
    static constexpr std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, kLoopback, 16) == 0) return true;
    if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
    return false;
}

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 409:
            return "Conflict";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

core::Status write_http_status(int fd, std::uint16_t status, std::string_view content_type,
                               std::string_view body) {
    const std::string head = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n"
        "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
        "Referrer-Policy: no-referrer\r\nContent-Security-Policy: default-src 'none'; "
        "script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src blob: data:; "
        "connect-src 'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'\r\n\r\n",
        status, reason_phrase(status), content_type, body.size());
    if (!send_all(fd, head, 0))
        return core::fail(core::CoreError::from_errno(errno ? errno : EPIPE));
    if (!send_all(fd, body, 0))
        return core::fail(core::CoreError::from_errno(errno ? errno : EPIPE));
    return {};
}

void handle_phone_connection(int fd, std::string peer, std::shared_ptr<PhoneServerState> state) {
    ActiveSlot slot{*state};
    set_timeouts(fd);
    const std::int64_t head_deadline = steady_ms() + state->head_deadline_ms;
    std::string buffer;
    buffer.reserve(kMaxHeadBytes);
    std::array<char, kHeadReadBytes> chunk;
    HeadParse parsed;
    for (;;) {
        // The head buffer never holds more than the head may take, so where the reads happen to
        // split the bytes does not change what is accepted.
        const std::size_t want = std::min(kHeadReadBytes, kMaxHeadBytes - buffer.size());
        const long got = want == 0 ? -1 : read_before(fd, chunk.data(), want, head_deadline);
        if (got > 0) {
            buffer.append(chunk.data(), static_cast<std::size_t>(got));
            parsed = parse_request_head(buffer);
            if (parsed.state == HeadState::Complete) break;
            if (parsed.state == HeadState::Incomplete && buffer.size() < kMaxHeadBytes) continue;
        }
        (void)write_http_status(fd, 400, kJson, error_body("bad_request"));
        finish(*state, fd, true);
        return;
    }
    HttpRequest request;
    request.method = std::move(parsed.head.method);
    const std::string& target = parsed.head.target;
    request.path = target.substr(0, target.find('?'));
    request.headers = std::move(parsed.head.headers);
    request.body_prefix = std::string_view(buffer).substr(parsed.head.length);

    Reply reply;
    const std::string& m = request.method;
    const std::string& p = request.path;
    if (m == "GET" && (p == "/" || p == "/index.html")) {
        if (write_http_status(fd, 200, kHtml, state->page))
            finish(*state, fd, false);
        else
            ::close(fd);
        return;
    }
    if (m == "GET" && p == "/zv/v1/hello") {
        if (check_phone_token(request.headers, state->key) ||
            check_phone_proof(request.headers, state->key, state->now_ms()))
            reply = {200, state->info, false};
        else
            reply = refuse(401, "unauthorized");
    } else if (m == "POST" && (p == "/zv/v1/image" || p == "/zv/v1/sealed")) {
        reply = receive_phone_upload(request, fd, peer, *state, p == "/zv/v1/sealed");
    } else {
        reply = refuse(404, "not_found");
    }
    if (write_http_status(fd, reply.status, kJson, reply.body))
        finish(*state, fd, reply.unread);
    else
        ::close(fd);
}

}  // namespace zv::phone
