// The phone receiver side by side with public tools, on 127.0.0.x only; every pair is measured
// in turns (receiver, anchor, receiver, ...) and the medians of the turns are compared:
//  1. GET / (the upload page) in requests per second under wrk, against nginx serving the same
//     page from a file, each closing the connection after every response as the receiver does
//     (and nginx with keep-alive too, for scale). Goal: the receiver at 0.8x nginx or more.
//  2. a 64 MiB sealed upload, from the connect until the answer is read: the whole upload through
//     the receiver (reading the body, opening the seal, a handler that takes it) against nginx
//     reading the same 64 MiB request body into one buffer in memory. Goal: 1.5x nginx's time or
//     less. Opening the seal alone, and the AES-256-GCM
//     throughput `openssl speed` reports, for scale.
//  3. the paired phone's sealed uploads (1 MiB each) with eight hostile peers at work against the
//     receiver from eight other addresses, against the same uploads with none. Goal: 1.5x or less.
//  4. the largest image the receiver accepts on this machine (the pixel bound): decoding it and
//     saving it as PNG, its peak resident growth against the bound's budget and what stays resident
//     after; and a 16384 x 16384 PNG past the bound, refused from its header.
// Run: build/bench/phone/phone_bench [seconds [page|upload|hostile|image]]

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "zv-core/locale.h"
#include "zv-core/png.h"
#include "zv-phone/auth.h"
#include "zv-phone/page.h"
#include "zv-phone/received_image.h"
#include "zv-phone/server.h"

namespace fs = std::filesystem;
using namespace zv;

