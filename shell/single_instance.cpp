#include "shell/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool peer_is_this_user(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return len == sizeof cred && cred.uid == ::geteuid();
}

void set_timeout(int fd, int option, int seconds) {
    struct timeval tv {};
    tv.tv_sec = seconds;
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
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
    set_timeout(fd, SO_SNDTIMEO, kHandoverReadSeconds);
    set_timeout(fd, SO_RCVTIMEO, kHandoverAnswerSeconds);
    const bool sent = write_all(fd, encode_handover(handover.cwd, handover.args));
    if (sent) {
        ::shutdown(fd, SHUT_WR);
        char answer = 0;
        ssize_t n;
        do {
            n = ::recv(fd, &answer, 1, 0);
        } while (n < 0 && errno == EINTR);
        // Whether or not the first copy could act, the request is in its hands now.
    }
    ::close(fd);
    return sent;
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
    for (;;) {
        pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_wake_read, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(fd);
        ::close(fd);
    }
}

void SingleInstance::serve(int fd) {
    if (!peer_is_this_user(fd)) return;
    set_timeout(fd, SO_RCVTIMEO, kHandoverReadSeconds);
    set_timeout(fd, SO_SNDTIMEO, kHandoverReadSeconds);
    std::string payload;
    char buffer[4096];
    while (payload.size() <= kMaxHandoverBytes) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        payload.append(buffer, static_cast<std::size_t>(n));
        if (std::memchr(buffer, '\0', static_cast<std::size_t>(n))) break;
    }
    if (payload.empty() || payload.size() > kMaxHandoverBytes) return;
    if (m_callback) {
        core::run_guarded("single-instance hand-over",
                          [&] { m_callback(decode_handover(payload)); });
    }
    write_all(fd, std::string_view(&kAnswerByte, 1));
}

}  // namespace zv::shell
