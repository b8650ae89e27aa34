#include "shell/http_gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "zv-core/logger.h"

namespace zv::shell {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kLogTarget = "zv_shell";
// A wait on the socket looks at the server's state at least this often, so that a stop ends
// every connection soon.
constexpr std::chrono::milliseconds kWaitSlice{200};

// Set on a connection's thread when the connection came in over the cap.
thread_local bool t_over_cap = false;

int poll_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), kWaitSlice).count());
}

std::string address_text(const sockaddr_storage& addr, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        port = ntohs(in.sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        port = ntohs(in6.sin6_port);
    }
    return text;
}

// One connection's socket, read through a buffer, with the deadline of the request being read.
class DeadlineStream final : public httplib::Stream {
public:
    DeadlineStream(int fd, const HttpLimits& limits, const httplib::Server& server)
        : m_fd(fd), m_limits(limits), m_server(server) {}

    // Starts the next request: its head must arrive whole before the head deadline.
    void begin_request() {
        m_in_head = true;
        m_last = 0;
        m_deadline = Clock::now() + m_limits.head;
    }

    // Waits (up to the idle limit) until the next request starts arriving.
    bool wait_for_request() {
        if (m_off < m_len) return true;
        const auto until = Clock::now() + m_limits.idle;
        while (m_server.is_running()) {
            pollfd p{m_fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, poll_ms(until));
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return false;
            if (Clock::now() >= until) return false;
        }
        return false;
    }

    bool timed_out() const { return m_timed_out; }

    bool is_readable() const override {
        if (m_off < m_len) return true;
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    bool is_writable() const override {
        pollfd p{m_fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(m_limits.write.count())) <= 0) return false;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
        // A peer that closed its end is readable with nothing to read.
        pollfd r{m_fd, POLLIN, 0};
        if (::poll(&r, 1, 0) > 0) {
            char byte;
            return ::recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
        }
        return true;
    }

    ssize_t read(char* ptr, size_t size) override {
        if (m_off == m_len && !fill()) return -1;
        const std::size_t n = std::min(size, m_len - m_off);
        std::memcpy(ptr, m_buffer.data() + m_off, n);
        m_off += n;
        if (m_in_head) track_head(ptr, n);
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        pollfd p{m_fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(m_limits.write.count())) <= 0) return -1;
        ssize_t n;
        do {
            n = ::send(m_fd, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t length = sizeof addr;
        port = 0;
        if (::getpeername(m_fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
            ip = address_text(addr, port);
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t length = sizeof addr;
        port = 0;
        if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
            ip = address_text(addr, port);
    }

    socket_t socket() const override { return m_fd; }

private:
    bool fill() {
        m_off = m_len = 0;
        while (m_server.is_running()) {
            if (Clock::now() >= m_deadline) {
                m_timed_out = true;
                return false;
            }
            pollfd p{m_fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, poll_ms(m_deadline));
            if (ready < 0 && errno != EINTR) return false;
            if (ready <= 0) continue;
            const ssize_t n = ::recv(m_fd, m_buffer.data(), m_buffer.size(), 0);
            if (n > 0) {
                m_len = static_cast<std::size_t>(n);
                return true;
            }
            if (n == 0 || (errno != EINTR && errno != EAGAIN)) return false;
        }
        return false;
    }

    // The head ends at its first empty line; from there the body has its own deadline.
    void track_head(const char* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n && m_in_head; ++i) {
            const char c = bytes[i];
            if (c == '\n' && m_last == '\n') {
                m_in_head = false;
                m_deadline = Clock::now() + m_limits.body;
            }
            if (c != '\r') m_last = c;
        }
    }

    int m_fd;
    const HttpLimits& m_limits;
    const httplib::Server& m_server;
    std::array<char, 16 * 1024> m_buffer{};
    std::size_t m_off = 0;
    std::size_t m_len = 0;
    bool m_in_head = true;
    char m_last = 0;
    bool m_timed_out = false;
    Clock::time_point m_deadline = Clock::now();
};

void refuse_busy(int fd) {
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n"
        "Connection: close\r\n\r\nbusy";
    (void)!::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Read what already came, so that closing does not reset the answer away.
    char sink[4096];
    for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
}

}  // namespace

struct detail::HttpConnections {
    std::mutex lock;
    std::condition_variable changed;
    std::size_t open = 0;

    bool opened(std::size_t limit) {
        std::lock_guard guard(lock);
        return ++open <= limit;
    }
    void closed() {
        std::lock_guard guard(lock);
        --open;
        changed.notify_all();
    }
};

namespace {

// Every connection on a thread of its own, counted; the server's stop waits for all of them.
class ConnectionThreads final : public httplib::TaskQueue {
public:
    ConnectionThreads(std::shared_ptr<detail::HttpConnections> connections, std::size_t limit)
        : m_connections(std::move(connections)), m_limit(limit) {}

    void enqueue(std::function<void()> fn) override {
        const bool over = !m_connections->opened(m_limit);
        auto connections = m_connections;
        try {
            std::thread([fn, over, connections] {
                t_over_cap = over;
                core::run_guarded("page transport connection", fn);
                connections->closed();
            }).detach();
        } catch (const std::system_error&) {
            // No thread: refused at once on this one.
            t_over_cap = true;
            core::run_guarded("page transport connection", fn);
            t_over_cap = false;
            m_connections->closed();
        }
    }

    void shutdown() override {
        std::unique_lock guard(m_connections->lock);
        m_connections->changed.wait(guard, [&] { return m_connections->open == 0; });
    }

private:
    std::shared_ptr<detail::HttpConnections> m_connections;
    std::size_t m_limit;
};

}  // namespace

GatedHttpServer::GatedHttpServer(HttpLimits limits)
    : m_limits(limits), m_connections(std::make_shared<detail::HttpConnections>()) {
    auto connections = m_connections;
    const std::size_t limit = std::max<std::size_t>(1, m_limits.connections);
    new_task_queue = [connections, limit] { return new ConnectionThreads(connections, limit); };
}

GatedHttpServer::~GatedHttpServer() = default;

void GatedHttpServer::widen_backlog() {
    const socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
}

std::size_t GatedHttpServer::open_connections() const {
    std::lock_guard guard(m_connections->lock);
    return m_connections->open;
}

bool GatedHttpServer::process_and_close_socket(socket_t sock) {
    bool ok = false;
    if (t_over_cap) {
        core::log_warn(kLogTarget, "page transport: more than {} connections; one refused",
                       m_limits.connections);
        refuse_busy(sock);
    } else {
        DeadlineStream stream(sock, m_limits, *this);
        for (std::size_t served = 0; served < keep_alive_max_count_ && is_running(); ++served) {
            if (served > 0 && !stream.wait_for_request()) break;
            stream.begin_request();
            bool closed = false;
            ok = process_request(stream, served + 1 == keep_alive_max_count_, closed, nullptr);
            if (!ok || closed) break;
        }
        if (stream.timed_out())
            core::log_debug(kLogTarget, "page transport: a request did not arrive in time");
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

}  // namespace zv::shell
