#pragma once
// The phone receiver's HTTP/1.1 server on POSIX sockets: one listening IPv4 socket, an accept
// thread "zv-phone" that never blocks, and one thread "zv-phone-req" per request (at most six at
// once). It serves the upload page, answers the hello check, and takes images on the plain and
// the sealed upload routes, handing each to the upload handler; it knows nothing of files,
// settings or the capture pipeline. A connection carries one request and one response.
//
// Every refused request still gets its answer: before a connection is closed with request bytes
// still unread, the server stops sending and reads what follows, bounded in bytes and time, so
// that the peer sees the response instead of a reset. Reading a request has deadlines for the
// whole head and the whole body, not only for each read, so slow peers cannot keep the six
// request slots.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zv-core/error.h"
#include "zv-phone/auth.h"
#include "zv-phone/crypto.h"
#include "zv-phone/http_head.h"

namespace zv::phone {

inline constexpr unsigned kMaxActiveRequests = 6;
inline constexpr std::size_t kMaxHeadBytes = 16'384;
inline constexpr std::size_t kHeadReadBytes = 4'096;
inline constexpr std::uint64_t kMaxUploadBytes = 67'108'864;
inline constexpr std::size_t kRateLimitRequests = 60;
inline constexpr std::int64_t kRateWindowMs = 60'000;
inline constexpr std::size_t kRateSweepPeers = 256;
inline constexpr int kListenBacklog = 128;
inline constexpr unsigned kPortAttempts = 10;
inline constexpr std::size_t kMaxNameChars = 120;
inline constexpr std::size_t kMaxDeviceChars = 40;
// Each read and write on a request connection.
inline constexpr int kSocketTimeoutMs = 20'000;
// The whole head must arrive within this time of the accept.
inline constexpr std::int64_t kHeadDeadlineMs = 20'000;
// The whole body within this time of the head, plus the time its length takes at the slowest
// rate a phone is allowed.
inline constexpr std::int64_t kBodyDeadlineMs = 20'000;
inline constexpr std::uint64_t kMinBodyBytesPerSecond = 256 * 1024;
// After a refusal with request bytes unread, what is read and thrown away before the connection
// is closed, at most. The accept thread does this for every such connection (the request slot is
// free by then), this many at once; one more is closed at once.
inline constexpr std::size_t kDrainBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kBusyDrainBytes = 64 * 1024;
inline constexpr std::int64_t kDrainMs = 2'000;
inline constexpr std::size_t kMaxLingering = 64;

// One image handed to the upload handler.
struct PhoneUpload {
    Bytes bytes;         // PNG or JPEG bytes (a sealed upload's plaintext)
    std::string name;    // "x-zv-name" decoded and cleaned, at most 120 characters
    std::string device;  // "x-zv-device" decoded and cleaned, at most 40 characters
    std::string peer;    // the sender's IP address
};

// A refused upload: the HTTP status and one lower-case word for the "error" member.
struct UploadFailure {
    std::uint16_t status = 500;
    std::string word;
};
using UploadResult = std::expected<void, UploadFailure>;
using UploadHandler = std::function<UploadResult(PhoneUpload)>;

// The nonces of sealed uploads behind their lock. The receiver keeps one per pairing key and
// hands it to each server it starts with that key, so a restart does not reopen a replay window.
struct ReplayGuard {
    std::mutex lock;
    NonceCache cache;  // guarded by lock
};

// What a start needs besides the port.
struct PhoneServerConfig {
    std::string key;   // the pairing key as stored
    std::string page;  // the upload page, sent unchanged
    std::string info;  // the hello answer, sent unchanged
    UploadHandler handler;
    // The address to listen on; the receiver listens on all interfaces.
    std::string bind_address = "0.0.0.0";
    // Shared with earlier servers of the same key; none: a fresh one.
    std::shared_ptr<ReplayGuard> replay;
    // Unix milliseconds; none: the system clock.
    std::function<std::int64_t()> clock;
    // The deadlines of a request, shortened only by tests.
    std::int64_t head_deadline_ms = kHeadDeadlineMs;
    std::int64_t body_deadline_ms = kBodyDeadlineMs;
};

// An answered connection whose peer may still be sending: read until it closes, the cap or the
// time limit, then closed.
struct LingeringConnection {
    int fd = -1;
    std::int64_t until_ms = 0;  // steady clock
    std::size_t cap = 0;
    std::size_t read = 0;
};

// Shared by the accept thread and every request thread; the last one to let go frees it.
struct PhoneServerState {
    std::string key;
    std::string page;
    std::string info;
    UploadHandler handler;
    std::atomic<unsigned> active{0};
    std::mutex rate_lock;
    std::map<std::string, std::deque<std::int64_t>, std::less<>> rate;  // guarded by rate_lock
    std::shared_ptr<ReplayGuard> replay;
    std::function<std::int64_t()> clock;
    std::int64_t head_deadline_ms = kHeadDeadlineMs;
    std::int64_t body_deadline_ms = kBodyDeadlineMs;
    // Connections handed to the accept thread to drain; closed at once once it has stopped.
    std::mutex linger_lock;
    std::vector<LingeringConnection> handed;  // guarded by linger_lock
    bool accepting = true;                    // guarded by linger_lock
    std::atomic<std::size_t> lingering{0};    // handed and held by the accept thread

    std::int64_t now_ms() const;
};

// The running server's handle. Dropping it stops the server.
class PhoneServer {
public:
    PhoneServer() = default;
    PhoneServer(PhoneServer&&) noexcept = default;
    PhoneServer& operator=(PhoneServer&&) noexcept;
    ~PhoneServer();

    std::uint16_t port() const { return m_port; }
    bool running() const { return m_thread.joinable(); }
    const std::shared_ptr<PhoneServerState>& state() const { return m_state; }

private:
    friend core::Result<PhoneServer> start_phone_server(std::uint16_t, PhoneServerConfig);
    friend void stop_phone_server(PhoneServer&);
    std::uint16_t m_port = 0;
    std::shared_ptr<std::atomic<bool>> m_stop;
    std::shared_ptr<PhoneServerState> m_state;
    std::thread m_thread;
};

// Binds the first free one of the port and the nine above it (only the port itself when it is
// 0), starts "zv-phone" and logs "phone receiver listening on port {}"; the socket error of the
// last attempt otherwise.
core::Result<PhoneServer> start_phone_server(std::uint16_t port, PhoneServerConfig config);
// Sets the stop flag and waits for "zv-phone"; request threads run to their end.
void stop_phone_server(PhoneServer& server);

// 10/8, 172.16/12, 192.168/16, 127/8 and 169.254/16; for IPv6 ::1, fc00::/7, fe80::/10 and
// mapped IPv4 addresses by the IPv4 rule. An address that is not one is not local.
bool is_local_peer(std::string_view address);

// The response head and the body, written in full; the socket error, if any.
core::Status write_http_status(int fd, std::uint16_t status, std::string_view content_type,
                               std::string_view body);
// The reason phrase of a status.
std::string_view reason_phrase(std::uint16_t status);

// One request on an accepted connection: read, route, answer, close. Takes over `fd`.
void handle_phone_connection(int fd, std::string peer, std::shared_ptr<PhoneServerState> state);

}  // namespace zv::phone
