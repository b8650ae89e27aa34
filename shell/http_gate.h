#pragma once
// The page-test transport's connections, each on a thread of its own and each held to deadlines:
// a request head must arrive whole within `head`, its body within `body`, and an idle
// keep-alive connection ends after `idle`. Past `connections` at once, a new connection is
// answered 503 and closed. So a slow or silent peer holds only its own connection, never the
// threads that other pages' commands need.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

namespace zv::shell {

struct HttpLimits {
    std::chrono::milliseconds head{10'000};
    std::chrono::milliseconds body{30'000};
    std::chrono::milliseconds idle{5'000};
    std::chrono::milliseconds write{5'000};  // for each write to stall at most
    std::size_t connections = 1024;          // open at once, event streams included
    std::size_t streams_per_window = 4;      // event streams of one window label
    std::size_t streams = 64;                // event streams in all
};

namespace detail {
struct HttpConnections;
}

class GatedHttpServer final : public httplib::Server {
public:
    explicit GatedHttpServer(HttpLimits limits);
    ~GatedHttpServer() override;

    const HttpLimits& limits() const { return m_limits; }
    // Once bound: room for many connections waiting to be accepted, so that a burst of them
    // never leaves a page's connection to the kernel's one-second retry.
    void widen_backlog();
    std::size_t open_connections() const;

private:
    bool process_and_close_socket(socket_t sock) override;

    HttpLimits m_limits;
    std::shared_ptr<detail::HttpConnections> m_connections;
};

}  // namespace zv::shell
