/*
 * Runs a small HTTP/1.1 server that takes image uploads, plain or sealed, from peers with local
 * addresses and hands them to a handler. One accept thread owns the listener, polls its
 * connections without blocking, reads request heads and answers the page, the hello check and
 * refusals itself. An upload whose head passes moves with its socket and a slot to a request
 * thread, which reads the body, calls the handler and answers. Connections with unread request
 * bytes go back to the accept thread, which drains them for a bounded time. The threads share
 * PhoneServerState by shared_ptr, so a request thread may outlive the PhoneServer. Stopping sets a
 * flag and joins the accept thread alone.
 */
#include "zv-phone/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "zv-core/atomic_file.h"
#include "zv-core/file_read.h"
#include "zv-core/helper_threads.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/unicode.h"

namespace zv::phone {
namespace {

namespace target = core::log_target;

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
// The longest one poll of the accept loop sleeps, and so the usual delay before it sees the stop
// flag, a connection handed over by a request thread, or a deadline that passed without an event.
constexpr std::int64_t kIdlePollMs = 100;
// After a failed accept the listener can stay readable, and without this pause the loop would spin
// on the same error.
constexpr std::int64_t kFailedAcceptPauseMs = 250;
// Connections taken per pass while the listener has more waiting.
constexpr int kAcceptsPerPass = 64;
// Must stay a power of two, because read_body rounds addresses with the mask built from it.
constexpr std::uintptr_t kHugePageBytes = 2 * 1024 * 1024;

// Monotonic time, used for the connection deadlines, so that setting the wall clock neither cuts a
// connection short nor keeps one open.
std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t system_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 reads as 0, so callers do not see a negative time from here.
    return ms < 0 ? 0 : ms;
}

// The word goes in without escaping, so it must hold no quotes, backslashes or control characters:
// "busy" gives {"error":"busy"}. The words of handler failures pass through here too.
std::string error_body(std::string_view word) { return fmt::format("{{\"error\":\"{}\"}}", word); }

void set_timeouts(int fd) {
    // Splits milliseconds into seconds and microseconds: 1500 ms would become 1 s and 500000 us.
    timeval tv{kSocketTimeoutMs / 1000, (kSocketTimeoutMs % 1000) * 1000};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void set_nonblocking(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) (void)fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// Reads what is there within the deadline (and within one socket time-out): the byte count, 0 at
// the end of the stream, -1 on an error or when time ran out.
long read_before(int fd, void* buf, std::size_t size, std::int64_t deadline) {
    for (;;) {
        // What is there already is taken without waiting.
        const ssize_t now = recv(fd, buf, size, MSG_DONTWAIT);
        // 0 is the peer's end of stream and is passed on as such; read_body treats it like an
        // error, since it asks only while bytes are missing.
        if (now >= 0) return static_cast<long>(now);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        // The deadline is looked at only when recv would block, so bytes that arrived in time are
        // still taken if this thread ran late.
        const std::int64_t left = deadline - steady_ms();
        if (left <= 0) return -1;
        pollfd p{fd, POLLIN, 0};
        // Waits for the shorter of the time left and one socket time-out, then goes round to recv
        // again. A poll that times out ends the read even when the deadline lies further off.
        const int ready =
            poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, kSocketTimeoutMs)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return -1;
    }
}

// Stops sending and leaves the connection to the accept thread, which reads what the peer still
// sends until it closes, the cap or the time limit, so that closing does not reset a connection
// whose peer is still writing and the response already sent reaches it.
void linger(PhoneServerState& state, int fd, std::size_t cap) {
    (void)shutdown(fd, SHUT_WR);
    // A request thread has made its socket blocking; the accept thread must not be held up by any
    // one connection.
    set_nonblocking(fd, true);
    {
        std::lock_guard guard(state.linger_lock);
        // The flag is tested under the same lock under which the accept loop clears it on its last
        // pass. A connection is therefore either listed in time for that pass to close it, or
        // closed here, and no descriptor is left without an owner.
        if (state.accepting && state.lingering.load() < kMaxLingering) {
            // Counts connections still in the hand-over list as well as those already taken. The
            // accept loop subtracts them again when it closes them.
            state.lingering.fetch_add(1);
            state.handed.push_back({fd, steady_ms() + kDrainMs, cap, 0});
            return;
        }
    }
    ::close(fd);
}

// Closes after a response: with request bytes left unread, only once the peer is done sending
// (bounded); otherwise at once, after taking what already arrived, so the close sends no reset.
void close_after_answer(int fd) {
    (void)shutdown(fd, SHUT_WR);
    // Sixteen reads of 4096 bytes limit this to 64 KiB, and MSG_DONTWAIT keeps it from waiting, so
    // the accept thread can call it too.
    std::array<char, 4096> scratch;
    for (int i = 0; i < 16; ++i) {
        if (recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT) <= 0) break;
    }
    ::close(fd);
}

void finish(PhoneServerState& state, int fd, bool unread) {
    if (unread)
        linger(state, fd, kDrainBytes);
    else
        close_after_answer(fd);
}

bool send_all(int fd, std::string_view bytes, int flags) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end
        // the process. On a blocking socket with a send time-out, EAGAIN means the time ran out
        // and counts as failure.
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | flags);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        // A send may take only part of the bytes; the view moves past that part and the loop sends
        // the rest.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string peer_text(const sockaddr_storage& addr) {
    // Zeroed, so another address family or a failed conversion yields an empty text, which
    // is_local_peer refuses.
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    } else if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    }
    return text;
}

