#include "shell/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include "shell/private_dir.h"
#include "zv-core/logger.h"
#include "zv-core/unicode.h"

namespace zv::shell {

namespace {

constexpr char kAnswerByte = 1;

std::string well_formed(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) core::append_utf8(out, core::next_scalar(text, pos));
    return out;
}

void append_piece(std::string& out, std::string_view piece) {
    for (char c : well_formed(piece)) {
        if (c == '|' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
}

using Clock = std::chrono::steady_clock;

// How long the listener rests when accepting fails for want of descriptors or memory.
constexpr int kAcceptBackoffMs = 100;

// Milliseconds left until `deadline`, at least 0.
int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// Waits until `fd` is ready for `events` or the deadline passes; false at the deadline.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, remaining_ms(deadline));
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

// Sends all of `data` before the deadline; false when it could not.
bool write_all_by(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        if (!wait_ready(fd, POLLOUT, deadline)) return false;
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads what has arrived, waiting for it until the deadline: the byte count, 0 at the end of the
// stream, -1 on failure or when the deadline passed.
ssize_t read_some_by(int fd, char* buffer, std::size_t size, Clock::time_point deadline) {
    for (;;) {
        if (!wait_ready(fd, POLLIN, deadline)) return -1;
        const ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return n;
    }
}

bool peer_is_this_user(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return len == sizeof cred && cred.uid == ::geteuid();
}

core::Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof addr.sun_path) {
        return core::fail(core::CoreError::other(fmt::format("socket path too long: {}", text)));
    }
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

// Sends the hand-over to a running copy. False when no copy of this user answers on the socket.
bool hand_over(const std::filesystem::path& socket_path, const Handover& handover) {
    auto addr = socket_address(socket_path);
    if (!addr) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
        !peer_is_this_user(fd)) {
        ::close(fd);
        return false;
    }
    // One deadline for the whole exchange: sending, and the first copy's answer once it acted.
    const auto deadline = Clock::now() + std::chrono::seconds(kHandoverAnswerSeconds);
    const bool sent = write_all_by(fd, encode_handover(handover.cwd, handover.args), deadline);
    bool answered = false;
    if (sent) {
        ::shutdown(fd, SHUT_WR);
        char answer = 0;
        answered = read_some_by(fd, &answer, 1, deadline) == 1 && answer == kAnswerByte;
    }
    ::close(fd);
    // Only the answer says the request was taken; a copy that never answers did not take it.
    return answered;
}

}  // namespace

std::string encode_handover(std::string_view cwd, const std::vector<std::string>& args) {
    std::string out;
    append_piece(out, cwd);
    for (const auto& arg : args) {
        out.push_back('|');
        append_piece(out, arg);
    }
    out.push_back('\0');
    return out;
}

Handover decode_handover(std::string_view payload) {
    const auto nul = payload.find('\0');
    if (nul != std::string_view::npos) payload = payload.substr(0, nul);
    const std::string text = well_formed(payload);
    std::vector<std::string> pieces(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '|' || text[i + 1] == '\\')) {
            pieces.back().push_back(text[++i]);
        } else if (c == '|') {
            pieces.emplace_back();
        } else {
            pieces.back().push_back(c);
        }
    }
    Handover out;
    out.cwd = std::move(pieces.front());
    out.args.assign(std::make_move_iterator(pieces.begin() + 1),
                    std::make_move_iterator(pieces.end()));
    return out;
}

std::string current_dir_text() {
    std::string buffer(PATH_MAX, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size())) {
            buffer.resize(std::strlen(buffer.c_str()));
            return well_formed(buffer);
        }
        if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
        buffer.resize(buffer.size() * 2);
    }
}

core::Result<SingleInstance::Start> SingleInstance::start(const std::filesystem::path& dir,
                                                          const Handover& handover,
                                                          Callback callback,
                                                          std::chrono::seconds read_limit) {
    ZV_TRY(ensure_private_dir(dir));
    const auto lock_path = dir / kLockName;
    const auto socket_path = dir / kSocketName;
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return core::fail(core::CoreError::from_errno(errno));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(lock_fd);
        if (err != EWOULDBLOCK) return core::fail(core::CoreError::from_errno(err));
        Start start;
        start.role = hand_over_to(dir, handover);
        return start;
    }

    // We hold the lock: a socket file left there belongs to a copy that is gone.
    ::unlink(socket_path.c_str());
    auto addr = socket_address(socket_path);
    if (!addr) {
        ::close(lock_fd);
        return core::fail(addr.error());
    }
    const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0 ||
        ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
        ::listen(listen_fd, 8) != 0) {
        const int err = errno;
        if (listen_fd >= 0) ::close(listen_fd);
        ::close(lock_fd);
        return core::fail(core::CoreError::from_errno(err));
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(listen_fd);
        ::unlink(socket_path.c_str());
        ::close(lock_fd);
        return core::fail(core::CoreError::from_errno(err));
    }
    Start start;
    start.role = Role::First;
    start.instance.reset(
        new SingleInstance(lock_fd, listen_fd, wake, socket_path, std::move(callback), read_limit));
    return start;
}

