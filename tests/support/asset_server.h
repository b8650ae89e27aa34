/*
 * A background thread accepts connections, reads each request's path, answers from a map of bodies
 * and closes the socket. The test thread steers it through flags guarded by one mutex, and one
 * condition variable carries the news both ways: the server reports that it has stopped mid-body,
 * the test tells it to continue. A hold is looked up when a request arrives, so it has to be set
 * before the download starts. Destruction releases a held body and joins the thread.
 */
#pragma once
// A loopback HTTP server for download tests: serves fixed bodies by path, one connection at a
// time, and can hold a body after a given number of bytes until the test lets it go on, so that
// the test acts while a download is in its middle.
//
//     AssetServer server({{"/a", bytes}});
//     server.hold("/a", 65536);          // stop after 64 KiB
//     server.wait_held();                 // ... the download is under way
//     server.release();

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace zv::test {

class AssetServer {
public:
    explicit AssetServer(std::map<std::string, std::string> bodies) : m_bodies(std::move(bodies)) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_listen, 8);
        // Port 0 was bound, so the kernel picked a free port; it is read back here, before the
        // thread starts, which lets url() read it without the lock.
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    AssetServer(const AssetServer&) = delete;
    AssetServer& operator=(const AssetServer&) = delete;
    ~AssetServer() {
        {
            // Both flags are needed: m_released ends the wait of a held body, m_stopping then
            // makes serve() abandon that body and return.
            std::lock_guard g(m_lock);
            m_stopping = true;
            m_released = true;
        }
        m_cv.notify_all();
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_thread.join();
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    // Holds `path`'s body after `bytes` bytes until release().
    void hold(const std::string& path, std::size_t bytes) {
        std::lock_guard g(m_lock);
        m_hold_path = path;
        m_hold_at = bytes;
    }
    void wait_held() {
        std::unique_lock g(m_lock);
        m_cv.wait(g, [this] { return m_held; });
    }
    void release() {
        {
            std::lock_guard g(m_lock);
            // Stays set for the server's lifetime, so later holds no longer pause.
            m_released = true;
        }
        m_cv.notify_all();
    }
    // The paths asked for, in order.
    std::vector<std::string> requests() const {
        std::lock_guard g(m_lock);
        return m_requests;
    }

private:
    static bool send_all(int fd, const char* data, std::size_t n) {
        while (n > 0) {
            // MSG_NOSIGNAL turns a client that hung up into an error return; a SIGPIPE would end
            // the test process.
            const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            data += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
    void serve() {
        for (;;) {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            // "GET /a HTTP/1.1" has spaces at 3 and 6, giving "/a". Method and headers are
            // ignored, so a Range request still gets the whole body with 200.
            const auto sp1 = head.find(' ');
            const auto sp2 = head.find(' ', sp1 + 1);
            const std::string path =
                sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
            std::string body;
            bool found = false;
            std::size_t hold_at = std::string::npos;
            {
                std::lock_guard g(m_lock);
                m_requests.push_back(path);
                if (auto it = m_bodies.find(path); it != m_bodies.end()) {
                    body = it->second;
                    found = true;
                }
                if (path == m_hold_path) hold_at = m_hold_at;
            }
            const std::string status = found ? "200 OK" : "404 Not Found";
            const std::string reply = "HTTP/1.1 " + status +
                                      "\r\nContent-Length: " + std::to_string(body.size()) +
                                      "\r\nConnection: close\r\n\r\n";
            bool ok = send_all(fd, reply.data(), reply.size());
            std::size_t sent = 0;
            while (ok && sent < body.size()) {
                if (sent == hold_at) {
                    std::unique_lock g(m_lock);
                    m_held = true;
                    m_cv.notify_all();
                    m_cv.wait(g, [this] { return m_released; });
                    if (m_stopping) break;
                }
                std::size_t n = std::min<std::size_t>(16384, body.size() - sent);
                // Cuts the chunk to end exactly at the hold, since the test above is for equality:
                // a hold at 20000 sends 16384, then 3616.
                if (hold_at != std::string::npos && sent < hold_at) n = std::min(n, hold_at - sent);
                ok = send_all(fd, body.data() + sent, n);
                sent += n;
            }
            ::close(fd);
            std::lock_guard g(m_lock);
            if (m_stopping) return;
        }
    }

    std::map<std::string, std::string> m_bodies;
    int m_listen = -1;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::condition_variable m_cv;
    std::string m_hold_path;
    std::size_t m_hold_at = 0;
    bool m_held = false;
    bool m_released = false;
    bool m_stopping = false;
    std::vector<std::string> m_requests;
};

}  // namespace zv::test