// Takes the address in host byte order and accepts 10/8, 172.16/12, 192.168/16, loopback 127/8 and
// link-local 169.254/16.
bool local_ipv4(std::uint32_t a) {
    const auto in = [a](std::uint32_t net, int bits) {
        return (a >> (32 - bits)) == (net >> (32 - bits));
    };
    return in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x7F000000, 8) ||
           in(0xA9FE0000, 16);
}

// What a refusal or an answer sends.
struct Reply {
    std::uint16_t status = 200;
    std::string body;
    // Decides how the connection closes: true sends it through linger(), false through
    // close_after_answer().
    bool unread = false;  // request bytes were left unread
};

// By default the body counts as unread, as it does for refusals made from the head alone. Callers
// that have read the whole body pass false.
Reply refuse(std::uint16_t status, std::string_view word, bool unread = true) {
    return {status, error_body(word), unread};
}

std::string response_head(std::uint16_t status, std::string_view content_type, std::size_t size) {
    // Content-Length must be the exact size of the body sent after this head. Connection: close
    // tells the peer that one connection carries one request, so nothing here looks for a second
    // one.
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n"
        "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
        "Referrer-Policy: no-referrer\r\nContent-Security-Policy: default-src 'none'; "
        "script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src blob: data:; "
        "connect-src 'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'\r\n\r\n",
        status, reason_phrase(status), content_type, size);
}

// First occurrence, trimmed, read as an unsigned decimal.
std::optional<std::uint64_t> header_number(const Headers& headers, std::string_view name) {
    const auto value = find_header(headers, name);
    if (!value) return std::nullopt;
    // A header that is absent and one that is not a plain decimal both come back as nullopt, so
    // callers refuse the two alike.
    return parse_decimal_u64(*value);
}

bool older_than_window(std::int64_t now, std::int64_t t) {
    // A time in the future, left by a clock that was turned back, has age 0 and stays in the
    // window instead of producing a negative age.
    return std::max<std::int64_t>(now - t, 0) >= kRateWindowMs;
}

// The times of one address within the window, oldest first.
std::deque<std::int64_t>& recent_times(
    std::map<std::string, std::deque<std::int64_t>, std::less<>>& table, const std::string& peer,
    std::int64_t now) {
    // The caller holds rate_lock for as long as it uses the returned reference. Looking up an
    // unknown peer leaves an empty entry behind, even when nothing is added to it.
    auto it = table.find(peer);
    if (it == table.end()) it = table.emplace(peer, std::deque<std::int64_t>()).first;
    auto& times = it->second;
    // Times are appended in order of arrival; a clock turned back leaves younger ones behind.
    std::erase_if(times, [now](std::int64_t t) { return older_than_window(now, t); });
    return times;
}

void sweep_idle_peers(std::map<std::string, std::deque<std::int64_t>, std::less<>>& table,
                      std::int64_t now) {
    // The full walk over the table is made only once it has grown past the limit, so ordinary
    // requests pay for their own entry alone.
    if (table.size() <= kRateSweepPeers) return;
    std::erase_if(table, [now](const auto& entry) {
        // all_of is true for an empty list, so entries that a lookup created but nobody filled go
        // as well.
        return std::all_of(entry.second.begin(), entry.second.end(),
                           [now](std::int64_t t) { return older_than_window(now, t); });
    });
}

// Whether the peer is still under the rate limit; counts the request when it is.
bool admit_upload(PhoneServerState& state, const std::string& peer) {
    const std::int64_t now = state.now_ms();
    std::lock_guard guard(state.rate_lock);
    auto& times = recent_times(state.rate, peer, now);
    // A refused request is not added, so a peer that keeps trying does not push its own window
    // further out.
    if (times.size() >= kRateLimitRequests) return false;
    times.push_back(now);
    // Runs after push_back, so this peer has a time of age 0 and its entry survives the sweep.
    sweep_idle_peers(state.rate, now);
    return true;
}

// The hello check, at most kHelloFailureLimit failed ones per address within the window.
Reply answer_hello(PhoneServerState& state, const Headers& headers, const std::string& peer) {
    // Runs on the accept thread. The lock is released while the credentials are checked and taken
    // again to note a failure.
    const std::int64_t now = state.now_ms();
    {
        std::lock_guard guard(state.rate_lock);
        // Comes before the credentials are looked at, so an address over the limit gets 429 even
        // with the right key until its older failures leave the window.
        if (recent_times(state.hello_failures, peer, now).size() >= kHelloFailureLimit)
            return refuse(429, "too_many");
    }
    // Either the key itself or a proof made with it is enough, and a success adds nothing to the
    // failures.
    if (check_phone_token(headers, state.key) || check_phone_proof(headers, state.key, now))
        return {200, state.info, false};
    std::lock_guard guard(state.rate_lock);
    recent_times(state.hello_failures, peer, now).push_back(now);
    sweep_idle_peers(state.hello_failures, now);
    return refuse(401, "unauthorized");
}

// An upload whose head passed every check, handed to a request thread with its slot.
struct AcceptedUpload {
    int fd = -1;
    std::string peer;
    Headers headers;
    std::string body_prefix;
    std::uint64_t length = 0;
    bool sealed = false;
    std::uint64_t time = 0;
    std::string nonce;
};