SingleInstance::Role SingleInstance::running_copy(const std::filesystem::path& dir) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec) || !ensure_private_dir(dir)) return Role::First;
    const auto lock_path = dir / kLockName;
    const int lock_fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (lock_fd < 0) return Role::First;
    const bool held = ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(lock_fd);  // also lets go of the lock when this probe took it
    return held ? Role::Alone : Role::First;
}

SingleInstance::Role SingleInstance::hand_over_to(const std::filesystem::path& dir,
                                                  const Handover& handover) {
    return hand_over(dir / kSocketName, handover) ? Role::HandedOver : Role::Alone;
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, int wake_fd[2],
                               std::filesystem::path socket_path, Callback callback,
                               std::chrono::seconds read_limit)
    : m_lock_fd(lock_fd),
      m_listen_fd(listen_fd),
      m_wake_read(wake_fd[0]),
      m_wake_write(wake_fd[1]),
      m_socket_path(std::move(socket_path)),
      m_callback(std::move(callback)),
      m_read_limit(read_limit) {
    m_thread = std::thread([this] { listen_loop(); });
}

SingleInstance::~SingleInstance() {
    const char stop = 1;
    (void)!::write(m_wake_write, &stop, 1);
    if (m_thread.joinable()) m_thread.join();
    ::close(m_listen_fd);
    ::unlink(m_socket_path.c_str());  // before the lock goes, so no later copy finds it dangling
    ::close(m_wake_read);
    ::close(m_wake_write);
    ::close(m_lock_fd);
}

namespace {

// A connection whose payload is still arriving.
struct Pending {
    int fd = -1;
    Clock::time_point deadline;
    std::string payload;
};

// What reading a waiting connection came to.
enum class ReadStep : std::uint8_t { More, Whole, Dropped };

ReadStep read_pending(Pending& p) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadStep::More;
        if (n < 0) return ReadStep::Dropped;
        // The sender ended its side before the payload's end (every sender ends it with a NUL
        // byte): an incomplete request is not acted on.
        if (n == 0) return ReadStep::Dropped;
        p.payload.append(buffer, static_cast<std::size_t>(n));
        if (p.payload.size() > kMaxHandoverBytes) return ReadStep::Dropped;
        if (std::memchr(buffer, '\0', static_cast<std::size_t>(n))) return ReadStep::Whole;
    }
}

}  // namespace

void SingleInstance::listen_loop() {
    int backoff_ms = -1;  // set while accepting fails for want of resources
    std::vector<Pending> pending;
    const auto drop = [&](std::size_t i) {
        ::close(pending[i].fd);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    };
    for (;;) {
        // The wake-up pipe, the listening socket (not while out of descriptors or memory: the
        // waiting connection stays ready, and polling it would spin) and every waiting payload.
        std::vector<pollfd> fds{{m_wake_read, POLLIN, 0}};
        if (backoff_ms < 0) fds.push_back({m_listen_fd, POLLIN, 0});
        const std::size_t first_pending = fds.size();
        int timeout = backoff_ms;
        for (const Pending& p : pending) {
            fds.push_back({p.fd, POLLIN, 0});
            const int left = remaining_ms(p.deadline);
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && fds[0].revents) break;
        if (ready == 0 && backoff_ms >= 0) backoff_ms = -1;
        // Payloads first, from the last so that dropping one keeps the earlier indices.
        for (std::size_t i = pending.size(); i-- > 0;) {
            const short revents = ready > 0 ? fds[first_pending + i].revents : 0;
            ReadStep step = ReadStep::More;
            if (revents != 0) step = read_pending(pending[i]);
            if (step == ReadStep::More && remaining_ms(pending[i].deadline) == 0) {
                step = ReadStep::Dropped;  // no end by its deadline: nothing is acted on
            }
            if (step == ReadStep::Whole) serve(pending[i].fd, pending[i].payload);
            if (step != ReadStep::More) drop(i);
        }
        if (backoff_ms >= 0 || ready <= 0 || !(fds[1].revents & POLLIN)) continue;
        const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                backoff_ms = kAcceptBackoffMs;
            }
            continue;
        }
        if (!peer_is_this_user(fd)) {
            ::close(fd);
            continue;
        }
        if (pending.size() >= kMaxPendingHandovers) drop(0);
        pending.push_back({fd, Clock::now() + m_read_limit, {}});
    }
    for (const Pending& p : pending) ::close(p.fd);
}

void SingleInstance::serve(int fd, const std::string& payload) {
    if (m_callback) {
        core::run_guarded("single-instance hand-over",
                          [&] { m_callback(decode_handover(payload)); });
    }
    write_all_by(fd, std::string_view(&kAnswerByte, 1), Clock::now() + m_read_limit);
}

}  // namespace zv::shell
