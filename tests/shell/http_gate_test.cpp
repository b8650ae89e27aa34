// The page-test transport under peers that never finish: a head or a body that drips, more
// connections than the cap, more event streams than a window may hold. Each is cut off or
// refused, and a page's command keeps its answer meanwhile.

#include "shell/http_gate.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "shell/http_gate_module.h"
#include "shell/shell.h"
#include "tests/shell/raw_http.h"
#include "zv-core/program_module.h"

namespace zv::shell {
namespace {

using namespace std::chrono_literals;

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `text` one byte at a time, 50 ms apart, until the server closes the connection or the
// text runs out (waiting up to 20 s at its end). True when the server closed it.
bool drip_until_closed(int fd, std::string_view text) {
    for (char c : text) {
        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return true;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buffer[512];
            if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
        }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) return false;
    char buffer[512];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    return true;
}

class HttpGate : public ::testing::Test {
protected:
    void start(HttpLimits limits) {
        ShellOptions options;
        options.display = false;
        options.http = limits;
        auto created = Shell::create(std::move(options));
        ASSERT_TRUE(created);
        m_shell = *created;
        m_shell->set_invoke_handler([](Call& call) {
            call.responder.resolve({{"ok", true}});
            return true;
        });
    }
    void TearDown() override {
        for (const int fd : m_open) ::close(fd);
        m_shell.reset();
    }

    std::string head(std::string_view method, std::string_view path) const {
        return fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nx-zv-secret: {}\r\n", method, path,
                           m_shell->host(), m_shell->secret());
    }
    raw_http::RawReply command() const {
        return raw_http::raw_request(m_shell->port(),
                                     head("POST", "/ipc/ping") +
                                         "Content-Type: application/json\r\nContent-Length: 2\r\n"
                                         "Connection: close\r\n\r\n{}");
    }
    int keep_open(int fd) {
        m_open.push_back(fd);
        return fd;
    }

    std::shared_ptr<Shell> m_shell;
    std::vector<int> m_open;
};

// A peer's head or body that comes a byte at a time is cut off at its deadline, however often
// bytes arrive; a command sent meanwhile is answered.
TEST_F(HttpGate, DrippingHeadsAndBodiesAreCutOffAtTheirDeadline) {
    start({.head = 500ms, .body = 500ms});
    const int head_fd = keep_open(connect_to(m_shell->port()));
    const int body_fd = keep_open(connect_to(m_shell->port()));
    ASSERT_GE(head_fd, 0);
    ASSERT_GE(body_fd, 0);
    std::thread body_peer([&] {
        const std::string whole_head = head("POST", "/ipc/ping") +
                                       "Content-Type: application/json\r\nContent-Length: 400\r\n"
                                       "\r\n";
        ::send(body_fd, whole_head.data(), whole_head.size(), MSG_NOSIGNAL);
        EXPECT_TRUE(drip_until_closed(body_fd, std::string(400, ' ')));
    });
    EXPECT_EQ(command().status, 200);
    EXPECT_TRUE(drip_until_closed(head_fd, head("GET", "/page.html") + std::string(400, 'x')));
    body_peer.join();
}

// Past the cap, a new connection is answered 503 at once; once the others end, one gets in.
TEST_F(HttpGate, ConnectionsPastTheCapAreRefusedBusy) {
    start({.head = 30s, .connections = 3});
    for (int i = 0; i < 3; ++i) ASSERT_GE(keep_open(connect_to(m_shell->port())), 0);
    // The server counts a connection once it has accepted it, and lets one go once it has seen
    // it end; however long its thread takes to get there, the answers show it.
    const auto first_answer = [&](int status) {
        for (const auto end = std::chrono::steady_clock::now() + 30s;;) {
            const auto reply = command();
            if (reply.status == status || std::chrono::steady_clock::now() > end) return reply;
            std::this_thread::sleep_for(10ms);
        }
    };
    const auto busy = first_answer(503);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "busy");
    EXPECT_EQ(command().status, 503);
    for (const int fd : m_open) ::close(fd);
    m_open.clear();
    EXPECT_EQ(first_answer(200).status, 200);
}

// A window holds only so many event streams, and all windows together only so many; a refused
// stream is answered 503 and counts for nothing.
TEST_F(HttpGate, EventStreamsAreCappedPerWindowAndInAll) {
    start({.streams_per_window = 2, .streams = 3});
    auto open_stream = [&](std::string_view label) {
        const int fd = keep_open(connect_to(m_shell->port()));
        const std::string request = head("GET", fmt::format("/events?label={}", label)) + "\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string got;
        char buffer[1024];
        pollfd p{fd, POLLIN, 0};
        while (got.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 10'000) > 0) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got.substr(0, got.find("\r\n"));
    };
    EXPECT_EQ(open_stream("main"), "HTTP/1.1 200 OK");
    EXPECT_EQ(open_stream("main"), "HTTP/1.1 200 OK");
    EXPECT_EQ(open_stream("main"), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(open_stream("preview"), "HTTP/1.1 200 OK");
    EXPECT_EQ(open_stream("editor"), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(command().status, 200);
}

// A module made for another interface than the program's makes no server: it says so, rather
// than being called through classes it does not have.
TEST(HttpGateModule, AModuleOfAnotherInterfaceRefusesToServe) {
    const auto entry =
        core::open_program_module(kHttpGateModuleName, kHttpGateEntryName,
                                  std::string(ZV_BINARY_DIR) + "/app/zv-http-gate.so");
    ASSERT_TRUE(entry) << core::format_core_error(entry.error());
    struct Host final : HttpGateHost {
        void log(Level, std::string_view) override {}
        void guarded(std::string_view, const std::function<void()>& body) override { body(); }
    } host;
    const HttpLimits limits;
    char error[256] = {};
    const auto open = reinterpret_cast<ZvHttpGateOpen>(*entry);
    EXPECT_EQ(open(kHttpGateInterface + 1, &limits, &host, error, sizeof error), nullptr);
    EXPECT_EQ(std::string(error), fmt::format("the module has interface {}, the program {}",
                                              kHttpGateInterface, kHttpGateInterface + 1));
    auto* gate = open(kHttpGateInterface, &limits, &host, error, sizeof error);
    EXPECT_NE(gate, nullptr) << error;
    delete gate;
}

}  // namespace
}  // namespace zv::shell
