#pragma once
// The phone receiver's HTTP/1.1 server on POSIX sockets: one listening IPv4 socket and one thread
// "zv-phone" that never blocks. That thread reads every request head, answers the page, the hello
// check and every refusal itself, and hands an upload that passed every check a head can show to
// a thread "zv-phone-req", which reads the body and calls the upload handler. A connection
// carries one request and one response.
//
// What a peer on the network can hold: a connection whose head is still arriving costs a socket
// and its head buffer, never a thread, and each address keeps at most a few of them (its oldest
// gives way to its newest). Upload slots are taken only by uploads that carry the pairing key or,
// on the sealed route, a proof made with it, so the body of a peer without the key is never read
// into memory or waited for (what it sends after its refusal is only drained, as below); each
// address holds at most two of the six slots, and a body must keep arriving at a least rate to
// keep its slot.
//
// Every refused request still gets its answer: before a connection is closed with request bytes
// still unread, the server stops sending and reads what follows, bounded in bytes and time, so
// that the peer sees the response instead of a reset.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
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

// Uploads reading their body or inside the handler, in all and from one address.
inline constexpr unsigned kMaxActiveRequests = 6;
inline constexpr unsigned kMaxRequestsPerPeer = 2;
// Connections whose head is still arriving (or whose answer is still going out), in all and from
// one address; the oldest one gives way to a new one.
inline constexpr std::size_t kMaxPendingConnections = 256;
inline constexpr std::size_t kMaxPendingPerPeer = 8;
inline constexpr std::size_t kMaxHeadBytes = 16'384;
inline constexpr std::size_t kHeadReadBytes = 4'096;
inline constexpr std::uint64_t kMaxUploadBytes = 67'108'864;
inline constexpr std::size_t kRateLimitRequests = 60;
inline constexpr std::int64_t kRateWindowMs = 60'000;
// Hello checks that failed, per address within the rate window, before every further one is
// answered 429 until the window has moved on.
inline constexpr std::size_t kHelloFailureLimit = 10;
inline constexpr std::size_t kRateSweepPeers = 256;
inline constexpr int kListenBacklog = 128;
inline constexpr unsigned kPortAttempts = 10;
inline constexpr std::size_t kMaxNameChars = 120;
inline constexpr std::size_t kMaxDeviceChars = 40;
// Each read and write of a request thread.
inline constexpr int kSocketTimeoutMs = 20'000;
// The whole head must arrive within this time of the accept.
inline constexpr std::int64_t kHeadDeadlineMs = 20'000;
// A body keeps its slot while, at every moment, it is no further behind the least rate than this
// (so a body may pause this long at its start, and the same again at any time it ran ahead).
inline constexpr std::int64_t kBodyDeadlineMs = 20'000;
inline constexpr std::uint64_t kMinBodyBytesPerSecond = 256 * 1024;
// After a refusal with request bytes unread, what is read and thrown away before the connection
// is closed, at most. The accept thread does this for every such connection, this many at once;
// one more is closed at once.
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
// hands it to each server it starts with that key; with a file, the nonces are also written there
// after every accepted upload and read back when the program starts again, so neither a restart
// of the server nor one of the program reopens a replay window.
class ReplayGuard {
public:
    // Held in memory only.
    ReplayGuard() = default;
    // Starts with the nonces the file holds (none when it is missing, unreadable, past
    // kMaxNonceFileBytes or not a regular file reached without a link; lines that are not
    // "<seen ms> <nonce>" are skipped) and keeps the file up to date.
    explicit ReplayGuard(std::filesystem::path file);

    // check_replay under the lock; a fresh nonce is written to the file before this answers.
    bool accept(std::string_view nonce, std::uint64_t time_ms, std::int64_t now_ms);
    // would_accept_replay under the lock.
    bool would_accept(std::string_view nonce, std::uint64_t time_ms, std::int64_t now_ms);
    NonceCache snapshot();

private:
    std::mutex m_lock;
    NonceCache m_cache;  // guarded by m_lock
    std::filesystem::path m_file;
};

// The largest nonce file read: kMaxNonces lines of a time and a nonce take a few hundred kilobytes.
inline constexpr std::uint64_t kMaxNonceFileBytes = 1u << 20;

// The file of the receiver's nonces, beside the pairing store's file.
std::filesystem::path phone_nonces_path(const std::filesystem::path& store_file);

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
    // Upload slots taken, in all and per address; taken only by the accept thread.
    std::atomic<unsigned> active{0};
    std::mutex slot_lock;
    std::map<std::string, unsigned, std::less<>> peer_active;  // guarded by slot_lock
    std::mutex rate_lock;
    std::map<std::string, std::deque<std::int64_t>, std::less<>> rate;  // guarded by rate_lock
    // Times of failed hello checks per address.
    std::map<std::string, std::deque<std::int64_t>, std::less<>> hello_failures;  // rate_lock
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

}  // namespace zv::phone