// The checks of an upload that its head can answer, in their order: the rate, the key (or, on
// the sealed route, the proof made with it), the framing and, sealed, the time and the nonce.
// Nothing of the body is read before all of them passed.
std::expected<AcceptedUpload, Reply> check_upload_head(const RequestHead& head,
                                                       std::string_view body_prefix,
                                                       const std::string& peer,
                                                       PhoneServerState& state, bool sealed) {
    // Counted before the key is checked, so wrong keys and malformed uploads use up the peer's
    // rate as well.
    if (!admit_upload(state, peer)) return std::unexpected(refuse(429, "too_many"));
    const auto time = header_number(head.headers, "x-zv-time");
    std::string nonce(core::trim_unicode(find_header(head.headers, "x-zv-nonce").value_or("")));
    if (sealed) {
        // The proof covers the time and the nonce, so both must be present before it can be
        // checked. A missing one is answered like a wrong proof.
        if (!time || nonce.empty() || !check_sealed_proof(head.headers, state.key, *time, nonce))
            return std::unexpected(refuse(401, "unauthorized"));
    } else if (!check_phone_token(head.headers, state.key)) {
        return std::unexpected(refuse(401, "unauthorized"));
    }
    // A body with a transfer encoding has no length known in advance, while the size check, the
    // buffer and the place of the tag all depend on one.
    if (find_header(head.headers, "transfer-encoding"))
        return std::unexpected(refuse(411, "length_required"));
    const auto length = header_number(head.headers, "content-length");
    if (!length) return std::unexpected(refuse(411, "length_required"));
    if (*length == 0) return std::unexpected(refuse(400, "bad_request"));
    if (*length > kMaxUploadBytes) return std::unexpected(refuse(413, "too_large"));
    // Bytes beyond the declared length mean the framing does not fit. read_body relies on this:
    // its prefix must not be longer than the body.
    if (body_prefix.size() > *length) return std::unexpected(refuse(400, "bad_request"));
    // Only asks, without taking the nonce. It spares reading a body that would be refused anyway;
    // the deciding check is accept(), made after the tag was verified, so an upload that breaks
    // off does not use up its nonce.
    if (sealed && !state.replay->would_accept(nonce, *time, state.now_ms()))
        return std::unexpected(refuse(409, "replayed"));
    AcceptedUpload upload;
    upload.peer = peer;
    upload.headers = head.headers;
    // A copy is needed, because the prefix is a view into the connection's buffer, which goes away
    // with the Pending entry.
    upload.body_prefix = std::string(body_prefix);
    upload.length = *length;
    upload.sealed = sealed;
    // Absent only on the plain route, where nothing reads it; the sealed route has refused a
    // missing time already.
    upload.time = time.value_or(0);
    upload.nonce = std::move(nonce);
    return upload;
}

