// The update job, the installation and the update commands, against a loopback HTTPS server with a
// test certificate authority, an installer signed with a test key, a recorded clock and idle time,
// and a test installer script that writes down its arguments.

#include "app/update/update.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "platform/linux/curl_http.h"
#include "shell/process.h"
#include "tests/app/router_fixture.h"
#include "tests/support/loopback_http.h"
#include "tests/support/process_log.h"
#include "tests/support/test_support.h"
#include "zv-core/logger.h"
#include "zv-core/sha256.h"
#include "zv-core/update/manifest.h"
#include "zv-core/update/version.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::LoopbackPeer;

// The program's one log: the update job writes into whichever suite installed it first.
std::string update_log() { return zv::test::process_log(); }

void run_or_throw(const std::string& cmd) {
    const auto r = test::run_command(cmd);
    if (r.status != 0) throw std::runtime_error(cmd + "\n" + r.out);
}

// The maker's side: a release key, an installer script of `size` bytes and its signature.
struct Release {
    fs::path key, public_key, installer, signature;
    std::string digest;
    std::uint64_t size = 0;
};

Release make_release(const fs::path& dir, const std::string& name, std::size_t size) {
    Release r{dir / (name + ".key"), dir / (name + ".pub"), dir / (name + ".installer"),
              dir / (name + ".installer.sig")};
    run_or_throw("openssl ecparam -name prime256v1 -genkey -noout -out " + test::quote(r.key));
    run_or_throw("openssl ec -in " + test::quote(r.key) + " -pubout -out " +
                 test::quote(r.public_key));
    // The test installer writes its arguments beside itself... into the folder named by the test.
    std::string script =
        "#!/bin/sh\nprintf '%s ' \"$@\" > \"" + (dir / (name + ".args")).string() + "\"\nexit 0\n#";
    script.append(size - script.size() - 1, 'x');
    script.push_back('\n');
    test::write_file(r.installer, script);
    run_or_throw("openssl dgst -sha256 -sign " + test::quote(r.key) + " -out " +
                 test::quote(r.signature) + " " + test::quote(r.installer));
    r.digest = *core::sha256_hex(test::read_bytes(r.installer));
    r.size = size;
    return r;
}

// The program, the pages and the link handler as the tests see them: settings, a recorded clock
// and idle time, and what the job did.
struct FakeUpdateProgram final : UpdateHost, PageWindows, LinkOpener {
    bool checks = true, automatic = true, busy = false, window_open = false, refuse_start = false;
    std::optional<std::filesystem::path> program;
    std::optional<std::uint32_t> idle = 200'000;
    std::uint64_t now = 1'750'000'000;
    std::string lang = "de";
    mutable int cycles_left = 0;
    mutable std::vector<long> sleeps;
    mutable std::vector<std::pair<std::string, json>> events;
    mutable int pins_saved = 0, clean_undone = 0, quits = 0;
    mutable std::vector<shell::ChildProcess> children;
    mutable std::vector<std::string> opened;
    std::optional<std::uint32_t> open_failure;  // the system's code a link fails to open with

