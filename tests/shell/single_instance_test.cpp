// One copy per user: a real second process hands its working directory and arguments to the
// first one and ends with code 0; the payload keeps every argument whole; nobody but this user can
// hand anything over.

#include "shell/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/private_dir.h"
#include "shell/process.h"

namespace zv::shell {
namespace {

namespace fs = std::filesystem;

TEST(HandoverPayload, KeepsEveryPieceWhole) {
    struct Case {
        const char* name;
        Handover handover;
    };
    const Case cases[] = {
        {"plain", {"/home/u", {"/usr/bin/zarvelle", "--region"}}},
        {"no arguments", {"/home/u", {}}},
        {"empty folder", {"", {"/usr/bin/zarvelle"}}},
        {"bar in an argument", {"/home/u", {"/usr/bin/zarvelle", "a|b.png"}}},
        {"bar in the folder", {"/tmp/x|y", {"/usr/bin/zarvelle"}}},
        {"backslashes", {"/tmp/a\\b", {"p", "c:\\dir\\", "\\|", "\\"}}},
        {"empty arguments", {"/", {"", "", "x"}}},
        {"unicode", {"/home/ü/画像", {"zarvelle", "--edit", "スクリーン.png"}}},
    };
    for (const auto& c : cases) {
        const std::string payload = encode_handover(c.handover.cwd, c.handover.args);
        ASSERT_FALSE(payload.empty());
        EXPECT_EQ(payload.back(), '\0') << c.name;
        EXPECT_EQ(payload.find('\0'), payload.size() - 1) << c.name;
        EXPECT_EQ(decode_handover(payload), c.handover) << c.name;
    }
    EXPECT_EQ(encode_handover("/home/u", {"/usr/bin/zarvelle", "--tray"}),
              std::string("/home/u|/usr/bin/zarvelle|--tray\0", 33));
}

TEST(HandoverPayload, ReadsWhatArrivesSoundly) {
    struct Case {
        const char* name;
        std::string payload;
        Handover expected;
    };
    const Case cases[] = {
        {"stops at the first NUL", std::string("/a|p|x\0|y", 9), {"/a", {"p", "x"}}},
        {"no NUL at all", "/a|p", {"/a", {"p"}}},
        {"folder alone", "/a", {"/a", {}}},
        {"empty", "", {"", {}}},
        {"invalid UTF-8 replaced", "/a\xff|p\xc3", {"/a\xef\xbf\xbd", {"p\xef\xbf\xbd"}}},
        {"lone backslash kept", "/a\\x|p\\", {"/a\\x", {"p\\"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_handover(c.payload), c.expected) << c.name;
    // The sender replaces ill-formed text too, so the payload is always UTF-8.
    EXPECT_EQ(encode_handover("/a\xff", {"b"}), std::string("/a\xef\xbf\xbd|b\0", 8));
}

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_base = fs::temp_directory_path() / fmt::format("zv-si-{}-{}", ::getpid(), m_counter++);
        fs::create_directories(m_base);
        m_dir = m_base / "private";
        m_cwd = m_base / "sender folder";
        fs::create_directories(m_cwd);
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(m_dir, fs::perms::owner_all, ec);
        fs::remove_all(m_base, ec);
    }

    // Runs the peer program as a second copy from `cwd`; answers its exit code.
    int run_peer(const std::vector<std::string>& extra, const fs::path& cwd) {
        std::vector<std::string> argv{ZV_SHELL_INSTANCE_PEER, m_dir.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ProcessOptions options;
        options.cwd = cwd;
        options.own_process_group = false;
        auto child = spawn_process(argv, options);
        EXPECT_TRUE(child);
        if (!child) return -1;
        auto code = child->wait();
        return code ? *code : -1;
    }

    static inline int m_counter = 0;
    fs::path m_base;
    fs::path m_dir;
    fs::path m_cwd;
};

TEST_F(SingleInstanceTest, SecondProcessHandsOverAndEnds) {
    std::mutex lock;
    std::vector<Handover> received;
    auto first = SingleInstance::start(m_dir, {"/first", {"zarvelle"}}, [&](Handover h) {
        std::lock_guard guard(lock);
        received.push_back(std::move(h));
    });
    ASSERT_TRUE(first);
    ASSERT_EQ(first->role, SingleInstance::Role::First);

    EXPECT_EQ(run_peer({"--edit", "shot|1.png", "--tray"}, m_cwd), 0);
    EXPECT_EQ(run_peer({}, m_base), 0);

    std::lock_guard guard(lock);
    ASSERT_EQ(received.size(), 2u);  // the sender ends only after the callback has run
    EXPECT_EQ(received[0].cwd, m_cwd.string());
    EXPECT_EQ(received[0].args, (std::vector<std::string>{ZV_SHELL_INSTANCE_PEER, m_dir.string(),
                                                          "--edit", "shot|1.png", "--tray"}));
    EXPECT_EQ(received[1].cwd, m_base.string());
    EXPECT_EQ(received[1].args.size(), 2u);

    struct stat st {};
    ASSERT_EQ(::lstat(m_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SingleInstanceTest, FirstCopyGoneMeansTheNextIsFirst) {
    {
        auto first = SingleInstance::start(m_dir, {}, {});
        ASSERT_TRUE(first);
        EXPECT_EQ(first->role, SingleInstance::Role::First);
    }
    EXPECT_FALSE(fs::exists(m_dir / SingleInstance::kSocketName));
    // A socket file left by a copy that died without cleaning up does not stand in the way.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (m_dir / SingleInstance::kSocketName).string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    EXPECT_EQ(run_peer({}, m_cwd), 3);  // became the first copy itself
}

TEST_F(SingleInstanceTest, HolderWithoutSocketLeavesTheNewCopyAlone) {
    ASSERT_TRUE(ensure_private_dir(m_dir));
    const int lock = ::open((m_dir / SingleInstance::kLockName).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    auto start = SingleInstance::start(m_dir, {"/x", {"zarvelle"}}, {});
    ASSERT_TRUE(start);
    EXPECT_EQ(start->role, SingleInstance::Role::Alone);
    EXPECT_EQ(start->instance, nullptr);
    EXPECT_EQ(run_peer({}, m_cwd), 4);
    ::close(lock);
}

// The launcher's look at the folder: it creates nothing there, never keeps the lock, and finds
// a holder whether or not it answers; only a copy that acted on the request counts as handed over.
TEST_F(SingleInstanceTest, ProbeFindsTheHolderAndCreatesNothing) {
    using Role = SingleInstance::Role;
    EXPECT_EQ(SingleInstance::running_copy(m_dir), Role::First);
    EXPECT_FALSE(fs::exists(m_dir)) << "the probe created the folder";
    ASSERT_TRUE(ensure_private_dir(m_dir));
    EXPECT_EQ(SingleInstance::running_copy(m_dir), Role::First);
    EXPECT_FALSE(fs::exists(m_dir / SingleInstance::kLockName)) << "the probe created the lock";

    {  // a holder without its socket, in a private folder and in one others can enter
        const int lock =
            ::open((m_dir / SingleInstance::kLockName).c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(SingleInstance::running_copy(m_dir), Role::Alone);
        EXPECT_EQ(SingleInstance::hand_over_to(m_dir, {"/x", {"zarvelle"}}), Role::Alone);
        fs::permissions(m_dir, fs::perms::owner_all | fs::perms::others_exec);
        EXPECT_EQ(SingleInstance::running_copy(m_dir), Role::First);
        fs::permissions(m_dir, fs::perms::owner_all);
        ::close(lock);
    }
    EXPECT_EQ(SingleInstance::running_copy(m_dir), Role::First);

    std::vector<Handover> received;
    std::mutex lock;
    {
        auto first = SingleInstance::start(m_dir, {}, [&](Handover h) {
            std::lock_guard guard(lock);
            received.push_back(std::move(h));
        });
        ASSERT_TRUE(first);
        ASSERT_EQ(first->role, Role::First);  // the probes before left the lock free
        EXPECT_EQ(SingleInstance::running_copy(m_dir), Role::Alone);
        const Handover sent{m_cwd.string(), {"zarvelle", "capture", "fullscreen"}};
        EXPECT_EQ(SingleInstance::hand_over_to(m_dir, sent), Role::HandedOver);
        std::lock_guard guard(lock);
        EXPECT_EQ(received, std::vector<Handover>{sent});
    }
    EXPECT_EQ(SingleInstance::running_copy(m_dir), Role::First);
    EXPECT_EQ(SingleInstance::hand_over_to(m_dir, {"/x", {"zarvelle"}}), Role::Alone);
}

TEST_F(SingleInstanceTest, PrivateFolderMustBeClosedAndOurs) {
    ASSERT_TRUE(ensure_private_dir(m_dir));
    fs::permissions(m_dir, fs::perms::owner_all | fs::perms::others_exec);
    EXPECT_FALSE(ensure_private_dir(m_dir));
    EXPECT_FALSE(SingleInstance::start(m_dir, {}, {}));
    const fs::path link = m_base / "link";
    fs::create_directory_symlink(m_cwd, link);
    EXPECT_FALSE(ensure_private_dir(link));
}

TEST_F(SingleInstanceTest, AnotherUserCannotHandOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    bool called = false;
    auto first = SingleInstance::start(m_dir, {}, [&](Handover) { called = true; });
    ASSERT_TRUE(first);
    ASSERT_EQ(first->role, SingleInstance::Role::First);
    // Open the way to the socket, as a careless folder would, so only the peer check is left.
    fs::permissions(m_dir, fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(first->instance->socket_path(), fs::perms::all);
    const std::string path = first->instance->socket_path().string();
    const std::string payload = encode_handover("/", {"zarvelle", "--region"});
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
        // The first copy may already have closed the connection: a refused send must not end
        // this process with SIGPIPE, it is one more way of getting no answer.
        (void)!::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
        char answer = 0;
        const ssize_t n = ::read(fd, &answer, 1);
        ::_exit(n <= 0 ? 0 : 12);  // closed (or reset) without an answer
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    // Refused at connect (the private folder) or closed unanswered: either way no hand-over.
    EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 11) << WEXITSTATUS(status);
    first->instance.reset();  // joins the listener, so `called` is settled
    EXPECT_FALSE(called);
}

int connect_to(const fs::path& socket_path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket_path.string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A local peer that drips a payload one byte a second, never ending it, holds the listener only
// for the read limit: a real second copy behind it is served, and its request is acted on.
TEST_F(SingleInstanceTest, DrippingPeerCannotHoldTheListener) {
    std::mutex lock;
    std::vector<Handover> received;
    auto first = SingleInstance::start(m_dir, {}, [&](Handover h) {
        std::lock_guard guard(lock);
        received.push_back(std::move(h));
    });
    ASSERT_TRUE(first);
    const int dripper = connect_to(first->instance->socket_path());
    ASSERT_GE(dripper, 0);
    std::atomic<bool> stop{false};
    std::thread drip([&] {
        // Dripping for longer than a second copy's whole wait, unless told to stop.
        for (int i = 0; i < 4 * kHandoverAnswerSeconds && !stop; ++i) {
            if (::send(dripper, "x", 1, MSG_NOSIGNAL) != 1) break;
            ::usleep(250'000);
        }
    });
    EXPECT_EQ(run_peer({"--region"}, m_cwd), 0);
    stop = true;
    drip.join();
    ::close(dripper);
    std::lock_guard guard(lock);
    ASSERT_EQ(received.size(), 1u) << "the second copy ended before its request was acted on";
    EXPECT_EQ(received[0].args.back(), "--region");
}

// Every connection is read beside the others, each within its own limit: a peer that sent a byte
// and then nothing delays a real second copy not at all. The limit here is longer than the second
// copy's whole wait, so a listener that read the connections one after the other would leave the
// second copy unanswered; the silent peer is still connected when the request is acted on.
TEST_F(SingleInstanceTest, ASilentPeerDelaysNoOtherConnection) {
    std::mutex lock;
    std::vector<Handover> received;
    int silent = -1;
    bool silent_open_at_handover = false;
    auto first = SingleInstance::start(
        m_dir, {},
        [&](Handover h) {
            std::lock_guard guard(lock);
            pollfd p{silent, POLLIN | POLLRDHUP, 0};
            silent_open_at_handover = ::poll(&p, 1, 0) == 0;
            received.push_back(std::move(h));
        },
        std::chrono::seconds(2 * kHandoverAnswerSeconds));
    ASSERT_TRUE(first);
    {
        std::lock_guard guard(lock);
        silent = connect_to(first->instance->socket_path());
    }
    ASSERT_GE(silent, 0);
    ASSERT_EQ(::send(silent, "x", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(run_peer({"--region"}, m_cwd), 0);
    {
        std::lock_guard guard(lock);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].args.back(), "--region");
        EXPECT_TRUE(silent_open_at_handover);
    }
    first->instance.reset();  // ends the listener, which lets the silent peer go
    char c = 0;
    EXPECT_EQ(::read(silent, &c, 1), 0) << "closed unanswered";
    ::close(silent);
}

// A copy that holds the lock and takes the connection but never answers has not taken the
// request: the second copy says it could not hand over instead of ending as if it had.
TEST_F(SingleInstanceTest, UnansweredHandOverIsAFailure) {
    ASSERT_TRUE(ensure_private_dir(m_dir));
    const int lock_fd = ::open((m_dir / SingleInstance::kLockName).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lock_fd, 0);
    ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
    const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (m_dir / SingleInstance::kSocketName).string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listen_fd, 4), 0);
    std::thread mute([&] {
        const int fd = ::accept(listen_fd, nullptr, nullptr);
        char buffer[4096];
        while (fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0) {
        }
        if (fd >= 0) ::close(fd);  // read it all, answered nothing
    });
    EXPECT_EQ(run_peer({}, m_cwd), 4);
    mute.join();
    ::close(listen_fd);
    ::close(lock_fd);
}

// Out of file descriptors, the listener cannot accept the waiting connection; it rests instead
// of spinning on it, and serves it once descriptors are free again.
TEST_F(SingleInstanceTest, ListenerOutOfDescriptorsDoesNotSpin) {
    constexpr int kWindowMs = 1500;
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(report[0]);
        ::close(go[1]);
        auto first = SingleInstance::start(m_dir, {}, {});
        if (!first || first->role != SingleInstance::Role::First) ::_exit(2);
        // Use up every descriptor left.
        std::vector<int> taken;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
        const char ready = 1;
        if (::write(report[1], &ready, 1) != 1) ::_exit(3);
        char started = 0;
        if (::read(go[0], &started, 1) != 1) ::_exit(4);
        timespec before{}, after{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
        ::usleep(kWindowMs * 1000);
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
        const long long used_ms =
            (after.tv_sec - before.tv_sec) * 1000LL + (after.tv_nsec - before.tv_nsec) / 1'000'000;
        if (::write(report[1], &used_ms, sizeof used_ms) != sizeof used_ms) ::_exit(5);
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(go[0]);
    char ready = 0;
    ASSERT_EQ(::read(report[0], &ready, 1), 1);
    const int waiting = connect_to(m_dir / SingleInstance::kSocketName);
    ASSERT_GE(waiting, 0);
    ASSERT_EQ(::write(go[1], &ready, 1), 1);
    long long used_ms = -1;
    ASSERT_EQ(::read(report[0], &used_ms, sizeof used_ms), static_cast<ssize_t>(sizeof used_ms));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(waiting);
    ::close(report[0]);
    ::close(go[1]);
    // A spinning listener burns the whole window; a resting one a small part of it.
    EXPECT_LT(used_ms, kWindowMs / 3) << "CPU time used while out of descriptors";
}

// Without a runtime folder, the shared temporary name may be taken before us: then the user's own
// cache folder holds the private folder, and the program still starts.
TEST_F(SingleInstanceTest, TakenSharedFolderNameFallsBackToTheCacheFolder) {
    const fs::path tmp = m_base / "tmp";
    const fs::path cache = m_base / "cache";
    fs::create_directories(tmp);
    const fs::path shared = tmp / fmt::format("com.orrindale.zarvelle-{}", ::getuid());
    const fs::path own = cache / "com.orrindale.zarvelle" / "run";

    EXPECT_EQ(choose_private_dir("/run/user/7", tmp, cache), "/run/user/7/com.orrindale.zarvelle");
    EXPECT_EQ(choose_private_dir(nullptr, tmp, cache), shared);  // free: created and used
    fs::remove(shared);

    struct Case {
        const char* what;
        std::function<void()> take;
    };
    const Case kCases[] = {
        {"a folder open to others",
         [&] {
             fs::create_directory(shared);
             fs::permissions(shared, fs::perms::all);
         }},
        {"a link to a folder", [&] { fs::create_directory_symlink(m_cwd, shared); }},
        {"a plain file", [&] { std::ofstream(shared) << "x"; }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        c.take();
        const fs::path chosen = choose_private_dir(nullptr, tmp, cache);
        EXPECT_EQ(chosen, own);
        EXPECT_TRUE(ensure_private_dir(chosen));
        auto start = SingleInstance::start(chosen, {}, {});
        ASSERT_TRUE(start);
        EXPECT_EQ(start->role, SingleInstance::Role::First);
        fs::remove_all(shared);
    }
}

}  // namespace
}  // namespace zv::shell
