// The phone receiver side by side with public tools, on 127.0.0.1 only:
//  1. GET / (the upload page) in requests per second under wrk, against nginx serving the same
//     page from a file, each closing the connection after every response as the receiver does
//     (and nginx with keep-alive too, for scale);
//  2. a 64 MiB sealed upload: opening the seal in place, and the whole upload through the server,
//     against the AES-256-GCM throughput `openssl speed` reports.
// Run: build/bench/phone/phone_bench [seconds]

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "zv-core/locale.h"
#include "zv-phone/auth.h"
#include "zv-phone/page.h"
#include "zv-phone/server.h"

namespace fs = std::filesystem;
using namespace zv;

namespace {

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

double wrk_rps(std::uint16_t port, int seconds) {
    const std::string out =
        run(fmt::format("wrk -t2 -c4 -d{}s http://127.0.0.1:{}/", seconds, port));
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
        return std::stod(m[1]);
    std::fprintf(stderr, "%s\n", out.c_str());
    return 0;
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

double nginx_rps(const fs::path& dir, const std::string& page, bool keep_alive, int seconds) {
    fs::create_directories(dir / "root");
    std::ofstream(dir / "root" / "index.html") << page;
    const std::uint16_t port = free_port();
    std::ofstream(dir / "nginx.conf") << fmt::format(
        "worker_processes 1; daemon off; master_process off; pid {0}/nginx.pid;\n"
        "error_log {0}/error.log;\n"
        "events {{ worker_connections 64; }}\n"
        "http {{ access_log off; client_body_temp_path {0}; proxy_temp_path {0};\n"
        "  fastcgi_temp_path {0}; uwsgi_temp_path {0}; scgi_temp_path {0};\n"
        "  keepalive_timeout {1};\n"
        "  server {{ listen 127.0.0.1:{2}; root {0}/root; index index.html;\n"
        "    default_type text/html; }} }}\n",
        dir.string(), keep_alive ? 65 : 0, port);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execlp("nginx", "nginx", "-c", (dir / "nginx.conf").c_str(), "-p", dir.c_str(),
                 static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    // Ready once it answers.
    for (int i = 0; i < 100; ++i) {
        if (run(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/",
                            port)) == "200")
            break;
        ::usleep(50'000);
    }
    const double rps = wrk_rps(port, seconds);
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    return rps;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
    const std::string page = phone::compose_upload_page(core::load_catalogue("en"));
    const fs::path dir = fs::temp_directory_path() / fmt::format("zv-phone-bench-{}", ::getpid());
    fs::create_directories(dir);

    phone::PhoneServerConfig config;
    config.key = key;
    config.page = page;
    config.bind_address = "127.0.0.1";
    config.handler = [](phone::PhoneUpload) -> phone::UploadResult { return {}; };
    auto server = phone::start_phone_server(0, config);
    if (!server) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    std::printf("GET / (%zu-byte page), wrk -t2 -c4, %d s each\n", page.size(), seconds);
    std::printf("  receiver                 %10.0f requests/s\n", wrk_rps(server->port(), seconds));
    std::printf("  nginx, closing each      %10.0f requests/s\n",
                nginx_rps(dir / "close", page, false, seconds));
    std::printf("  nginx, keep-alive        %10.0f requests/s\n",
                nginx_rps(dir / "keep", page, true, seconds));

    // 64 MiB sealed.
    constexpr std::size_t kSize = 64 * 1024 * 1024 - 16;
    phone::Bytes image(kSize);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 131);
    image[0] = 0x89, image[1] = 'P', image[2] = 'N', image[3] = 'G', image[4] = 0x0D,
    image[5] = 0x0A, image[6] = 0x1A, image[7] = 0x0A;
    const phone::Bytes nonce(12, 7);
    const auto now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    auto sealed = phone::seal_phone_upload(key, nonce, now, "", "", image);
    const double mib = static_cast<double>(sealed->size()) / (1024 * 1024);
    // The best of three, each on a fresh copy.
    bool opened = true;
    double open_s = 1e9;
    for (int i = 0; i < 3; ++i) {
        phone::Bytes body = *sealed;
        const auto start = std::chrono::steady_clock::now();
        opened =
            phone::open_sealed_upload(key, phone::base64url_encode(nonce), now, "", "", body) &&
            opened;
        open_s = std::min(open_s, seconds_since(start));
    }
    auto t = std::chrono::steady_clock::now();

    // The whole upload through the server.
    const std::string head = fmt::format(
        "POST /zv/v1/sealed HTTP/1.1\r\nX-ZV-Time: {}\r\nX-ZV-Nonce: {}\r\nContent-Length: "
        "{}\r\n\r\n",
        now + 1, phone::base64url_encode(phone::Bytes(12, 8)), sealed->size());
    auto resealed = phone::seal_phone_upload(key, phone::Bytes(12, 8), now + 1, "", "", image);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    t = std::chrono::steady_clock::now();
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    for (std::size_t sent = 0; sent < resealed->size();) {
        const ssize_t n =
            ::send(fd, resealed->data() + sent, resealed->size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    char reply[512] = {};
    const ssize_t got = ::recv(fd, reply, sizeof reply - 1, 0);
    const double upload_s = seconds_since(t);
    ::close(fd);
    const bool accepted = got > 12 && std::string(reply).starts_with("HTTP/1.1 200");

    std::printf("\n64 MiB sealed upload\n");
    std::printf("  open in place            %10.0f MiB/s%s\n", mib / open_s,
                opened ? "" : " (FAILED)");
    std::printf("  whole upload, loopback   %10.0f MiB/s%s\n", mib / upload_s,
                accepted ? "" : " (REFUSED)");
    const std::string speed = run("openssl speed -evp aes-256-gcm -bytes 67108864 -seconds 2");
    std::smatch m;
    if (std::regex_search(speed, m, std::regex(R"(aes-256-gcm\s+([0-9.]+)k)", std::regex::icase)))
        std::printf("  openssl speed aes-256-gcm %9.0f MiB/s (64 MiB blocks)\n",
                    std::stod(m[1]) * 1000 / (1024 * 1024));
    fs::remove_all(dir);
    return opened && accepted ? 0 : 1;
}
