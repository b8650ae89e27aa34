#pragma once
// A bare client of the phone receiver for tests: connects from a chosen loopback address
// (127.0.0.x), sends the bytes exactly as given and reads the answer until the server closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zv::phone::test {

struct Reply {
    int status = 0;    // 0: no answer at all
    std::string head;  // the status line and the fields
    std::string body;
    bool reset = false;  // the connection was reset instead of closed
};

class Connection {
public:
    Connection(std::uint16_t port, const char* from = "127.0.0.1") {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        (void)::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~Connection() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return m_fd >= 0; }

    // Sends what it can; false when the server closed before everything went out.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void end_sending() { (void)::shutdown(m_fd, SHUT_WR); }
    // Whether an answer (or the end) is there within `ms`.
    bool readable(int ms) {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }

    // Reads until the server closes (at most `limit_ms` without any byte).
    Reply read_reply(int limit_ms = 30'000) {
        Reply reply;
        std::string all;
        char buffer[8192];
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, limit_ms) <= 0) break;
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n < 0) {
                reply.reset = errno == ECONNRESET;
                break;
            }
            if (n == 0) break;
            all.append(buffer, static_cast<std::size_t>(n));
        }
        const auto end = all.find("\r\n\r\n");
        reply.head = all.substr(0, end);
        if (end != std::string::npos) reply.body = all.substr(end + 4);
        if (reply.head.starts_with("HTTP/1.1 ") && reply.head.size() >= 12)
            reply.status = std::stoi(reply.head.substr(9, 3));
        return reply;
    }

private:
    int m_fd = -1;
};

// One whole exchange: send, stop sending, read.
inline Reply round_trip(std::uint16_t port, std::string_view request,
                        const char* from = "127.0.0.1") {
    Connection c(port, from);
    if (!c.connected()) return {};
    c.send(request);
    c.end_sending();
    return c.read_reply();
}

}  // namespace zv::phone::test
