// 60 peers that drip their request heads, 60 that drip their bodies and 500 event-stream
// requests, all at once against one shell on loopback, while a page sends 200 commands one after
// another. Prints the commands' median and worst answer times; goal: the worst within 1 s.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.h"
#include "tests/shell/raw_http.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Returns a blocking loopback socket that the caller must close, or -1. When socket() itself
// fails, the fd >= 0 test skips connect and the -1 falls through to the last return.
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

}  // namespace

int main() {
    zv::shell::ShellOptions options;
    options.display = false;
    auto created = zv::shell::Shell::create(std::move(options));
    if (!created) {
        std::fprintf(stderr, "shell did not start\n");
        return 1;
    }
    auto shell = *created;
    // The handler resolves at once, so the measured times hold next to no work of the command's
    // own.
    shell->set_invoke_handler([](zv::shell::Call& call) {
        call.responder.resolve({{"ok", true}});
        return true;
    });
    const auto port = shell->port();
    // Ends after its last header line without the blank line that closes a head, so each request
    // can add its own headers before finishing it, or never finish it.
    const std::string head =
        fmt::format("Host: {}\r\nx-zv-secret: {}\r\n", shell->host(), shell->secret());

    std::atomic<bool> done{false};
    std::vector<std::thread> peers;
    // Slow heads and slow bodies: one byte every 200 ms, reconnecting whenever cut off.
    for (int i = 0; i < 120; ++i) {
        // i is captured by value because the loop changes it while the threads run; head, port and
        // done are shared by reference, so main must join every peer before it returns.
        peers.emplace_back([&, i] {
            // Odd i drips a body and even i a head, which splits the 120 peers 60 and 60.
            const bool body = i % 2 == 1;
            const std::string start =
                body ? "POST /ipc/ping HTTP/1.1\r\n" + head +
                           "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n"
                     : std::string();
            // At 200 ms a byte, 100000 bytes would take over five hours, so a drip does not run
            // out during the bench. The x padding follows the last CRLF, so it reads as one more
            // header line that never ends.
            const std::string drip =
                body ? std::string(100000, ' ')
                     : "GET /page.html HTTP/1.1\r\n" + head + std::string(100000, 'x');
            while (!done) {
                const int fd = connect_to(port);
                if (fd < 0) {
                    std::this_thread::sleep_for(100ms);
                    continue;
                }
                if (!start.empty()) ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
                for (std::size_t k = 0; k < drip.size() && !done; ++k) {
                    // MSG_NOSIGNAL turns a send on a closed connection into an error instead of a
                    // SIGPIPE that would kill the bench; the break then leads to a new connection.
                    if (::send(fd, &drip[k], 1, MSG_NOSIGNAL) != 1) break;
                    std::this_thread::sleep_for(200ms);
                }
                ::close(fd);
            }
        });
    }
    // 500 event streams, each asking again when refused or ended.
    for (int i = 0; i < 500; ++i) {
        peers.emplace_back([&, i] {
            // i % 50 gives 50 labels, each shared by ten streams: w3 is used by i = 3, 53, 103 and
            // so on.
            const std::string request =
                fmt::format("GET /events?label=w{} HTTP/1.1\r\n{}\r\n", i % 50, head);
            while (!done) {
                const int fd = connect_to(port);
                if (fd < 0) {
                    std::this_thread::sleep_for(100ms);
                    continue;
                }
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                char buffer[1024];
                // With this one-second limit, recv on a quiet stream returns -1, which keeps the
                // loop going but lets it look at done; only 0, the end of the stream, leads to
                // reconnecting.
                timeval limit{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                while (!done && ::recv(fd, buffer, sizeof buffer, 0) != 0) {
                }
                ::close(fd);
            }
        });
    }
    std::this_thread::sleep_for(2s);  // let the load build up

    // The closing {} is the two-byte JSON body that Content-Length announces, not a format
    // placeholder, as this string is only concatenated.
    const std::string command =
        "POST /ipc/ping HTTP/1.1\r\n" + head +
        "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    std::vector<double> ms;
    int failed = 0;
    for (int i = 0; i < 200; ++i) {
        const auto begun = Clock::now();
        const auto reply = zv::shell::raw_http::raw_request(port, command);
        // Recorded before the status is checked, so failed commands count in the median and worst
        // too.
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
        if (reply.status != 200) ++failed;
        std::this_thread::sleep_for(20ms);
    }
    done = true;
    // Sorting puts the worst time at back() and, for 200 samples, the upper of the two middle ones
    // at index 100.
    std::sort(ms.begin(), ms.end());
    std::printf("commands under load (120 slow peers, 500 event streams): %zu sent, %d failed\n",
                ms.size(), failed);
    std::printf("median %.1f ms, worst %.1f ms (goal: worst within 1000 ms)\n", ms[ms.size() / 2],
                ms.back());
    shell.reset();  // ends the event streams and cuts the peers off
    for (auto& t : peers) t.join();
    return ms.back() <= 1000.0 && failed == 0 ? 0 : 1;
}