// Reads the rest of the body straight into its buffer. The buffer grows with the bytes that
// arrive, and the body keeps its slot only while it stays within the least rate. A sealed body is
// opened piece by piece as it arrives (its tag, the last 16 bytes, held back), so the opening
// runs on bytes still in the cache, while the phone is still sending.
bool read_body(int fd, const AcceptedUpload& upload, Bytes& body, std::int64_t grace_ms,
               GcmOpening* opening) {
    const auto length = static_cast<std::size_t>(upload.length);
    // With a length of 100 and a tag of 16 bytes, the first 84 bytes are ciphertext. The min keeps
    // the subtraction from wrapping when the body is shorter than a tag.
    const std::size_t ciphertext = length - std::min(length, kGcmTagBytes);
    body.reserve(length);
    // A large body is touched page by page as it arrives; in huge pages that is a few hundred
    // faults for 64 MiB instead of sixteen thousand.
    if (length >= kHugePageBytes) {
        // Start is rounded up and end down, so the advice covers only whole huge pages inside the
        // reserved buffer. A 2 MiB buffer that begins at 1 MiB rounds to 2 MiB on both sides and
        // gets none.
        const auto first = reinterpret_cast<std::uintptr_t>(body.data());
        const std::uintptr_t from = (first + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
        const std::uintptr_t to = (first + length) & ~(kHugePageBytes - 1);
        if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
    // Fits the capacity reserved above, as the later resizes do, so the buffer does not move and
    // the advised pages stay the ones in use.
    body.assign(upload.body_prefix.begin(), upload.body_prefix.end());
    // The buffer grows in steps ahead of the bytes; `held` is how far they came, `opened` how
    // far they are opened.
    std::size_t held = body.size();
    std::size_t opened = 0;
    const auto open_what_arrived = [&] {
        // Stops at the tag. If 90 bytes of a 100-byte body are here, 84 are ready, and the last 6
        // wait for finish() to get the tag as a whole.
        const std::size_t ready = std::min(held, ciphertext);
        if (!opening || ready <= opened) return true;
        // Works in place on the bytes not opened yet. Advancing `opened` afterwards ensures that
        // no byte goes through the cipher twice.
        const bool ok = opening->update(body.data() + opened, ready - opened);
        opened = ready;
        return ok;
    };
    const auto end = [&](bool ok) {
        // Cuts off the part of the buffer that was grown but not filled, so the size tells what
        // really arrived.
        body.resize(held);
        return ok;
    };
    constexpr std::size_t kMinStep = 256 * 1024;
    constexpr std::size_t kMaxStep = 4 * 1024 * 1024;
    const std::int64_t start = steady_ms();
    // The prefix that came with the head may hold ciphertext already, or even the whole body, in
    // which case the loop below does not run.
    if (!open_what_arrived()) return end(false);
    while (held < length) {
        // Grows only when full, by as much as is held, between 256 KiB and 4 MiB. From empty the
        // sizes run 256 KiB, 512 KiB, 1 MiB, 2 MiB, 4 MiB, 8 MiB, 12 MiB, and the last step stops
        // at the length.
        if (held == body.size())
            body.resize(held + std::min(length - held, std::clamp(held, kMinStep, kMaxStep)));
        // Bytes received buy time. If the least rate were 1000 bytes per second, 5000 bytes held
        // would move the deadline 5000 ms past the grace period, so a trickling sender runs out of
        // time while a steady one does not.
        const std::int64_t deadline =
            start + grace_ms + static_cast<std::int64_t>(held * 1000 / kMinBodyBytesPerSecond);
        const long got = read_before(fd, body.data() + held, body.size() - held, deadline);
        if (got <= 0) return end(false);
        held += static_cast<std::size_t>(got);
        if (!open_what_arrived()) return end(false);
    }
    return end(true);
}

// The part of an upload after its head: the body, the seal and the replay check, the type, the
// handler.
Reply receive_phone_upload(AcceptedUpload& upload, PhoneServerState& state) {
    // Kept as they arrived, because the opening is started with these exact texts. Decoding and
    // truncation are applied only to the copies given to the handler.
    const std::string raw_name(find_header(upload.headers, "x-zv-name").value_or(""));
    const std::string raw_device(find_header(upload.headers, "x-zv-device").value_or(""));
    std::optional<GcmOpening> opening;
    if (upload.sealed) {
        opening = start_sealed_opening(state.key, upload.nonce, upload.time, raw_name, raw_device);
        // The length check keeps the subtraction of the tag size below from wrapping. The body is
        // still unread here, so this refusal uses the default unread flag.
        if (!opening || upload.length < kGcmTagBytes) return refuse(401, "unauthorized");
    }
    Bytes body;
    const bool whole =
        read_body(upload.fd, upload, body, state.body_deadline_ms, opening ? &*opening : nullptr);
    // Opened bytes are plaintext whose tag has not been confirmed; they are overwritten and
    // released on failure instead of going any further.
    const auto wipe = [&body] {
        std::fill(body.begin(), body.end(), std::uint8_t{0});
        Bytes().swap(body);
    };
    if (!whole) {
        if (opening) wipe();
        return refuse(400, "incomplete");
    }
    if (upload.sealed) {
        const std::size_t size = body.size() - kGcmTagBytes;
        // The tag vouches for the whole body, so nothing may look at the opened bytes before this
        // succeeds: the type check and the handler both come after it.
        if (!opening->finish(std::span(body).subspan(size))) {
            wipe();
            return refuse(401, "unauthorized", false);
        }
        // Drops the tag, leaving the image alone for the type check and the handler.
        body.resize(size);
        // Asked again because the body may have taken long and another thread may have brought the
        // same nonce meanwhile. The guard's lock makes the request threads take their turn here.
        if (!state.replay->accept(upload.nonce, upload.time, state.now_ms()))
            return refuse(409, "replayed", false);
    }
    // Judged by the bytes themselves and not by a header the sender wrote.
    if (sniff_image_type(body) == ImageType::Unsupported) return refuse(415, "unsupported", false);
    PhoneUpload image{std::move(body), truncate_chars(decode_header_text(raw_name), kMaxNameChars),
                      truncate_chars(decode_header_text(raw_device), kMaxDeviceChars), upload.peer};
    UploadResult result;
    try {
        // Without a handler the upload ends as a 500. Exceptions from the handler end the same
        // way, so the phone still gets an answer.
        result = state.handler ? state.handler(std::move(image))
                               : UploadResult(std::unexpected(UploadFailure{500, "failed"}));
    } catch (...) {
        result = std::unexpected(UploadFailure{500, "failed"});
    }
    if (result) return {200, "{\"ok\":true}", false};
    return refuse(result.error().status, result.error().word, false);
}

// Gives an upload slot back however its thread leaves.
struct ActiveSlot {
    PhoneServerState& state;
    std::string peer;
    ~ActiveSlot() {
        {
            std::lock_guard guard(state.slot_lock);
            auto it = state.peer_active.find(peer);
            // The entry goes when its count reaches 0, so the map holds only addresses with
            // uploads running.
            if (it != state.peer_active.end() && --it->second == 0) state.peer_active.erase(it);
        }
        state.active.fetch_sub(1);
    }
};

// The body of a "zv-phone-req" thread.
void serve_upload(AcceptedUpload upload, std::shared_ptr<PhoneServerState> state) {
    const int fd = upload.fd;
    // Accepted sockets are non-blocking. The answer is written with plain blocking sends, which
    // would fail with EAGAIN on a full send buffer if this were left out; the time-outs bound
    // those sends instead.
    set_nonblocking(fd, false);
    set_timeouts(fd);
    // The slot goes back before the answer is written: a phone that sends its next upload as soon
    // as it reads this answer finds its slot free, however late this thread runs afterwards.
    const Reply reply = [&] {
        // Lives only inside this lambda, so its destructor runs after the handler returned and
        // before write_http_status.
        ActiveSlot slot{*state, upload.peer};
        return receive_phone_upload(upload, *state);
    }();
    if (write_http_status(fd, reply.status, kJson, reply.body))
        finish(*state, fd, reply.unread);
    else
        ::close(fd);
}

// A connection the accept thread holds: its head still arriving, or its answer still going out.
struct Pending {
    int fd = -1;
    std::string peer;
    std::uint64_t serial = 0;   // order of acceptance
    std::int64_t deadline = 0;  // steady clock
    // One buffer serves both directions: answer() overwrites the request bytes, so nothing may
    // still point into it by then.
    std::string buffer;         // the head so far, then the answer to send
    std::size_t sent = 0;
    bool writing = false;
    bool unread = false;
    // Once set, the descriptor belongs to someone else or is closed, so the entry must be erased
    // without closing it.
    bool done = false;  // closed or handed on
};

// Holds the connections of the accept thread. Its members are touched by that thread alone and
// need no lock; what request threads also use lies in m_state.
class AcceptLoop {
public:
    AcceptLoop(int listener, std::shared_ptr<PhoneServerState> state,
               std::shared_ptr<std::atomic<bool>> stop)
        : m_listener(listener), m_state(std::move(state)), m_stop(std::move(stop)) {}

    void run() {
        while (!m_stop->load()) {
            // Comes before the poll list is built, so connections handed over since the last pass
            // are watched in this one.
            take_handed();
            // The order of the list matters: the listener at 0, then pending connection i at 1 +
            // i, then the lingering ones. m_pending must not change size until the events have
            // been read.
            m_fds.assign(1, pollfd{m_listener, POLLIN, 0});
            for (const auto& p : m_pending)
                m_fds.push_back({p.fd, static_cast<short>(p.writing ? POLLOUT : POLLIN), 0});
            for (const auto& l : m_lingering) m_fds.push_back({l.fd, POLLIN, 0});
            (void)poll(m_fds.data(), m_fds.size(), static_cast<int>(kIdlePollMs));
            const std::int64_t now = steady_ms();
            for (std::size_t i = 0; i < m_pending.size(); ++i) {
                const short events = m_fds[1 + i].revents;
                // A passed deadline also calls step(), which tries the socket once more and then
                // gives up on it.
                if (events != 0 || now >= m_pending[i].deadline) step(m_pending[i], now);
            }
            // Tries all lingering connections whatever their events say; their descriptors are in
            // the poll list so that it wakes up for them.
            drain_lingering(now);
            // Waits until the indexes into m_fds are no longer needed, and comes before the stop
            // check, so the entries left at the end still own their descriptors.
            std::erase_if(m_pending, [](const Pending& p) { return p.done; });
            if (m_stop->load()) break;
            if (m_fds[0].revents != 0) accept_waiting();
        }
        // Closes the hand-over list for good. Request threads that finish later see `accepting`
        // false and close their sockets themselves.
        take_handed(true);
        for (auto& p : m_pending) ::close(p.fd);
        for (const auto& l : m_lingering) ::close(l.fd);
        m_state->lingering.fetch_sub(m_lingering.size());
        // Gives up only this thread's share of the state; request threads still running keep it
        // alive through their own.
        m_state.reset();
        ::close(m_listener);
    }

private:
    void take_handed(bool last = false) {
        std::lock_guard guard(m_state->linger_lock);
        if (last) m_state->accepting = false;
        m_lingering.insert(m_lingering.end(), m_state->handed.begin(), m_state->handed.end());
        m_state->handed.clear();
    }

    // Answered connections: read what follows until the peer closes, the cap or time is up.
    void drain_lingering(std::int64_t now) {
        for (std::size_t i = 0; i < m_lingering.size();) {
            LingeringConnection& l = m_lingering[i];
            // When the time is up the connection closes without another read, even if the peer is
            // still sending.
            bool done = now >= l.until_ms;
            while (!done) {
                const ssize_t got = recv(l.fd, m_scratch.data(), m_scratch.size(), MSG_DONTWAIT);
                if (got > 0) {
                    l.read += static_cast<std::size_t>(got);
                    // The cap bounds the total over all passes, so a fast sender cannot keep this
                    // loop busy until the time limit.
                    done = l.read >= l.cap;
                } else {
                    // End of stream or a real error finishes the connection. When nothing is there
                    // yet, it stays for a later pass.
                    done = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
                    break;
                }
            }
            if (done) {
                ::close(l.fd);
                m_state->lingering.fetch_sub(1);
                // Fills the gap with the last entry, and the index stays put so that the moved
                // entry is looked at next. Order does not matter in this list.
                l = m_lingering.back();
                m_lingering.pop_back();
            } else {
                ++i;
            }
        }
    }

    void accept_waiting() {
        for (int n = 0; n < kAcceptsPerPass; ++n) {
            sockaddr_storage addr{};
            socklen_t len = sizeof addr;
            const int fd = accept4(m_listener, reinterpret_cast<sockaddr*>(&addr), &len,
                                   SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                // Nothing is waiting any more, or a signal interrupted the call; the next pass
                // polls the listener again.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
                // Covers errors such as running out of descriptors, where an immediate retry would
                // fail again. The pause holds up the whole loop, including connections already
                // held.
                core::log_warn(target::kCorePhoneServer, "phone receiver accept: {}",
                               std::strerror(errno));
                (void)poll(nullptr, 0, static_cast<int>(kFailedAcceptPauseMs));
                return;
            }
            if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) {
                ::close(fd);
                core::log_warn(target::kCorePhoneServer, "phone receiver accept: {}",
                               "peer address is neither IPv4 nor IPv6");
                (void)poll(nullptr, 0, static_cast<int>(kFailedAcceptPauseMs));
                return;
            }
            std::string peer = peer_text(addr);
            // Peers from other networks are closed without an answer, before they take a place
            // among the pending connections.
            if (!is_local_peer(peer)) {
                ::close(fd);
                continue;
            }
            // Must come before push_back, since it may erase an entry to free the place.
            make_room(peer);
            Pending p;
            p.fd = fd;
            p.peer = std::move(peer);
            p.serial = ++m_serial;
            p.deadline = steady_ms() + m_state->head_deadline_ms;
            m_pending.push_back(std::move(p));
            // The head of a fresh connection is often there already.
            step(m_pending.back(), steady_ms());
            // A request answered or handed on at once is removed right here and does not count
            // against the limits.
            if (m_pending.back().done) m_pending.pop_back();
        }
    }

    // Keeps the connections held within their limits before one more from `peer`: that peer's
    // oldest one gives way when it holds its share, and when all are taken, the oldest one of the
    // address that holds the most.
    void make_room(const std::string& peer) {
        std::erase_if(m_pending, [](const Pending& p) { return p.done; });
        // Fewer held than one address's share: no limit can be reached.
        if (m_pending.size() < kMaxPendingPerPeer) return;
        // The keys are views into the peer texts of m_pending, so the map and `victim` are good
        // only until an entry is erased, which happens last.
        std::map<std::string_view, std::size_t> held;
        for (const auto& p : m_pending) ++held[p.peer];
        std::string_view victim;
        // The lookup adds a newcomer with a count of 0, which leaves the choice below unchanged.
        if (held[peer] >= kMaxPendingPerPeer) {
            victim = peer;
        } else if (m_pending.size() >= kMaxPendingConnections) {
            // If A holds 3 and B holds 5 when C arrives at a full table, B loses its oldest
            // connection. An address that opens many connections thus pays for them itself.
            victim = std::max_element(held.begin(), held.end(), [](const auto& a, const auto& b) {
                         return a.second < b.second;
                     })->first;
        } else {
            return;
        }
        auto oldest = m_pending.end();
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
            if (it->peer == victim && (oldest == m_pending.end() || it->serial < oldest->serial))
                oldest = it;
        }
        if (oldest == m_pending.end()) return;
        ::close(oldest->fd);
        m_pending.erase(oldest);
    }

    void step(Pending& p, std::int64_t now) {
        if (p.writing) {
            write_some(p, now);
        } else {
            read_head(p, now);
        }
    }

    void read_head(Pending& p, std::int64_t now) {
        for (;;) {
            const std::size_t held = p.buffer.size();
            // The buffer cannot grow past kMaxHeadBytes. When it is full and the head is still
            // incomplete, nothing is left to ask for and the request is refused.
            const std::size_t want = std::min(kHeadReadBytes, kMaxHeadBytes - held);
            if (want == 0) return answer(p, refuse(400, "bad_request"), kJson, now);
            // Makes room for the read; the resize after recv cuts the buffer back to what really
            // came, or to its old size on an error.
            p.buffer.resize(held + want);
            const ssize_t got = recv(p.fd, p.buffer.data() + held, want, MSG_DONTWAIT);
            p.buffer.resize(held + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Reached only with nothing left to read, so a head that completes on the last
                // pass is still served.
                if (now >= p.deadline) answer(p, refuse(400, "bad_request"), kJson, now);
                return;
            }
            if (got <= 0) return answer(p, refuse(400, "bad_request"), kJson, now);
            // Parses the whole buffer again after each read, since a head may be split anywhere
            // between two of them.
            HeadParse parsed = parse_request_head(p.buffer);
            if (parsed.state == HeadState::Complete) return route(p, parsed.head, now);
            if (parsed.state == HeadState::Malformed)
                return answer(p, refuse(400, "bad_request"), kJson, now);
        }
    }

    void route(Pending& p, const RequestHead& head, std::int64_t now) {
        const std::string& m = head.method;
        // The query is ignored: "/zv/v1/hello?x=1" is routed as "/zv/v1/hello". Without a '?',
        // find returns npos and the path is the whole target.
        const std::string_view path =
            std::string_view(head.target).substr(0, head.target.find('?'));
        if (m == "GET" && (path == "/" || path == "/index.html")) return send_page(p, now);
        if (m == "GET" && path == "/zv/v1/hello")
            return answer(p, answer_hello(*m_state, head.headers, p.peer), kJson, now);
        if (m != "POST" || (path != "/zv/v1/image" && path != "/zv/v1/sealed"))
            return answer(p, refuse(404, "not_found"), kJson, now);
        // Body bytes that came in the same reads as the head. With 700 bytes buffered and a head
        // of 500, the first 200 bytes of the body are here already.
        const std::string_view prefix = std::string_view(p.buffer).substr(head.length);
        auto checked = check_upload_head(head, prefix, p.peer, *m_state, path == "/zv/v1/sealed");
        if (!checked) return answer(p, checked.error(), kJson, now);
        // Taken last, so a refused head holds no slot. A 503 here has still used up one request of
        // the peer's rate.
        if (!take_slot(p.peer)) return answer(p, refuse(503, "busy"), kJson, now);
        checked->fd = p.fd;
        const bool started = core::start_helper_thread(
            target::kCorePhoneServer, [upload = std::move(*checked), state = m_state]() mutable {
                // Linux limits thread names to 15 characters; a longer one would be rejected.
                pthread_setname_np(pthread_self(), "zv-phone-req");
                serve_upload(std::move(upload), std::move(state));
            });
        if (!started) {
            // No thread exists to return the slot, so the destructor of this object does it at the
            // end of the block.
            ActiveSlot give_back{*m_state, p.peer};
            ::close(p.fd);
        }
        // On both ways the descriptor is no longer this loop's to close: a request thread has it,
        // or it was closed just above.
        p.done = true;
    }

    bool take_slot(const std::string& peer) {
        // The test and the later increment need no common lock, because the accept thread alone
        // raises this count and request threads only lower it.
        if (m_state->active.load() >= kMaxActiveRequests) return false;
        std::lock_guard guard(m_state->slot_lock);
        unsigned& mine = m_state->peer_active[peer];
        if (mine >= kMaxRequestsPerPeer) return false;
        ++mine;
        m_state->active.fetch_add(1);
        return true;
    }

    void answer(Pending& p, const Reply& reply, std::string_view content_type, std::int64_t now) {
        answer(p, reply.status, content_type, reply.body, reply.unread, now);
    }
    void answer(Pending& p, std::uint16_t status, std::string_view content_type,
                std::string_view body, bool unread, std::int64_t now) {
        p.buffer = response_head(status, content_type, body.size());
        p.buffer += body;
        p.sent = 0;
        p.writing = true;
        p.unread = unread;
        // One time limit for the whole answer; progress does not extend it. The first write is
        // tried at once, and small answers often leave without another poll.
        p.deadline = now + kSocketTimeoutMs;
        write_some(p, now);
    }

    // The page's whole response is made once, the first time it is asked for.
    void send_page(Pending& p, std::int64_t now) {
        if (m_page_response.empty()) {
            m_page_response = response_head(200, kHtml, m_state->page.size());
            m_page_response += m_state->page;
        }
        p.buffer = m_page_response;
        p.sent = 0;
        p.writing = true;
        p.unread = false;
        p.deadline = now + kSocketTimeoutMs;
        write_some(p, now);
    }

    void write_some(Pending& p, std::int64_t now) {
        while (p.sent < p.buffer.size()) {
            const ssize_t n = send(p.fd, p.buffer.data() + p.sent, p.buffer.size() - p.sent,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            // A full send buffer leaves the rest for a later pass, with `sent` marking the place.
            // Past the deadline it falls through and the connection is closed.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && now < p.deadline) return;
            if (n <= 0) {
                ::close(p.fd);
                p.done = true;
                return;
            }
            p.sent += static_cast<std::size_t>(n);
        }
        // Set before the descriptor is given away below; from there on linger() or
        // close_after_answer() is responsible for closing it.
        p.done = true;
        if (p.unread) {
            linger(*m_state, p.fd, kDrainBytes);
        } else {
            close_after_answer(p.fd);
        }
    }

    int m_listener;
    std::shared_ptr<PhoneServerState> m_state;
    std::shared_ptr<std::atomic<bool>> m_stop;
    std::vector<Pending> m_pending;
    std::vector<LingeringConnection> m_lingering;
    std::vector<pollfd> m_fds;
    // A place to read lingering bytes into; their content is not used, so the connections can
    // share it.
    std::array<char, 16 * 1024> m_scratch{};
    std::string m_page_response;
    // Gives the order of acceptance for make_room, independent of where an entry stands in
    // m_pending.
    std::uint64_t m_serial = 0;
};

void phone_accept_loop(int listener, std::shared_ptr<PhoneServerState> state,
                       std::shared_ptr<std::atomic<bool>> stop) {
    AcceptLoop(listener, std::move(state), std::move(stop)).run();
}

}  // namespace

