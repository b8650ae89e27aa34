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
                                                          Callback callback) {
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
        start.role = hand_over(socket_path, handover) ? Role::HandedOver : Role::Alone;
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
        new SingleInstance(lock_fd, listen_fd, wake, socket_path, std::move(callback)));
    return start;
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, int wake_fd[2],
                               std::filesystem::path socket_path, Callback callback)
    : m_lock_fd(lock_fd),
      m_listen_fd(listen_fd),
      m_wake_read(wake_fd[0]),
      m_wake_write(wake_fd[1]),
      m_socket_path(std::move(socket_path)),
      m_callback(std::move(callback)) {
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

void SingleInstance::listen_loop() {
    int backoff_ms = -1;  // set while accepting fails for want of resources
    for (;;) {
        pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_wake_read, POLLIN, 0}};
        // While out of descriptors or memory the waiting connection stays ready; polling only
        // the wake-up pipe for a while keeps the thread from spinning on it.
        if (::poll(backoff_ms >= 0 ? fds + 1 : fds, backoff_ms >= 0 ? 1 : 2, backoff_ms) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (backoff_ms >= 0) {
            backoff_ms = -1;
            continue;
        }
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                backoff_ms = kAcceptBackoffMs;
            }
            continue;
        }
        serve(fd);
        ::close(fd);
    }
}

void SingleInstance::serve(int fd) {
    if (!peer_is_this_user(fd)) return;
    // The whole payload must arrive within the read limit, however slowly it drips.
    const auto deadline = Clock::now() + std::chrono::seconds(kHandoverReadSeconds);
    std::string payload;
    char buffer[4096];
    while (payload.size() <= kMaxHandoverBytes) {
        const ssize_t n = read_some_by(fd, buffer, sizeof buffer, deadline);
        if (n < 0) return;  // failed, or no end by the deadline: nothing is acted on
        if (n == 0) break;  // the sender ended its side: the payload is what came
        payload.append(buffer, static_cast<std::size_t>(n));
        if (std::memchr(buffer, '\0', static_cast<std::size_t>(n))) break;
    }
    if (payload.empty() || payload.size() > kMaxHandoverBytes) return;
    if (m_callback) {
        core::run_guarded("single-instance hand-over",
                          [&] { m_callback(decode_handover(payload)); });
    }
    write_all_by(fd, std::string_view(&kAnswerByte, 1),
                 Clock::now() + std::chrono::seconds(kHandoverReadSeconds));
}

}  // namespace zv::shell
