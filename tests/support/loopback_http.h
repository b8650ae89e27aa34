#pragma once
// A scripted HTTP server on 127.0.0.1 for the download tests, plain or over TLS with a test
// certificate authority that the test makes with the openssl tool. Each connection reads one
// request head and hands the peer to the test's handler, which writes whatever bytes it wants:
// a proper answer, a close-delimited body, a short body, a redirect, nothing at all (`hang`), or a
// trickle. The server never answers anything the handler did not write.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace zv::test {

struct TestCertificates {
    std::filesystem::path ca;    // the authority's certificate, for the client to trust
    std::filesystem::path cert;  // the server's certificate for 127.0.0.1 and localhost
    std::filesystem::path key;
};

// Makes a fresh authority and a server certificate signed by it in `dir`; throws when the openssl
// tool is missing or fails, so a test without it fails clearly.
inline TestCertificates make_test_certificates(const std::filesystem::path& dir,
                                               std::string_view prefix = "test") {
    if (!have_tool("openssl")) throw std::runtime_error("the openssl tool is not installed");
    const std::string p(prefix);
    TestCertificates out{dir / (p + "-ca.pem"), dir / (p + "-server.pem"),
                         dir / (p + "-server.key")};
    const auto csr = dir / (p + "-server.csr");
    const auto ext = dir / (p + "-ext.cnf");
    write_file(ext, std::string_view("subjectAltName=IP:127.0.0.1,DNS:localhost\n"));
    const std::string ca_key = quote(dir / (p + "-ca.key"));
    const std::string cmds[] = {
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
        "'/CN=Zarvelle Test CA' -keyout " +
            ca_key + " -out " + quote(out.ca),
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "
        "'/CN=localhost' -keyout " +
            quote(out.key) + " -out " + quote(csr),
        "openssl x509 -req -in " + quote(csr) + " -CA " + quote(out.ca) + " -CAkey " + ca_key +
            " -CAcreateserial -days 2 -extfile " + quote(ext) + " -out " + quote(out.cert),
    };
    for (const auto& cmd : cmds) {
        const auto r = run_command(cmd);
        if (r.status != 0) throw std::runtime_error("openssl failed: " + cmd + "\n" + r.out);
    }
    return out;
}

class LoopbackPeer {
public:
    LoopbackPeer(int fd, SSL* ssl, const std::atomic<bool>& stopping)
        : m_fd(fd), m_ssl(ssl), m_stopping(stopping) {}

    // False once the client has gone.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const long n = m_ssl ? SSL_write(m_ssl, bytes.data(), static_cast<int>(bytes.size()))
                                 : ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // A whole answer with a Content-Length.
    bool answer(int status, std::string_view body, std::string_view extra_headers = {}) {
        return send("HTTP/1.1 " + std::to_string(status) +
                    " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                    std::string(extra_headers) + "Connection: close\r\n\r\n" + std::string(body));
    }
    // Waits until the client closes the connection, the server stops, or `limit` passes; false
    // when the client has gone or the server stops.
    bool wait(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!m_stopping.load()) {
            pollfd p{m_fd, POLLIN | POLLRDHUP, 0};
            if (::poll(&p, 1, 10) > 0) {
                char c = 0;
                if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) ||
                    ::recv(m_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
                    return false;
            }
            if (std::chrono::steady_clock::now() >= end) return true;
        }
        return false;
    }
    // Says nothing more until the client gives up or the server stops.
    void hang() { wait(std::chrono::hours(1)); }

private:
    int m_fd;
    SSL* m_ssl;
    const std::atomic<bool>& m_stopping;
};

class LoopbackHttpServer {
public:
    using Handler = std::function<void(LoopbackPeer&, const std::string& path)>;

    explicit LoopbackHttpServer(Handler handler, std::optional<TestCertificates> tls = {})
        : m_handler(std::move(handler)) {
        std::signal(SIGPIPE, SIG_IGN);
        if (tls) {
            m_ctx = SSL_CTX_new(TLS_server_method());
            if (!m_ctx || SSL_CTX_use_certificate_chain_file(m_ctx, tls->cert.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(m_ctx, tls->key.c_str(), SSL_FILETYPE_PEM) != 1)
                throw std::runtime_error("the test server's certificate did not load");
        }
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listen, 16) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("the test server could not listen");
        m_port = ntohs(a.sin_port);
        m_acceptor = std::thread([this] { accept_loop(); });
    }
    ~LoopbackHttpServer() {
        m_stopping = true;
        m_acceptor.join();
        std::vector<std::thread> peers;
        {
            const std::lock_guard lock(m_mutex);
            peers.swap(m_peers);
        }
        for (auto& t : peers) t.join();
        ::close(m_listen);
        if (m_ctx) SSL_CTX_free(m_ctx);
    }
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const { return m_port; }
    std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
        return std::string(m_ctx ? "https://" : "http://") + std::string(host) + ":" +
               std::to_string(m_port) + std::string(path);
    }
    // The request heads received so far, in order.
    std::vector<std::string> requests() const {
        const std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    void accept_loop() {
        while (!m_stopping) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const std::lock_guard lock(m_mutex);
            m_peers.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd) {
        SSL* ssl = nullptr;
        if (m_ctx) {
            ssl = SSL_new(m_ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                ::close(fd);
                return;
            }
        }
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            const long n = ssl ? SSL_read(ssl, buf, sizeof buf) : ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        std::string path;
        if (const auto sp = head.find(' '); sp != std::string::npos) {
            path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
        }
        {
            const std::lock_guard lock(m_mutex);
            m_requests.push_back(head);
        }
        LoopbackPeer peer(fd, ssl, m_stopping);
        m_handler(peer, path);
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    Handler m_handler;
    SSL_CTX* m_ctx = nullptr;
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_peers;
    std::vector<std::string> m_requests;
};

}  // namespace zv::test