// The time for rate windows, hello proofs and nonces. It is wall time unless the configuration
// brought its own clock, unlike the steady time of the deadlines.
std::int64_t PhoneServerState::now_ms() const { return clock ? clock() : system_ms(); }

std::filesystem::path phone_nonces_path(const std::filesystem::path& store_file) {
    return store_file.parent_path() / "phone-nonces.txt";
}

// Restores the cache from lines of the form "1500 aB3_", the time seen and the nonce. A line that
// does not fit is skipped on its own, and a file that cannot be read leaves the cache empty.
ReplayGuard::ReplayGuard(std::filesystem::path file) : m_file(std::move(file)) {
    // The nonces the file holds, read only as a regular file of a store's size.
    std::istringstream in(core::read_own_file(m_file, kMaxNonceFileBytes).value_or(std::string()));
    std::string line;
    while (std::getline(in, line)) {
        const auto space = line.find(' ');
        if (space == std::string::npos) continue;
        const auto seen = parse_decimal_u64(std::string_view(line).substr(0, space));
        const std::string_view nonce = std::string_view(line).substr(space + 1);
        // A number above INT64_MAX would turn negative in the cast below and look like a very old
        // entry, so the line is dropped.
        if (!seen || *seen > static_cast<std::uint64_t>(INT64_MAX) || nonce.empty() ||
            !is_base64url_text(nonce))
            continue;
        m_cache.entries.push_back({static_cast<std::int64_t>(*seen), std::string(nonce)});
    }
    while (m_cache.entries.size() > kMaxNonces) m_cache.entries.pop_front();
}

