#pragma once
// One page's event stream from the shell, read frame by frame over a plain socket, as a page
// window's listener would see it.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/events.h"
#include "shell/shell.h"

namespace zv::app::testing {

class EventStream {
public:
    // Connects and waits for the stream's first frame, so the listener is registered on return.
    EventStream(const shell::Shell& shell, std::string_view label) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A safety net so that a missing event fails the test instead of hanging it.
        timeval limit{20, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(shell.port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        const std::string request =
            fmt::format("GET /events?label={} HTTP/1.1\r\nHost: {}\r\nx-zv-secret: {}\r\n\r\n",
                        label, shell.host(), shell.secret());
        (void)::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL);
        EXPECT_EQ(next().first, shell::kReadyEvent);
    }
    ~EventStream() {
        if (m_fd >= 0) ::close(m_fd);
    }
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // The next event's name and data line; empty when the stream ended, or when none came within
    // the safety bound (keep-alive comments alone never end a wait).
    std::pair<std::string, std::string> next() { return next_before(bound()); }

    // Skips to the named event; its data line, or none when the stream ended first or the event
    // did not come within the safety bound.
    std::optional<std::string> until(std::string_view name) {
        const auto deadline = bound();
        for (;;) {
            auto [got, data] = next_before(deadline);
            if (got.empty()) return std::nullopt;
            if (got == name) return data;
        }
    }

private:
    using SteadyClock = std::chrono::steady_clock;
    static SteadyClock::time_point bound() { return SteadyClock::now() + std::chrono::seconds(20); }

    std::pair<std::string, std::string> next_before(SteadyClock::time_point deadline) {
        for (;;) {
            const auto at = m_buffer.find("event: ");
            const auto end = m_buffer.find("\n\n", at == std::string::npos ? 0 : at);
            if (at != std::string::npos && end != std::string::npos) {
                const std::string frame = m_buffer.substr(at, end - at);
                m_buffer.erase(0, end + 2);
                const auto name_end = frame.find('\n');
                std::string name = frame.substr(7, name_end - 7);
                std::string data;
                if (const auto d = frame.find("data: "); d != std::string::npos)
                    data = frame.substr(d + 6);
                return {name, data};
            }
            if (SteadyClock::now() >= deadline) return {};
            char chunk[4096];
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0) return {};
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    int m_fd = -1;
    std::string m_buffer;
};

}  // namespace zv::app::testing
