#pragma once
// A bare HTTP/1.1 client for the shell's tests: the request goes out byte for byte as written, so
// a test can send a wrong Host, a foreign Origin or a lying Content-Length.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "zv-core/ascii.h"

namespace zv::shell::raw_http {

struct RawReply {
    int status = 0;
    std::string head;  // status line and headers
    std::string body;  // as sent (chunked bodies are not decoded)
};

inline RawReply raw_request(std::uint16_t port, std::string_view request) {
    RawReply reply;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return reply;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return reply;
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may refuse and close before the body is through
        sent += static_cast<std::size_t>(n);
    }
    std::string all;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        all.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto end = all.find("\r\n\r\n");
    reply.head = all.substr(0, end);
    if (end != std::string::npos) reply.body = all.substr(end + 4);
    if (reply.head.size() > 12 && reply.head.starts_with("HTTP/1.1 ")) {
        reply.status = std::stoi(reply.head.substr(9, 3));
    }
    return reply;
}

// The value of a header in a reply's head, or empty.
inline std::string header_value(const RawReply& reply, std::string_view name) {
    const std::string lower_head = core::ascii_lowercase(reply.head);
    const std::string key = "\r\n" + core::ascii_lowercase(name) + ":";
    const auto at = lower_head.find(key);
    if (at == std::string::npos) return {};
    auto start = at + key.size();
    while (start < reply.head.size() && reply.head[start] == ' ') ++start;
    const auto stop = reply.head.find("\r\n", start);
    return reply.head.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
}

}  // namespace zv::shell::raw_http