bool ReplayGuard::accept(std::string_view nonce, std::uint64_t time_ms, std::int64_t now_ms) {
    std::lock_guard guard(m_lock);
    if (!check_replay(m_cache, nonce, time_ms, now_ms)) return false;
    // Without a file the guard works from memory alone. With one, the whole cache is written again
    // for each accepted nonce, under the lock, so two threads cannot save out of order.
    if (!m_file.empty()) {
        std::string text;
        for (const auto& e : m_cache.entries) text += fmt::format("{} {}\n", e.seen_ms, e.nonce);
        // A failed save is logged and does not refuse the upload; the verdict rests on the cache
        // in memory.
        if (auto saved = core::write_private_file_atomic(m_file, text); !saved)
            core::log_warn(target::kCorePhoneServer, "phone receiver nonces: {}",
                           core::format_core_error(saved.error()));
    }
    return true;
}

bool ReplayGuard::would_accept(std::string_view nonce, std::uint64_t time_ms, std::int64_t now_ms) {
    std::lock_guard guard(m_lock);
    return would_accept_replay(m_cache, nonce, time_ms, now_ms);
}

NonceCache ReplayGuard::snapshot() {
    std::lock_guard guard(m_lock);
    return m_cache;
}

PhoneServer& PhoneServer::operator=(PhoneServer&& other) noexcept {
    if (this != &other) {
        // The running server is stopped first, since assigning to a std::thread that is still
        // joinable would end the process.
        stop_phone_server(*this);
        m_port = other.m_port;
        m_stop = std::move(other.m_stop);
        m_state = std::move(other.m_state);
        m_thread = std::move(other.m_thread);
    }
    return *this;
}