    bool check_updates() const override { return checks; }
    bool auto_update() const override { return automatic; }
    bool pins_restore() const override { return false; }
    std::optional<std::filesystem::path> program_dir() const override { return program; }
    std::uint64_t now_unix() const override { return now; }
    void sleep(std::chrono::seconds s) const override { sleeps.push_back(s.count()); }
    bool keep_going() const override { return cycles_left-- > 0; }
    bool capture_in_progress() const override { return busy; }
    bool interval_running() const override { return false; }
    bool steps_recording() const override { return false; }
    bool any_page_window_open() const override { return window_open; }
    std::uint64_t open_pins() const override { return 0; }
    std::optional<std::uint32_t> idle_ms() const override { return idle; }
    void save_pins() const override { ++pins_saved; }
    void undo_clean_desktop() const override { ++clean_undone; }
    UpdateResult start_process(const fs::path& exe,
                               const std::vector<std::string>& args) const override {
        if (refuse_start) return core::fail(core::CoreError::other("Permission denied"));
        std::vector<std::string> argv{exe.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto child = shell::spawn_process(argv);
        if (!child) return std::unexpected(child.error());
        children.push_back(std::move(*child));
        return {};
    }
    void quit() const override { ++quits; }
    std::string language() const override { return lang; }

    void emit(std::string_view name, std::string payload) const override {
        events.emplace_back(std::string(name), json::parse(payload));
    }
    void show_preview(std::string, std::optional<std::uint64_t>) const override {
        ADD_FAILURE() << "the update opened the preview";
    }
    void open_editor(std::string) const override {
        ADD_FAILURE() << "the update opened the editor";
    }
    void show_main_window() const override { ADD_FAILURE() << "the update showed the main window"; }
    void update_preview(std::string) const override {
        ADD_FAILURE() << "the update told the preview";
    }
    void send_card_picture(std::uint64_t, const std::vector<std::uint8_t>&) const override {
        ADD_FAILURE() << "the update sent a card picture";
    }

    platform::OsStatus open(std::string_view link) const override {
        opened.emplace_back(link);
        if (open_failure) return platform::os_fail(*open_failure);
        return {};
    }
};

class UpdateRig : public ::testing::Test {
protected:
    UpdateRig()
        : m_certs(test::make_test_certificates(m_dir.path())),
          m_release(make_release(m_dir.path(), "rel", 1'100'000)) {
        (void)update_log();  // the log is open before anything is written to it
        fs::create_directories(m_program);
        test::write_file(m_program / "uninstall.exe", std::string_view("x"));
        m_server = std::make_unique<test::LoopbackHttpServer>(
            [this](LoopbackPeer& peer, const std::string& path) { answer(peer, path); }, m_certs);
        m_host.program = m_program;
        auto& e = m_env;
        e.state_path = m_dir.path() / "config" / "update.json";
        e.updates_dir = m_dir.path() / "config" / "updates";
        e.private_dir = m_dir.path() / "private";
        e.manifest_url = m_server->url("/version.json");
        e.installer_url = m_server->url("/download/Zarvelle-setup.exe");
        e.http = std::make_shared<platform::linux_os::CurlHttpClient>(
            platform::linux_os::CurlHttpOptions{m_certs.ca});
        e.verifier = core::make_release_verifier(test::read_text(m_release.public_key));
        e.timings.manifest_wait = 10s;
        e.timings.manifest_step_timeout_ms = 5000;
        e.timings.download_step_timeout = 5s;
    }

    std::string manifest_body() const {
        return json{{"version", m_version},
                    {"date", "2025-03-04"},
                    {"downloadUrl", m_download_url},
                    {"sha256",
                     {{"setup", m_manifest_digest.empty() ? m_release.digest : m_manifest_digest}}},
                    {"size", {{"setup", m_manifest_size ? m_manifest_size : m_release.size}}}}
            .dump();
    }
    void answer(LoopbackPeer& peer, const std::string& path) {
        if (path == "/version.json") {
            ++m_manifest_requests;
            peer.answer(200, manifest_body());
        } else if (path == "/download/Zarvelle-setup.exe") {
            peer.answer(200, test::read_text(m_release.installer));
        } else if (path == "/download/Zarvelle-setup.exe.sig" && m_serve_signature) {
            peer.answer(200, test::read_text(m_signature_override.empty() ? m_release.signature
                                                                          : m_signature_override));
        } else {
            peer.answer(404, "");
        }
    }
    core::UpdateState state() const { return core::read_update_state(m_env.state_path); }
    void save(const core::UpdateState& s) {
        ASSERT_TRUE(core::save_update_state(s, m_env.state_path));
    }
    std::string installed_args() {
        for (auto& child : m_host.children) (void)child.wait();
        m_host.children.clear();
        return test::read_text(m_dir.path() / "rel.args");
    }
    // A verified download of the release, as the job leaves it.
    void put_ready() {
        ASSERT_TRUE(download_update(
            m_env, *core::convert_manifest(
                       std::span(reinterpret_cast<const std::uint8_t*>(manifest_body().data()),
                                 manifest_body().size()))));
    }