namespace {

const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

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

// nginx with one worker, serving the page; a POST to /upload has its whole body read into one
// buffer in memory (by the mirror module, which waits for it) before it is answered.
class Nginx {
public:
    Nginx(const fs::path& dir, const std::string& page, bool keep_alive) {
        fs::create_directories(dir / "root");
        std::ofstream(dir / "root" / "index.html") << page;
        port = free_port();
        std::ofstream(dir / "nginx.conf") << fmt::format(
            "worker_processes 1; daemon off; master_process off; pid {0}/nginx.pid;\n"
            "error_log {0}/error.log;\n"
            "events {{ worker_connections 64; }}\n"
            "http {{ access_log off; client_body_temp_path {0}; proxy_temp_path {0};\n"
            "  fastcgi_temp_path {0}; uwsgi_temp_path {0}; scgi_temp_path {0};\n"
            "  keepalive_timeout {1}; client_max_body_size 128m;\n"
            "  server {{ listen 127.0.0.1:{2}; root {0}/root; index index.html;\n"
            "    default_type text/html;\n"
            "    location = /upload {{ client_body_buffer_size 128m; client_body_in_single_buffer "
            "on;\n"
            "      mirror /taken; mirror_request_body on; }}\n"
            "    location = /taken {{ internal; return 204; }} }} }}\n",
            dir.string(), keep_alive ? 65 : 0, port);
        m_child = ::fork();
        if (m_child == 0) {
            ::execlp("nginx", "nginx", "-c", (dir / "nginx.conf").c_str(), "-p", dir.c_str(),
                     static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        // Ready once it answers (a loaded machine can take seconds to start it).
        for (int i = 0; i < 400; ++i) {
            if (run(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/",
                                port)) == "200")
                break;
            ::usleep(50'000);
        }
    }
    ~Nginx() {
        ::kill(m_child, SIGTERM);
        ::waitpid(m_child, nullptr, 0);
    }
    std::uint16_t port = 0;

private:
    pid_t m_child = -1;
};

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::uint64_t unix_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

int connect_from(std::uint16_t port, const char* from) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Sends the request whole, then reads the answer to its end: its status, 0 for none.
int exchange(std::uint16_t port, const char* from, std::string_view head, std::string_view body) {
    const int fd = connect_from(port, from);
    if (fd < 0) return 0;
    const bool sent = send_all(fd, head) && send_all(fd, body);
    (void)sent;
    std::string reply;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply.starts_with("HTTP/1.1 ") && reply.size() > 12 ? std::stoi(reply.substr(9, 3)) : 0;
}

struct SealedRequest {
    std::string head;
    std::string body;
};

SealedRequest sealed_request(const phone::Bytes& image, std::uint8_t tag, std::uint32_t serial,
                             std::string_view path = "/zv/v1/sealed") {
    phone::Bytes nonce(12, tag);
    for (int i = 0; i < 4; ++i) nonce[i] = static_cast<std::uint8_t>(serial >> (8 * i));
    const std::uint64_t now = unix_ms();
    auto sealed = phone::seal_phone_upload(kKey, nonce, now, "", "", image);
    const std::string text = phone::base64url_encode(nonce);
    return {fmt::format(
                "POST {} HTTP/1.1\r\nHost: pc\r\nX-ZV-Time: {}\r\nX-ZV-Nonce: {}\r\nX-ZV-Proof: "
                "{}\r\nContent-Length: {}\r\n\r\n",
                path, now, text, *phone::compute_sealed_proof(kKey, now, text), sealed->size()),
            std::string(sealed->begin(), sealed->end())};
}

phone::Bytes png_headed(std::size_t size) {
    phone::Bytes image(size);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 131);
    const std::uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::copy(sig, sig + 8, image.begin());
    return image;
}

// One request, then a pause: the peers below press on the receiver's limits, not on the CPU of
// the machine both ends of this benchmark share.
void paced(const std::function<void()>& request) {
    request();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Eight peers that do what a peer on the network can do to the receiver, each from its own
// address and on its own thread, until stopped: hold connections silent or trickling, with and
// without the key, send bodies without the key or with a forged proof, guess the key on hello
// and fetch the page, each at up to 100 requests a second.
class HostilePeers {
public:
    HostilePeers(std::uint16_t port) {
        const std::string big = "Content-Length: 67108864\r\n\r\n";
        const std::string keyless_sealed = fmt::format(
            "POST /zv/v1/sealed HTTP/1.1\r\nX-ZV-Time: {}\r\nX-ZV-Nonce: AAAAAAAAAAAAAAAA\r\n{}",
            unix_ms(), big);
        const std::string forged = fmt::format(
            "POST /zv/v1/sealed HTTP/1.1\r\nX-ZV-Time: {}\r\nX-ZV-Nonce: "
            "AAAAAAAAAAAAAAAA\r\nX-ZV-Proof: {}\r\n{}",
            unix_ms(), std::string(43, 'A'), big);
        const std::string keyed =
            fmt::format("POST /zv/v1/image HTTP/1.1\r\nX-ZV-Key: {}\r\n{}", kKey, big);
        const std::string wrong_hello =
            fmt::format("GET /zv/v1/hello HTTP/1.1\r\nX-ZV-Key: {}\r\n\r\n", std::string(43, 'B'));
        const std::string junk(1 << 20, 'j');
        // Silent connections, opened again as soon as the receiver closes them.
        start("127.0.0.41", [port](const std::atomic<bool>& stop) {
            hold(port, "127.0.0.41", "", false, 16, stop);
        });
        // Heads that never end.
        start("127.0.0.42", [port](const std::atomic<bool>& stop) {
            hold(port, "127.0.0.42", "POST /zv/v1/sealed HTTP/1.1\r\nX-Pad: ", true, 16, stop);
        });
        // Sealed uploads without a proof, each with a megabyte of body behind its head.
        start("127.0.0.43", [=](const std::atomic<bool>& stop) {
            while (!stop) paced([&] { (void)exchange(port, "127.0.0.43", keyless_sealed, junk); });
        });
        // Sealed uploads with a forged proof.
        start("127.0.0.44", [=](const std::atomic<bool>& stop) {
            while (!stop) paced([&] { (void)exchange(port, "127.0.0.44", forged, junk); });
        });
        // Keyed uploads whose body trickles.
        start("127.0.0.45", [=](const std::atomic<bool>& stop) {
            hold(port, "127.0.0.45", keyed, true, 4, stop);
        });
        // Keyed uploads silent after their head.
        start("127.0.0.46", [=](const std::atomic<bool>& stop) {
            hold(port, "127.0.0.46", keyed, false, 4, stop);
        });
        // Hello guesses, as fast as they are answered.
        start("127.0.0.47", [=](const std::atomic<bool>& stop) {
            while (!stop) paced([&] { (void)exchange(port, "127.0.0.47", wrong_hello, ""); });
        });
        // The page, as fast as it is served.
        start("127.0.0.48", [=](const std::atomic<bool>& stop) {
            while (!stop)
                paced([&] { (void)exchange(port, "127.0.0.48", "GET / HTTP/1.1\r\n\r\n", ""); });
        });
        // Let them take what they can before the phone starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ~HostilePeers() {
        m_stop = true;
        for (auto& t : m_threads) t.join();
    }

private:
    void start(const char*, std::function<void(const std::atomic<bool>&)> body) {
        m_threads.emplace_back([this, body = std::move(body)] { body(m_stop); });
    }

    // Keeps `count` connections open that sent `first`, each sending one byte every 100 ms when
    // `trickle`; a connection the receiver closed or answered is opened again.
    static void hold(std::uint16_t port, const char* from, const std::string& first, bool trickle,
                     int count, const std::atomic<bool>& stop) {
        std::vector<int> fds;
        while (!stop) {
            for (auto it = fds.begin(); it != fds.end();) {
                pollfd p{*it, POLLIN, 0};
                if (::poll(&p, 1, 0) > 0) {
                    ::close(*it);
                    it = fds.erase(it);
                } else {
                    if (trickle) (void)::send(*it, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    ++it;
                }
            }
            while (static_cast<int>(fds.size()) < count && !stop) {
                const int fd = connect_from(port, from);
                if (fd < 0) break;
                if (!first.empty()) (void)send_all(fd, first);
                fds.push_back(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (const int fd : fds) ::close(fd);
    }

    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

// The paired phone's uploads, one after another; their whole time in seconds.
// Each turn from its own address, so that the rate limit of one address never counts.
double phone_uploads(std::uint16_t port, const char* from, const phone::Bytes& image,
                     std::uint32_t& serial, int count, int& refused) {
    std::vector<SealedRequest> requests;
    for (int i = 0; i < count; ++i) requests.push_back(sealed_request(image, 0x70, serial++));
    const auto t = std::chrono::steady_clock::now();
    for (const auto& r : requests)
        if (exchange(port, from, r.head, r.body) != 200) ++refused;
    return seconds_since(t);
}

// A figure of this process's /proc/self/status in KiB ("VmHWM", "VmRSS").
long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string want = std::string(key) + ":";
    while (std::getline(in, line)) {
        if (line.starts_with(want)) return std::strtol(line.c_str() + want.size(), nullptr, 10);
    }
    return -1;
}

struct ImageCost {
    bool accepted = false;
    double seconds = 0;
    long peak_kib = 0;   // the peak resident size grew by this while decoding and saving
    long after_kib = 0;  // resident size left above the start once it was all freed
};

// Decodes `bytes` as the receiver does within `bound`, then encodes the picture as PNG as the
// capture pipeline's save does, in a child process of its own so that its peak is its own.
ImageCost measure_image(const phone::Bytes& bytes, std::uint64_t bound) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts here
        const long start = status_kib("VmRSS");
        const auto t = std::chrono::steady_clock::now();
        ImageCost cost;
        {
            auto image = phone::decode_received_image(bytes, bound);
            cost.accepted = static_cast<bool>(image);
            if (image) {
                auto png = core::encode_png(image->view(), true);
                cost.accepted = static_cast<bool>(png);
            }
        }
        cost.seconds = seconds_since(t);
        cost.peak_kib = status_kib("VmHWM") - start;
        cost.after_kib = status_kib("VmRSS") - start;
        (void)!::write(fds[1], &cost, sizeof cost);
        ::_exit(0);
    }
    ::close(fds[1]);
    ImageCost cost;
    if (::read(fds[0], &cost, sizeof cost) != sizeof cost) cost = {};
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    return cost;
}

// The largest accepted image (a square one of noise, which compresses worst) and a 16384 by 16384
// one past the bound: what each costs, against the bound's own budget of
// kReceivedBytesPerPixel per pixel.
bool image_cost() {
    const std::uint64_t bound =
        phone::machine_received_pixel_bound(static_cast<unsigned>(2));  // the program's decodes
    const auto side = static_cast<std::uint32_t>(std::sqrt(static_cast<double>(bound)));
    core::Image noise{side, side, std::vector<std::uint8_t>(std::size_t{side} * side * 4)};
    std::uint32_t x = 12345;
    for (auto& b : noise.data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    for (std::size_t i = 3; i < noise.data.size(); i += 4) noise.data[i] = 255;
    const auto largest = core::encode_png(noise.view(), true);
    noise = {};
    if (!largest) return false;
    // 16384 by 16384 of one colour: 261 KB of PNG.
    core::Image flat{16384, 16384, std::vector<std::uint8_t>(std::size_t{16384} * 16384 * 4, 200)};
    const auto past = core::encode_png(flat.view(), true);
    flat = {};
    if (!past) return false;
    const ImageCost a = measure_image(*largest, bound);
    const ImageCost b = measure_image(*past, bound);
    const double budget_mib =
        static_cast<double>(std::uint64_t{side} * side * phone::kReceivedBytesPerPixel) / 1048576;
    std::printf(
        "\nThe largest image the receiver accepts here: %u x %u (bound %.1f megapixels "
        "of %.1f at most)\n",
        side, side, static_cast<double>(bound) / 1e6,
        static_cast<double>(phone::kMaxReceivedPixels) / 1e6);
    std::printf("  PNG of noise               %10.1f MiB\n",
                static_cast<double>(largest->size()) / 1048576);
    std::printf("  decoded and saved          %10.2f s, %s\n", a.seconds,
                a.accepted ? "accepted" : "REFUSED");
    std::printf("  peak resident growth       %10.1f MiB (budget %.1f MiB)\n",
                static_cast<double>(a.peak_kib) / 1024, budget_mib);
    std::printf("  left resident after        %10.1f MiB\n",
                static_cast<double>(a.after_kib) / 1024);
    std::printf("16384 x 16384 (%.0f KB of PNG): %s in %.3f s, peak growth %.1f MiB\n",
                static_cast<double>(past->size()) / 1000, b.accepted ? "ACCEPTED" : "refused",
                b.seconds, static_cast<double>(b.peak_kib) / 1024);
    return a.accepted && !b.accepted && static_cast<double>(a.peak_kib) / 1024 <= budget_mib;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    // One part alone when named: page, upload or hostile.
    const std::string only = argc > 2 ? argv[2] : "";
    const auto want = [&](std::string_view part) { return only.empty() || only == part; };
    const std::string page = phone::compose_upload_page(core::load_catalogue("en"));
    const fs::path dir = fs::temp_directory_path() / fmt::format("zv-phone-bench-{}", ::getpid());
    fs::create_directories(dir);

    phone::PhoneServerConfig config;
    config.key = kKey;
    config.page = page;
    config.bind_address = "0.0.0.0";
    config.handler = [](phone::PhoneUpload) -> phone::UploadResult { return {}; };
    auto server = phone::start_phone_server(0, config);
    if (!server) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    bool ok = true;
    {
        Nginx closing(dir / "close", page, false);
        Nginx keeping(dir / "keep", page, true);
        std::vector<double> mine, theirs, kept;
        for (int turn = 0; turn < 3 && want("page"); ++turn) {
            mine.push_back(wrk_rps(server->port(), seconds));
            theirs.push_back(wrk_rps(closing.port, seconds));
            kept.push_back(wrk_rps(keeping.port, seconds));
        }
        if (want("page")) {
            std::printf("GET / (%zu-byte page), wrk -t2 -c4, %d s a turn, medians of 3 turns\n",
                        page.size(), seconds);
            std::printf("  receiver                 %10.0f requests/s\n", median(mine));
            std::printf("  nginx, closing each      %10.0f requests/s\n", median(theirs));
            std::printf("  nginx, keep-alive        %10.0f requests/s\n", median(kept));
            std::printf("  receiver / nginx closing %10.2f (goal 0.80 or more)\n",
                        median(mine) / median(theirs));
        }

        // 64 MiB sealed, through each.
        const phone::Bytes image = png_headed(64 * 1024 * 1024 - 16);
        std::uint32_t serial = 0;
        std::vector<double> through_mine, through_nginx;
        for (int turn = 0; turn < 5 && want("upload"); ++turn) {
            const SealedRequest r = sealed_request(image, 0x50, serial++);
            auto t = std::chrono::steady_clock::now();
            ok = exchange(server->port(), "127.0.0.1", r.head, r.body) == 200 && ok;
            through_mine.push_back(seconds_since(t));
            const SealedRequest n = sealed_request(image, 0x51, serial++, "/upload");
            t = std::chrono::steady_clock::now();
            // Answered 404 (there is no such file) once the body is in.
            const int status = exchange(closing.port, "127.0.0.1", n.head, n.body);
            if (status != 404) std::fprintf(stderr, "nginx answered %d to the upload\n", status);
            ok = status == 404 && ok;
            through_nginx.push_back(seconds_since(t));
        }
        const double mib = static_cast<double>(image.size() + 16) / (1024 * 1024);
        double open_s = 1e9;
        for (int i = 0; i < 3; ++i) {
            phone::Bytes nonce(12, 7);
            const std::uint64_t now = unix_ms();
            auto body = *phone::seal_phone_upload(kKey, nonce, now, "", "", image);
            const auto start = std::chrono::steady_clock::now();
            ok = phone::open_sealed_upload(kKey, phone::base64url_encode(nonce), now, "", "",
                                           body) &&
                 ok;
            open_s = std::min(open_s, seconds_since(start));
        }
        if (want("upload")) {
            std::printf("\n64 MiB sealed upload, connect to answer, medians of 5 turns\n");
            std::printf("  receiver                 %10.1f ms\n", median(through_mine) * 1000);
            std::printf("  nginx, body in memory    %10.1f ms\n", median(through_nginx) * 1000);
            std::printf("  receiver / nginx         %10.2f (goal 1.50 or less)\n",
                        median(through_mine) / median(through_nginx));
            std::printf("  opening the seal alone   %10.0f MiB/s (best of 3)\n", mib / open_s);
            const std::string speed =
                run("openssl speed -evp aes-256-gcm -bytes 67108864 -seconds 2");
            std::smatch m;
            if (std::regex_search(speed, m,
                                  std::regex(R"(aes-256-gcm\s+([0-9.]+)k)", std::regex::icase)))
                std::printf("  openssl speed aes-256-gcm %9.0f MiB/s (64 MiB blocks)\n",
                            std::stod(m[1]) * 1000 / (1024 * 1024));
        }
    }

    // The paired phone with and without hostile peers, in turns.
    {
        const phone::Bytes image = png_headed(1024 * 1024);
        constexpr int kUploads = 20;
        std::uint32_t serial = 1'000'000;
        int refused_quiet = 0, refused_hostile = 0;
        std::vector<double> quiet, hostile;
        for (int turn = 0; turn < 5 && want("hostile"); ++turn) {
            const std::string calm = fmt::format("127.0.1.{}", turn + 1);
            const std::string busy = fmt::format("127.0.2.{}", turn + 1);
            quiet.push_back(phone_uploads(server->port(), calm.c_str(), image, serial, kUploads,
                                          refused_quiet));
            HostilePeers peers(server->port());
            hostile.push_back(phone_uploads(server->port(), busy.c_str(), image, serial, kUploads,
                                            refused_hostile));
        }
        if (want("hostile")) {
            std::printf("\nThe paired phone: %d sealed uploads of 1 MiB, medians of 5 turns\n",
                        kUploads);
            std::printf("  no other peer            %10.1f ms (%d refused)\n", median(quiet) * 1000,
                        refused_quiet);
            std::printf("  8 hostile peers          %10.1f ms (%d refused)\n",
                        median(hostile) * 1000, refused_hostile);
            std::printf("  hostile / none           %10.2f (goal 1.50 or less)\n",
                        median(hostile) / median(quiet));
        }
        ok = ok && refused_quiet == 0 && refused_hostile == 0;
    }
    // The largest image the receiver accepts on this machine, and one past it.
    if (want("image")) ok = image_cost() && ok;
    fs::remove_all(dir);
    return ok ? 0 : 1;
}