PhoneServer::~PhoneServer() { stop_phone_server(*this); }

core::Result<PhoneServer> start_phone_server(std::uint16_t port, PhoneServerConfig config) {
    in_addr bind_ip{};
    // Only a numeric IPv4 address is taken; a host name or an IPv6 address fails with EINVAL.
    if (inet_pton(AF_INET, config.bind_address.c_str(), &bind_ip) != 1)
        return core::fail(core::CoreError::from_errno(EINVAL));
    // Port 0 lets the kernel choose a free port, so there is nothing to gain from trying the next
    // numbers.
    const unsigned attempts = port == 0 ? 1 : kPortAttempts;
    int listener = -1;
    int last_error = 0;
    for (unsigned i = 0; i < attempts && listener < 0; ++i) {
        // Starting from 65534, the tries go to 65534, 65535 and then 65535 again, so the number
        // does not wrap round to 0.
        const auto p = static_cast<std::uint16_t>(std::min<unsigned>(port + i, 65'535));
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        // A stopped server's port can be bound again at once, past its closed connections.
        const int reuse = 1;
        (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(p);
        addr.sin_addr = bind_ip;
        if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(fd, kListenBacklog) != 0) {
            last_error = errno;
            ::close(fd);
            continue;
        }
        listener = fd;
    }
    if (listener < 0) return core::fail(core::CoreError::from_errno(last_error));
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // Asks for the port really bound, which differs from the requested one after port 0 or after a
    // busy port was passed over.
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        const int err = errno;
        ::close(listener);
        return core::fail(core::CoreError::from_errno(err));
    }
    const int flags = fcntl(listener, F_GETFL, 0);
    // accept_waiting calls accept until it reports EAGAIN. On a blocking listener that last call
    // would halt the thread and every connection it holds.
    if (flags < 0 || fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(listener);
        return core::fail(core::CoreError::from_errno(err));
    }
    // Filled in completely before the thread starts, because the accept and request threads read
    // these fields without a lock.
    auto state = std::make_shared<PhoneServerState>();
    state->key = std::move(config.key);
    state->page = std::move(config.page);
    state->info = std::move(config.info);
    state->handler = std::move(config.handler);
    // Without a guard from the caller the server gets one of its own that has no file.
    state->replay = config.replay ? std::move(config.replay) : std::make_shared<ReplayGuard>();
    state->clock = std::move(config.clock);
    state->head_deadline_ms = config.head_deadline_ms;
    state->body_deadline_ms = config.body_deadline_ms;

    PhoneServer server;
    server.m_port = ntohs(bound.sin_port);
    server.m_stop = std::make_shared<std::atomic<bool>>(false);
    server.m_state = state;
    try {
        // From here the accept thread owns the listener and closes it when its loop ends. If the
        // thread cannot be created, the catch block must do so.
        server.m_thread = std::thread(phone_accept_loop, listener, state, server.m_stop);
    } catch (const std::system_error& e) {
        ::close(listener);
        return core::fail(core::CoreError::io_error(e.code()));
    }
    pthread_setname_np(server.m_thread.native_handle(), "zv-phone");
    core::log_info(target::kCorePhoneServer, "phone receiver listening on port {}", server.m_port);
    return server;
}

// Can be called again, or on a moved-from server: the flag is then null or already set, and no
// thread is left to join. Request threads are not waited for.
void stop_phone_server(PhoneServer& server) {
    if (server.m_stop) server.m_stop->store(true);
    if (server.m_thread.joinable()) {
        // A thread cannot join itself, so a call from the accept thread detaches it, and the loop
        // ends once it sees the flag.
        if (server.m_thread.get_id() == std::this_thread::get_id())
            server.m_thread.detach();
        else
            server.m_thread.join();
    }
    server.m_state.reset();
}

bool is_local_peer(std::string_view address) {
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string text(address);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return local_ipv4(ntohl(v4.s_addr));
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
    const std::uint8_t* b = v6.s6_addr;
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, kMapped, 12) == 0) {
        return local_ipv4((std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
                          (std::uint32_t{b[14]} << 8) | b[15]);
    }
    static constexpr std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, kLoopback, 16) == 0) return true;
    // The mask drops the lowest bit, so both fc and fd as first byte match.
    if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
    // Only the top two bits of the second byte count: febf:: still matches, fec0:: does not.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
    return false;
}

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 409:
            return "Conflict";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            // Reached by a status outside this list, which a handler's failure may carry.
            return "Error";
    }
}

// Expects a blocking socket, best with a send time-out. After a failure part of the answer may
// have gone out, so the caller can only close the connection.
core::Status write_http_status(int fd, std::uint16_t status, std::string_view content_type,
                               std::string_view body) {
    const std::string head = response_head(status, content_type, body.size());
    if (!send_all(fd, head, 0))
        return core::fail(core::CoreError::from_errno(errno ? errno : EPIPE));
    if (!send_all(fd, body, 0))
        return core::fail(core::CoreError::from_errno(errno ? errno : EPIPE));
    return {};
}

}  // namespace zv::phone
