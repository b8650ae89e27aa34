// zv-http-gate.so: the page-test transport's HTTP server (http_gate.h) over cpp-httplib, with
// every connection on a thread of its own and held to its deadlines.

#include "shell/http_gate_module.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace zv::shell {
namespace {

using Clock = std::chrono::steady_clock;
// A wait on the socket looks at the server's state at least this often, so that a stop ends
// every connection soon.
constexpr std::chrono::milliseconds kWaitSlice{200};

// Set on a connection's thread when the connection came in over the cap.
thread_local bool t_over_cap = false;

// How long one poll() may sleep: the time left, held between 0 and kWaitSlice. With 3 s left it
// gives 200, with 70 ms left 70, past the deadline 0, so callers must loop and check the deadline
// themselves.
int poll_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), kWaitSlice).count());
}

// For a family other than IPv4 and IPv6 the text is empty and `port` keeps its value, which is why
// the callers set it to 0 first.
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
        // Bytes read along with the previous request have left the socket, so poll() would not
        // report them.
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
            // MSG_PEEK leaves the byte in the socket for fill(); 0 means the peer closed.
            return ::recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
        }
        return true;
    }

    ssize_t read(char* ptr, size_t size) override {
        // The socket is read only when the buffer is used up, so fewer than `size` bytes may come
        // back. Every failure of fill(), the end of the connection among them, gives -1.
        if (m_off == m_len && !fill()) return -1;
        const std::size_t n = std::min(size, m_len - m_off);
        std::memcpy(ptr, m_buffer.data() + m_off, n);
        m_off += n;
        // Tracked as bytes are handed out, not as they arrive, so a next request waiting in the
        // same buffer is not taken for part of this head.
        if (m_in_head) track_head(ptr, n);
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        pollfd p{m_fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(m_limits.write.count())) <= 0) return -1;
        ssize_t n;
        do {
            // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE, which by
            // default ends the process.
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
    // Discards the buffer, so it may be called only when m_off equals m_len. Arriving bytes do not
    // move the deadline: with a head limit of 5 s, a client sending one byte a second is cut off
    // after 5 s.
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
        // Carriage returns are skipped, so CR LF and bare LF line ends both work. In "A: b", CR
        // LF, CR LF, m_last goes from 'b' to the first line feed; the second line feed meets it,
        // and the body's deadline starts.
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

// Must not block: when no thread can be started, enqueue() runs the refusal on its own calling
// thread.
void refuse_busy(int fd) {
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n"
        "Connection: close\r\n\r\nbusy";
    (void)!::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Read what already came, so that closing does not reset the answer away.
    char sink[4096];
    // At most 16 reads of 4096 bytes, 64 KiB in all, so a client that keeps sending cannot hold
    // the thread here.
    for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
}

// Held through a shared_ptr by the server, the task queue and the connection threads, so a
// detached thread can finish closed() even when the queue has gone.
struct HttpConnections {
    std::mutex lock;
    std::condition_variable changed;
    std::size_t open = 0;

    bool opened(std::size_t limit) {
        std::lock_guard guard(lock);
        // Counts the connection even when it is over the limit, so each call needs its closed().
        // With a limit of 2, the third connection raises the count to 3 and gets false.
        return ++open <= limit;
    }
    void closed() {
        std::lock_guard guard(lock);
        --open;
        changed.notify_all();
    }
};

// Every connection on a thread of its own, counted; the server's stop waits for all of them.
class ConnectionThreads final : public httplib::TaskQueue {
public:
    ConnectionThreads(std::shared_ptr<HttpConnections> connections, std::size_t limit,
                      HttpGateHost& host)
        : m_connections(std::move(connections)), m_limit(limit), m_host(host) {}

    void enqueue(std::function<void()> fn) override {
        const bool over = !m_connections->opened(m_limit);
        // The thread captures copies instead of `this`, because the queue may be destroyed once
        // shutdown() sees a count of 0. `fn` is copied too, as the catch below needs it when no
        // thread starts.
        auto connections = m_connections;
        HttpGateHost* host = &m_host;
        try {
            std::thread([fn, over, connections, host] {
                t_over_cap = over;
                host->guarded("page transport connection", fn);
                // Comes last, since from here on the stop no longer waits for this thread and the
                // host may go.
                connections->closed();
            }).detach();
        } catch (const std::system_error&) {
            // No thread: refused at once on this one.
            t_over_cap = true;
            m_host.guarded("page transport connection", fn);
            t_over_cap = false;
            // Gives back the count taken by opened(); the thread that would have done it never
            // began.
            m_connections->closed();
        }
    }

    // Waits with no time limit, so handlers and streams have to come to an end for a stop to
    // finish.
    void shutdown() override {
        std::unique_lock guard(m_connections->lock);
        m_connections->changed.wait(guard, [&] { return m_connections->open == 0; });
    }

private:
    std::shared_ptr<HttpConnections> m_connections;
    std::size_t m_limit;
    HttpGateHost& m_host;
};

// The server: httplib's, reading each connection through a DeadlineStream on a thread of its own.
class GatedHttpServer final : public httplib::Server {
public:
    // The limits are copied, and the streams refer to that copy; `host` is kept by reference and
    // must outlive the server.
    GatedHttpServer(const HttpLimits& limits, HttpGateHost& host)
        : m_limits(limits), m_host(host), m_connections(std::make_shared<HttpConnections>()) {
        auto connections = m_connections;
        // A limit of 0 would refuse every connection, so at least one is let in.
        const std::size_t limit = std::max<std::size_t>(1, m_limits.connections);
        HttpGateHost* target = &m_host;
        new_task_queue = [connections, limit, target] {
            return new ConnectionThreads(connections, limit, *target);
        };
    }

    // Once bound: room for many connections waiting to be accepted, so that a burst of them
    // never leaves a page's connection to the kernel's one-second retry.
    void widen_backlog() {
        const socket_t sock = svr_sock_;
        if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
    }

private:
    bool process_and_close_socket(socket_t sock) override;

    HttpLimits m_limits;
    HttpGateHost& m_host;
    std::shared_ptr<HttpConnections> m_connections;
};

// Serves one connection from its first request to its close. It owns the socket, so the refusal
// and the normal way must both reach the shutdown and close at the end.
bool GatedHttpServer::process_and_close_socket(socket_t sock) {
    bool ok = false;
    if (t_over_cap) {
        m_host.log(HttpGateHost::Level::Warn, "page transport: more than " +
                                                  std::to_string(m_limits.connections) +
                                                  " connections; one refused");
        refuse_busy(sock);
    } else {
        DeadlineStream stream(sock, m_limits, *this);
        for (std::size_t served = 0; served < keep_alive_max_count_ && is_running(); ++served) {
            // The first request gets no idle wait; its head deadline starts right away.
            if (served > 0 && !stream.wait_for_request()) break;
            stream.begin_request();
            bool closed = false;
            // The second argument tells httplib that this is the last request allowed on the
            // connection: with a maximum of 3, when `served` is 2.
            ok = process_request(stream, served + 1 == keep_alive_max_count_, closed, nullptr);
            if (!ok || closed) break;
        }
        if (stream.timed_out())
            m_host.log(HttpGateHost::Level::Debug,
                       "page transport: a request did not arrive in time");
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

// A request of httplib's as the shell's handlers read it.
class RequestView final : public HttpRequest {
public:
    // Holds a reference, so the string views it gives out last only as long as httplib's request;
    // a handler that keeps one for later has to copy it.
    explicit RequestView(const httplib::Request& req) : m_req(req) {}

    std::string_view method() const override { return m_req.method; }
    std::string_view path() const override { return m_req.path; }
    std::string_view target() const override { return m_req.target; }
    std::string_view body() const override { return m_req.body; }
    std::optional<std::string_view> header(std::string_view name) const override {
        const auto found = m_req.headers.equal_range(std::string(name));
        if (found.first == found.second) return std::nullopt;
        return std::string_view(found.first->second);
    }
    void each_header(
        const std::function<void(std::string_view, std::string_view)>& visit) const override {
        for (const auto& [name, value] : m_req.headers) visit(name, value);
    }
    std::string param(std::string_view name) const override {
        return m_req.get_param_value(std::string(name));
    }
    std::string match(std::size_t index) const override {
        // Index 0 is the whole match, 1 the pattern's first group.
        return index < m_req.matches.size() ? m_req.matches[index].str() : std::string();
    }

private:
    const httplib::Request& m_req;
};

class SinkView final : public HttpSink {
public:
    explicit SinkView(httplib::DataSink& sink) : m_sink(sink) {}
    bool write(std::string_view bytes) override { return m_sink.write(bytes.data(), bytes.size()); }
    // is_writable may be an empty function, which would throw when called; the sink then counts as
    // writable.
    bool writable() override { return !m_sink.is_writable || m_sink.is_writable(); }
    void done() override { m_sink.done(); }

private:
    httplib::DataSink& m_sink;
};

// The shell's answer into httplib's response.
void answer_with(HttpResponse&& answer, httplib::Response& res) {
    res.status = answer.status;
    for (auto& [name, value] : answer.headers) res.set_header(name, value);
    if (answer.stream) {
        // httplib calls the provider repeatedly, after the handler has returned, until the stream
        // calls done() or returns false. The stream must therefore own, or keep alive, whatever it
        // uses.
        res.set_chunked_content_provider(
            answer.content_type,
            [stream = std::move(answer.stream)](std::size_t, httplib::DataSink& sink) {
                SinkView view(sink);
                return stream(view);
            },
            [ended = std::move(answer.stream_ended)](bool success) {
                if (ended) ended(success);
            });
    } else if (!answer.content_type.empty() || !answer.body.empty()) {
        // The empty string only sets the content type; moving the body in afterwards spares a
        // copy.
        res.set_content(std::string(), answer.content_type);
        res.body = std::move(answer.body);
    }
}

// The connection threads share this one handler and may call it at the same time, so it must allow
// for that. Each call gets an answer of its own.
httplib::Server::Handler route(HttpGate::Handler handler) {
    return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        const RequestView view(req);
        HttpResponse answer;
        handler(view, answer);
        answer_with(std::move(answer), res);
    };
}

class HttplibGate final : public HttpGate {
public:
    HttplibGate(const HttpLimits& limits, HttpGateHost& host) : m_server(limits, host) {}
    // A thread still joinable when m_listener is destroyed would end the program.
    ~HttplibGate() override { stop(); }

    void set_gate(Gate gate) override {
        m_server.set_pre_routing_handler(
            [gate = std::move(gate)](const httplib::Request& req, httplib::Response& res) {
                const RequestView view(req);
                HttpResponse answer;
                // False sends the request on to its route, and whatever the gate put in `answer`
                // is dropped.
                if (!gate(view, answer)) return httplib::Server::HandlerResponse::Unhandled;
                answer_with(std::move(answer), res);
                return httplib::Server::HandlerResponse::Handled;
            });
    }
    void set_max_body(std::size_t bytes) override { m_server.set_payload_max_length(bytes); }
    void set_keep_alive_max_count(std::size_t count) override {
        m_server.set_keep_alive_max_count(count);
    }
    void get(std::string pattern, Handler handler) override {
        m_server.Get(pattern, route(std::move(handler)));
    }
    void post(std::string pattern, Handler handler) override {
        m_server.Post(pattern, route(std::move(handler)));
    }

    std::uint16_t bind() override {
        // Loopback only, so other machines cannot connect; the system picks a free port.
        const int port = m_server.bind_to_any_port("127.0.0.1");
        if (port <= 0) return 0;
        m_server.widen_backlog();
        return static_cast<std::uint16_t>(port);
    }

    void run() override {
        m_listener = std::thread([this] {
            m_server.listen_after_bind();
            // Set even when the loop ends before run() has seen it running, so that the wait there
            // cannot go on forever.
            m_listener_done = true;
        });
        pthread_setname_np(m_listener.native_handle(), "zv-shell-http");
        // A stop that comes before the loop runs would be lost, so the loop must be running first.
        while (!m_server.is_running() && !m_listener_done) std::this_thread::yield();
    }

    // A second call finds no thread to join and is harmless. A connection's handler must not call
    // this: the join waits for the listener, which waits for every connection to close.
    void stop() override {
        m_server.stop();
        if (m_listener.joinable()) m_listener.join();
    }

private:
    GatedHttpServer m_server;
    std::thread m_listener;
    std::atomic<bool> m_listener_done{false};
};

// A text that is too long is cut and still ends with a zero byte: size 10 leaves room for 9
// characters.
void report(char* error, std::size_t size, const std::string& text) {
    if (error && size > 0) std::snprintf(error, size, "%s", text.c_str());
}

}  // namespace
}  // namespace zv::shell

// Gives the caller a gate to own, or null with the reason in `error`. `host` must outlive the
// gate; `limits` is needed only during the call.
extern "C" __attribute__((visibility("default"))) zv::shell::HttpGate* zv_http_gate_open(
    int interface, const zv::shell::HttpLimits* limits, zv::shell::HttpGateHost* host, char* error,
    std::size_t error_size) {
    using namespace zv::shell;
    // Checked before `limits` and `host` are touched, as both sides agree on their layout only
    // under the same interface number.
    if (interface != kHttpGateInterface) {
        report(error, error_size,
               "the module has interface " + std::to_string(kHttpGateInterface) + ", the program " +
                   std::to_string(interface));
        return nullptr;
    }
    try {
        return new HttplibGate(*limits, *host);
    } catch (const std::exception& e) {
        report(error, error_size, e.what());
    } catch (...) {
        report(error, error_size, "the server could not be made");
    }
    return nullptr;
}
