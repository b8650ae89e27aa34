#pragma once
// One running copy per user. The first copy holds a lock in the private folder and listens on a
// local socket beside it; a later copy connects, hands over its working directory and argument
// list, waits until the first copy has acted on them and ends. Both ends check that the other
// end of the socket is this same user.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zv-core/error.h"

namespace zv::shell {

// Limits on what a second copy may send: the payload, and how long reading all of it may take.
// Each connection has its own read limit, and the listener reads them all at once, so one that
// drips its bytes delays no other.
inline constexpr std::size_t kMaxHandoverBytes = 1024 * 1024;
inline constexpr int kHandoverReadSeconds = 5;
// Connections read at the same time; a new one beyond them ends the one that has waited longest.
inline constexpr std::size_t kMaxPendingHandovers = 16;
// How long a second copy's whole exchange may take, the first copy's acting included; without
// an answer by then the hand-over failed.
inline constexpr int kHandoverAnswerSeconds = 30;

struct Handover {
    std::string cwd;                // the sender's working directory; empty when unreadable
    std::vector<std::string> args;  // the sender's argument list, program path first
    bool operator==(const Handover&) const = default;
};

// The payload: the working directory, "|", the arguments joined with "|", then one NUL byte.
// Text is UTF-8, ill-formed parts replaced by U+FFFD. A "|" or "\" inside a piece is written
// with a "\" before it, so pieces holding them arrive whole.
std::string encode_handover(std::string_view cwd, const std::vector<std::string>& args);
// Reads a payload up to its first NUL byte (or its end), replacing ill-formed UTF-8, and splits it
// at every "|" not escaped by "\". Never fails; a payload without any "|" is a working directory
// alone.
Handover decode_handover(std::string_view payload);

// This process's working directory as UTF-8 text; empty when it cannot be read.
std::string current_dir_text();

class SingleInstance {
public:
    // Runs on the listener thread for each hand-over, one at a time; the sender stays waiting
    // until it returns.
    using Callback = std::function<void(Handover)>;

    enum class Role {
        First,       // this copy runs the application and now listens for later copies
        HandedOver,  // a running copy acted on the request and said so; end with code 0
        Alone,       // a copy holds the lock but cannot be reached or never answered
    };

    struct Start {
        Role role = Role::Alone;
        std::unique_ptr<SingleInstance> instance;  // First only; keeps the lock and the socket
    };

    // The names inside the private folder.
    static constexpr std::string_view kLockName = "com.orrindale.zarvelle-sim";
    static constexpr std::string_view kSocketName = "com.orrindale.zarvelle-siw";

    // Takes the lock in `dir` (created private, 0700) and listens, or hands `handover` to the copy
    // that holds it. Fails only when the folder or the socket cannot be set up at all.
    // `read_limit` is each connection's read limit.
    static core::Result<Start> start(
        const std::filesystem::path& dir, const Handover& handover, Callback callback,
        std::chrono::seconds read_limit = std::chrono::seconds(kHandoverReadSeconds));
    // Whether a copy holds the lock in `dir`, without creating anything there or keeping the
    // lock: First when none does (or `dir` is not a private folder of this user, which `start`
    // refuses), Alone when one does.
    static Role running_copy(const std::filesystem::path& dir);
    // Hands `handover` to the copy that holds the lock in `dir`: HandedOver once it acted on it,
    // Alone when it cannot be reached or did not answer.
    static Role hand_over_to(const std::filesystem::path& dir, const Handover& handover);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    const std::filesystem::path& socket_path() const { return m_socket_path; }

private:
    SingleInstance(int lock_fd, int listen_fd, int wake_fd[2], std::filesystem::path socket_path,
                   Callback callback, std::chrono::seconds read_limit);
    void listen_loop();
    // Acts on a whole payload and answers the sender.
    void serve(int fd, const std::string& payload);

    int m_lock_fd = -1;
    int m_listen_fd = -1;
    int m_wake_read = -1;
    int m_wake_write = -1;
    std::filesystem::path m_socket_path;
    Callback m_callback;
    std::chrono::seconds m_read_limit;
    std::thread m_thread;
};

}  // namespace zv::shell