    test::ScratchDir m_dir{"zv-update"};
    test::TestCertificates m_certs;
    Release m_release;
    fs::path m_program = m_dir.path() / "program";
    std::unique_ptr<test::LoopbackHttpServer> m_server;
    FakeUpdateProgram m_host;
    UpdateEnv m_env{.host = m_host, .pages = m_host, .links = m_host};
    std::string m_version = "0.5.0";
    std::string m_download_url{core::kInstallerUrl};
    std::string m_manifest_digest;
    std::uint64_t m_manifest_size = 0;
    bool m_serve_signature = true;
    fs::path m_signature_override;
    std::atomic<int> m_manifest_requests{0};
};

TEST_F(UpdateRig, TheJobChecksAnnouncesDownloadsAndInstallsWhenIdleTwiceAtMost) {
    m_env.announced_installer_url = std::string(core::kInstallerUrl);
    m_host.cycles_left = 3;
    update_job(m_env);

    // One check, one announcement, a verified download and two idle installations.
    EXPECT_EQ(m_manifest_requests, 1);
    EXPECT_EQ(m_host.sleeps, (std::vector<long>{90, 120, 120, 3600}));
    ASSERT_EQ(m_host.events.size(), 1u);
    EXPECT_EQ(m_host.events[0].first, "update:available");
    const char* const announced =
        R"({"enabled":true,"current":"0.4.9","lastCheck":1750000000,"lastSuccess":1750000000,)"
        R"("available":{"version":"0.5.0","date":"2025-03-04"},"banner":true,"auto":true,)"
        R"("ready":null,"updatedFrom":null})";
    EXPECT_EQ(m_host.events[0].second, json::parse(announced));
    // The status text itself keeps its keys in their order.
    EXPECT_EQ(serialize_update_status(build_update_status(m_env,
                                                          [&] {
                                                              auto before = state();
                                                              before.ready.reset();
                                                              return before;
                                                          }())),
              announced);
    const auto s = state();
    EXPECT_EQ(s.last_check, m_host.now);
    EXPECT_EQ(s.last_success, m_host.now);
    ASSERT_TRUE(s.latest);
    EXPECT_EQ(s.latest->version, "0.5.0");
    EXPECT_EQ(s.ready, (core::Ready{"0.5.0", m_release.digest, "Zarvelle_0.5.0_x64-setup.exe"}));
    EXPECT_EQ(s.attempt, (core::Attempt{"0.5.0", "0.4.9", 2}));
    EXPECT_EQ(m_host.quits, 2);
    EXPECT_EQ(m_host.pins_saved, 2);
    EXPECT_EQ(m_host.clean_undone, 2);
    EXPECT_EQ(installed_args(), "/S /UPDATE /R ");
    EXPECT_EQ(test::read_bytes(m_env.updates_dir / "Zarvelle_0.5.0_x64-setup.exe"),
              test::read_bytes(m_release.installer));
    EXPECT_FALSE(fs::exists(m_env.updates_dir / "Zarvelle_0.5.0_x64-setup.exe.part"));
    const std::string log = update_log();
    EXPECT_NE(log.find("update check: latest 0.5.0 (running 0.4.9)"), std::string::npos);
    EXPECT_NE(log.find("update 0.5.0 downloaded and verified"), std::string::npos);
    EXPECT_NE(log.find("installing update 0.5.0 (idle)"), std::string::npos);

    // The user can still install it; the count goes on rising.
    ASSERT_TRUE(install_update(m_env, InstallTrigger::User));
    EXPECT_EQ(state().attempt->count, 3u);
    EXPECT_EQ(core::format_core_error(install_update(m_env, InstallTrigger::Idle).error()),
              "update.error");
    EXPECT_EQ(state().attempt->count, 3u);
    (void)installed_args();
}

TEST_F(UpdateRig, NothingIsInstalledWhileSomethingOfTheProgramIsOpenOrTheUserIsActive) {
    m_env.announced_installer_url = std::string(core::kInstallerUrl);
    struct Case {
        const char* name;
        bool window;
        std::optional<std::uint32_t> idle;
    };
    const Case cases[] = {{"a page window", true, 500'000},
                          {"input a moment ago", false, 179'999},
                          {"idle query fails", false, std::nullopt}};
    for (const auto& c : cases) {
        m_host.window_open = c.window;
        m_host.idle = c.idle;
        EXPECT_EQ(run_update_cycle(m_env).count(), 120) << c.name;
        EXPECT_EQ(state().attempt, std::nullopt) << c.name;
    }
    EXPECT_EQ(m_host.quits, 0);
    EXPECT_EQ(m_manifest_requests, 1);  // due once; the later cycles only waited
}

TEST_F(UpdateRig, DownloadFailuresLeaveNoInstallerAndNoReady) {
    m_env.announced_installer_url = std::string(core::kInstallerUrl);
    const auto other = make_release(m_dir.path(), "other", 1'100'000);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string want_prefix;
    };
    const Case cases[] = {
        {"wrong hash", [&] { m_manifest_digest = std::string(64, '0'); },
         "sha256 mismatch (" + m_release.digest + ")"},
        {"wrong size", [&] { m_manifest_size = m_release.size + 1; },
         "unexpected size 1100000 (want 1100001)"},
        {"signed with another key", [&] { m_signature_override = other.signature; },
         "installer signature is not valid"},
        {"no signature", [&] { m_serve_signature = false; }, "installer signature is not valid"},
    };
    for (const auto& c : cases) {
        m_manifest_digest.clear();
        m_manifest_size = 0;
        m_signature_override.clear();
        m_serve_signature = true;
        c.arrange();
        const std::string body = manifest_body();
        const auto release = core::convert_manifest(
            std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
        ASSERT_TRUE(release) << c.name;
        const auto done = download_update(m_env, *release);
        ASSERT_FALSE(done) << c.name;
        EXPECT_EQ(core::format_core_error(done.error()), c.want_prefix) << c.name;
        EXPECT_TRUE(fs::is_empty(m_env.updates_dir)) << c.name;
        EXPECT_EQ(state().ready, std::nullopt) << c.name;
    }
}

TEST_F(UpdateRig, TheJobDownloadsOnlyWhatTheBuiltInAddressNames) {
    m_env.announced_installer_url = std::string(core::kInstallerUrl);
    const std::string site(core::kSiteBase);
    for (const std::string& url :
         {site + "/download/Other.exe",
          std::string("http://zarvelle.orrindale.com/download/Zarvelle-setup.exe")}) {
        m_download_url = url;
        m_host.now += 100'000;
        EXPECT_EQ(run_update_cycle(m_env).count(), 3600) << url;
        EXPECT_FALSE(fs::exists(m_env.updates_dir)) << url;
    }
    EXPECT_EQ(m_host.events.size(), 2u);  // the checks and their announcements go on
    // Checks off: nothing is fetched at all, and the status says so.
    m_host.checks = false;
    m_host.now += 100'000;
    EXPECT_EQ(run_update_cycle(m_env).count(), 3600);
    EXPECT_EQ(m_manifest_requests, 2);
    const auto status = build_update_status(m_env, state());
    EXPECT_FALSE(status.enabled);
    EXPECT_FALSE(status.auto_update);
}

TEST_F(UpdateRig, WhenACheckIsDue) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> last_check, last_success;
        bool due;
    };
    const std::uint64_t now = m_host.now;
    const Case cases[] = {
        {"never checked", std::nullopt, std::nullopt, true},
        {"a day after a success", now - 86'400, now - 86'400, true},
        {"a moment short of a day", now - 86'399, now - 86'399, false},
        {"six hours after a failure", now - 21'600, now - 90'000, true},
        {"ten hours ahead after a success", now + 36'000, now + 36'000, false},
        {"more than a day ahead", now + 86'401, now + 86'401, true},
        {"ten hours ahead after a failure", now + 36'000, std::nullopt, true},
    };
    m_host.automatic = false;
    for (const auto& c : cases) {
        core::UpdateState s;
        s.last_check = c.last_check;
        s.last_success = c.last_success;
        save(s);
        const int before = m_manifest_requests;
        (void)run_update_cycle(m_env);
        EXPECT_EQ(m_manifest_requests - before, c.due ? 1 : 0) << c.name;
    }
    // A busy program puts a due check off.
    save({});
    m_host.busy = true;
    EXPECT_EQ(run_update_cycle(m_env).count(), 300);
}

TEST_F(UpdateRig, InstallingRefusesAndClearsWhatNoLongerMatches) {
    m_env.announced_installer_url = std::string(core::kInstallerUrl);
    EXPECT_EQ(core::format_core_error(install_update(m_env, InstallTrigger::User).error()),
              "update.error");  // none ready

    struct Case {
        const char* name;
        std::function<void(const fs::path& installer)> spoil;
        bool system_text;
    };
    const Case cases[] = {
        {"file gone", [](const fs::path& p) { fs::remove(p); }, true},
        {"file replaced", [](const fs::path& p) { test::write_file(p, std::string_view("evil")); },
         false},
        {"signature replaced",
         [](const fs::path& p) {
             test::write_file(core::signature_path(p), std::string_view("x"));
         },
         false},
    };
    for (const auto& c : cases) {
        save({});
        put_ready();
        const fs::path installer = m_env.updates_dir / state().ready->file;
        c.spoil(installer);
        const auto done = install_update(m_env, InstallTrigger::User);
        ASSERT_FALSE(done) << c.name;
        if (c.system_text) {
            EXPECT_EQ(core::format_core_error(done.error()), "No such file or directory") << c.name;
        } else {
            EXPECT_EQ(core::format_core_error(done.error()), "update.error") << c.name;
            EXPECT_FALSE(fs::exists(installer)) << c.name;
        }
        // The attempt counts, and the bad download no longer blocks a fresh one.
        EXPECT_EQ(state().attempt->count, 1u) << c.name;
        EXPECT_EQ(state().ready, std::nullopt) << c.name;
    }
    EXPECT_EQ(m_host.quits, 0);
    EXPECT_EQ(m_host.pins_saved, 0);

    // An installer that cannot be started: pins saved, clean desktop undone, the program stays.
    save({});
    put_ready();
    m_host.refuse_start = true;
    EXPECT_EQ(core::format_core_error(install_update(m_env, InstallTrigger::User).error()),
              "Permission denied");
    EXPECT_EQ(m_host.pins_saved, 1);
    EXPECT_EQ(m_host.clean_undone, 1);
    EXPECT_EQ(m_host.quits, 0);
    ASSERT_TRUE(state().ready);
}

// Everything that happens in a folder while it is watched: opens, reads, changes, removals.
class FolderWatch {
public:
    explicit FolderWatch(const fs::path& folder) : m_fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        ::inotify_add_watch(m_fd, folder.c_str(), IN_ALL_EVENTS & ~IN_CLOSE_NOWRITE);
    }
    ~FolderWatch() { ::close(m_fd); }
    // The number of events seen so far (the watch's own listing of the folder included).
    int events() {
        char buf[8192];
        for (ssize_t n; (n = ::read(m_fd, buf, sizeof buf)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                ++m_count;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return m_count;
    }

private:
    int m_fd;
    int m_count = 0;
};

// update.json is a file any program of the user can write: a ready record naming anything but
// the installer the download wrote, inside the updates folder, is never followed.
TEST_F(UpdateRig, AHostileReadyRecordTouchesNothingOutsideTheUpdatesFolder) {
    const fs::path outside = m_dir.path() / "outside";
    const fs::path victim = outside / "victim";
    const std::string name = installer_file_name("0.5.0");
    struct Case {
        const char* name;
        std::string file;
        std::function<void()> prepare;  // inside the updates folder
        bool cleared_unread;            // refused by its name alone
    };
    const Case cases[] = {
        {"absolute path", victim.string(), [] {}, true},
        {"dot-dot", "../../outside/victim", [] {}, true},
        {"a name with a folder", "../updates/" + name, [] {}, true},
        {"another bare name", "victim", [] {}, true},
        {"the folder itself", ".", [] {}, true},
        {"empty name", "", [] {}, true},
        {"the installer's name, a link outside", name,
         [&] {
             fs::create_symlink(victim, m_env.updates_dir / name);
             fs::create_symlink(victim, core::signature_path(m_env.updates_dir / name));
         },
         false},
        {"the installer's name, a folder", name,
         [&] { fs::create_directories(m_env.updates_dir / name / "inner"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_env.updates_dir);
        fs::remove_all(outside);
        fs::create_directories(outside);
        fs::create_directories(m_env.updates_dir);
        fs::permissions(outside, fs::perms(0755), fs::perm_options::replace);
        test::write_file(victim, std::string_view("precious"));
        c.prepare();
        core::UpdateState s;
        s.ready = core::Ready{"0.5.0", m_release.digest, c.file};
        save(s);
        if (c.cleared_unread) {
            EXPECT_EQ(build_update_status(m_env, state()).ready, std::nullopt);
        }

        FolderWatch watch(outside);
        const int before = watch.events();
        const auto done = install_update(m_env, InstallTrigger::User);
        ASSERT_FALSE(done);
        if (c.cleared_unread) {
            EXPECT_EQ(core::format_core_error(done.error()), "update.error");
            EXPECT_EQ(state().attempt, std::nullopt) << "not an installation";
        }
        EXPECT_EQ(state().ready, std::nullopt) << "cleared";
        // The idle road too: the job's start and a cycle with the record put back.
        save(s);
        update_job_start(m_env);
        if (c.cleared_unread) {
            EXPECT_EQ(state().ready, std::nullopt);
        }
        save(s);
        (void)install_update(m_env, InstallTrigger::Idle);

        EXPECT_EQ(watch.events(), before) << "something in the outside folder was touched";
        EXPECT_EQ(test::read_text(victim), "precious");
        EXPECT_EQ(fs::status(outside).permissions() & fs::perms::all, fs::perms(0755));
        EXPECT_TRUE(m_host.children.empty()) << "nothing is started";
        EXPECT_EQ(m_host.quits, 0);
    }
}

// The private folder the installer is copied into, replaced by a link to another folder or by
// another user's folder: nothing in that folder is removed or changed, and nothing runs.
TEST_F(UpdateRig, APrivateFolderThatIsALinkOrNotOursIsRefused) {
    const fs::path theirs = m_dir.path() / "theirs";
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool needs_root = false;
    };
    const Case cases[] = {
        {"a link to another folder", [&] { fs::create_symlink(theirs, m_env.private_dir); }},
        {"a folder others may write to",
         [&] {
             fs::create_directories(m_env.private_dir);
             fs::permissions(m_env.private_dir, fs::perms::all);
         }},
        {"another user's folder",
         [&] {
             fs::create_directories(m_env.private_dir);
             fs::permissions(m_env.private_dir, fs::perms::owner_all);
             ASSERT_EQ(::chown(m_env.private_dir.c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a folder away
        fs::remove_all(m_env.private_dir);
        fs::remove_all(theirs);
        fs::create_directories(theirs);
        fs::permissions(theirs, fs::perms(0755), fs::perm_options::replace);
        save({});
        put_ready();
        c.plant();
        const fs::path target = fs::is_symlink(m_env.private_dir) ? theirs : m_env.private_dir;
        // The refusal clears the ready record, so its file's name is kept from before.
        const std::string file = state().ready->file;
        test::write_file(target / file, std::string_view("theirs"));
        const auto mode = fs::status(target).permissions();
        EXPECT_FALSE(install_update(m_env, InstallTrigger::User));
        EXPECT_EQ(test::read_text(target / file), "theirs");
        EXPECT_EQ(fs::status(target).permissions(), mode) << "its permissions stay";
        EXPECT_TRUE(m_host.children.empty()) << "nothing is started";
        EXPECT_EQ(m_host.quits, 0);
    }
    fs::remove_all(m_env.private_dir);
}

TEST_F(UpdateRig, TheFirstStartAfterAnUpdateRecordsWhereItCameFrom) {
    fs::create_directories(m_env.updates_dir);
    test::write_file(m_env.updates_dir / "old.exe", std::string_view("x"));
    core::UpdateState s;
    s.attempt = core::Attempt{"0.4.9", "0.4.8", 1};
    s.ready = core::Ready{"0.4.9", "d", "old.exe"};
    save(s);
    update_job_start(m_env);
    EXPECT_EQ(state().updated_from, "0.4.8");
    EXPECT_EQ(state().attempt, std::nullopt);
    EXPECT_EQ(state().ready, std::nullopt);
    EXPECT_FALSE(fs::exists(m_env.updates_dir));
    EXPECT_NE(update_log().find("updated from 0.4.8 to 0.4.9"), std::string::npos);
    EXPECT_EQ(build_update_status(m_env, state()).updated_from, "0.4.8");
}

// A state that cannot be written where the job changes it (the work file's place taken by a
// folder, which stops root too) is logged with where it happened, and the job goes on.
TEST_F(UpdateRig, AStateThatCannotBeSavedIsLoggedAndTheJobGoesOn) {
    fs::path blocker = m_env.state_path;
    blocker.replace_extension(".json.tmp");
    core::UpdateState attempted;
    attempted.attempt = core::Attempt{std::string(core::kRunningVersion), "0.4.8", 1};
    core::UpdateState misnamed;
    misnamed.ready = core::Ready{"0.5.0", m_release.digest, "../elsewhere"};
    struct Case {
        const char* name;
        core::UpdateState stored;
        std::function<void()> run;
        std::string logged;
    };
    const Case cases[] = {
        {"start-up", attempted, [&] { update_job_start(m_env); },
         "update state not saved (start-up): "},
        {"check",
         {},
         [&] { (void)fetch_update_manifest(m_env); },
         "update state not saved (check): "},
        {"ready update cleared", misnamed,
         [&] { EXPECT_FALSE(install_update(m_env, InstallTrigger::User)); },
         "update state not saved (ready update cleared): "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(blocker);
        save(c.stored);
        fs::create_directories(blocker);
        const int asked = m_manifest_requests.load();
        c.run();
        EXPECT_NE(update_log().find(c.logged), std::string::npos) << c.logged;
        EXPECT_EQ(state(), c.stored) << "the file on disk is as it was";
        if (std::string_view(c.name) == "check") {
            EXPECT_EQ(m_manifest_requests.load(), asked + 1) << "the check still asks";
        }
    }
    fs::remove_all(blocker);
}

class UpdateCommands : public router_fixture::RouterFixture {};

TEST_F(UpdateCommands, StatusDismissOpenAndTheFailureKeys) {
    (void)update_log();
    test::ScratchDir dir("zv-update-cmd");
    FakeUpdateProgram program;
    program.now = 1000;
    program.lang = "ja";
    const auto& opened = program.opened;
    auto env =
        std::make_shared<UpdateEnv>(UpdateEnv{.host = program, .pages = program, .links = program});
    env->state_path = dir.path() / "update.json";
    env->updates_dir = dir.path() / "updates";
    env->private_dir = dir.path() / "private";
    env->manifest_url = "https://127.0.0.1:1/version.json";
    env->http = std::make_shared<platform::linux_os::CurlHttpClient>();
    CommandTable table;
    add_update_commands(table, env);
    serve(std::move(table));
    const std::string site(core::kSiteBase);

    EXPECT_EQ(call("update_status", json::object()),
              shell::Answer{json::parse(R"({"enabled":true,"current":"0.4.9","lastCheck":null,)"
                                        R"("lastSuccess":null,"available":null,"banner":false,)"
                                        R"("auto":false,"ready":null,"updatedFrom":null})")});
    // Notes before any check open the news page in the user's language; "news" is no target.
    EXPECT_EQ(call("update_open", {{"target", "notes"}}), shell::Answer{json()});
    EXPECT_EQ(call("update_open", {{"target", "download"}}), shell::Answer{json()});
    EXPECT_EQ(call("update_open", {{"target", "news"}}),
              std::unexpected(std::string("error.notAllowed")));
    EXPECT_EQ(opened, (std::vector<std::string>{site + "/ja/#news", site + "/ja/#download"}));
    // A link the desktop does not open: the key for the page, the system's code in the log.
    program.open_failure = 5;
    EXPECT_EQ(call("update_open", {{"target", "download"}}),
              std::unexpected(std::string("update.openFailed")));
    EXPECT_NE(update_log().find("open " + site + "/ja/#download: ShellExecute failed (5)"),
              std::string::npos);
    program.open_failure.reset();
    program.opened.clear();

    // A check against a server that is not there: the key, and lastCheck recorded.
    EXPECT_EQ(call("update_check_now", json::object()),
              std::unexpected(std::string("update.error")));
    EXPECT_EQ(core::read_update_state(env->state_path).last_check, 1000u);
    EXPECT_NE(update_log().find("manual update check failed: connect failed"), std::string::npos);
    EXPECT_EQ(call("update_install_now", json::object()),
              std::unexpected(std::string("update.installFailed")));

    core::UpdateState s;
    s.latest = core::Release{"0.5.0"};
    s.updated_from = "0.4.8";
    ASSERT_TRUE(core::save_update_state(s, env->state_path));
    const auto dismiss = [&](const char* v) {
        const auto got = call("update_dismiss", {{"version", v}});
        return std::get<json>(*got);
    };
    EXPECT_EQ(dismiss("0.5.1")["banner"], true);  // neither running nor latest: nothing changes
    EXPECT_EQ(core::read_update_state(env->state_path), s);
    const auto after = dismiss("0.5.0");
    EXPECT_EQ(after["banner"], false);
    EXPECT_EQ(after["available"]["version"], "0.5.0");
    EXPECT_EQ(core::read_update_state(env->state_path).dismissed, "0.5.0");
    EXPECT_EQ(dismiss("0.4.9")["updatedFrom"], nullptr);
    EXPECT_EQ(core::read_update_state(env->state_path).dismissed, "0.5.0");
    EXPECT_EQ(core::read_update_state(env->state_path).updated_from, std::nullopt);

    // A state that cannot be saved: the answer shows the change, the log says it was not kept.
    fs::remove(env->state_path);
    ASSERT_TRUE(core::save_update_state(s, env->state_path));
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(dismiss("0.5.0")["banner"], false);
    fs::permissions(dir.path(), fs::perms::owner_all);
    if (::geteuid() != 0) {
        EXPECT_NE(update_log().find("update dismiss not saved"), std::string::npos);
    }
    // Notes with a stored release-notes page open that page.
    s.latest->notes_url = site + "/releases/0.5.0";
    ASSERT_TRUE(core::save_update_state(s, env->state_path));
    EXPECT_EQ(call("update_open", {{"target", "notes"}}), shell::Answer{json()});
    EXPECT_EQ(opened.back(), site + "/releases/0.5.0");
}

}  // namespace
}  // namespace zv::app
