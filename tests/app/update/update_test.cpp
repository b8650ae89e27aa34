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
#include "tests/support/test_support.h"
#include "zv-core/logger.h"
#include "zv-core/update/digest.h"
#include "zv-core/update/manifest.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::LoopbackPeer;

std::string update_log() {
    static const fs::path path = [] {
        const fs::path dir =
            fs::temp_directory_path() / fmt::format("zv-app-update-log-{}", ::getpid());
        core::init_logger(dir);
        return dir / core::kLogFileName;
    }();
    core::log_flush();
    return test::read_text(path);
}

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
    r.digest = core::sha256_hex(test::read_bytes(r.installer));
    r.size = size;
    return r;
}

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
        e.check_updates = [this] { return m_checks; };
        e.auto_update = [this] { return m_auto; };
        e.pins_restore = [] { return false; };
        e.program_dir = [this] { return std::optional(m_program); };
        e.now_unix = [this] { return m_now; };
        e.sleep = [this](std::chrono::seconds s) { m_sleeps.push_back(s.count()); };
        e.capture_in_progress = [this] { return m_busy; };
        e.interval_running = [] { return false; };
        e.steps_recording = [] { return false; };
        e.any_page_window_open = [this] { return m_window_open; };
        e.open_pins = [] { return std::uint64_t{0}; };
        e.idle_ms = [this] { return m_idle; };
        e.emit_all = [this](std::string_view event, const json& payload) {
            m_events.emplace_back(std::string(event), payload);
        };
        e.save_pins = [this] { ++m_pins_saved; };
        e.undo_clean_desktop = [this] { ++m_clean_undone; };
        e.start_process = [this](const fs::path& program,
                                 const std::vector<std::string>& args) -> UpdateResult {
            if (m_refuse_start) return std::unexpected(std::string("Permission denied"));
            std::vector<std::string> argv{program.string()};
            argv.insert(argv.end(), args.begin(), args.end());
            auto child = shell::spawn_process(argv);
            if (!child) return std::unexpected(core::format_core_error(child.error()));
            m_children.push_back(std::move(*child));
            return {};
        };
        e.quit = [this] { ++m_quits; };
        e.language = [] { return std::string("de"); };
        e.open_link = [this](const std::string& link) -> UpdateResult {
            m_opened.push_back(link);
            return {};
        };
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
        for (auto& child : m_children) (void)child.wait();
        m_children.clear();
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
    UpdateEnv m_env;
    std::string m_version = "0.5.0";
    std::string m_download_url{core::kInstallerUrl};
    std::string m_manifest_digest;
    std::uint64_t m_manifest_size = 0;
    bool m_serve_signature = true;
    fs::path m_signature_override;
    std::atomic<int> m_manifest_requests{0};
    bool m_checks = true, m_auto = true, m_busy = false, m_window_open = false,
         m_refuse_start = false;
    std::optional<std::uint32_t> m_idle = 200'000;
    std::uint64_t m_now = 1'750'000'000;
    std::vector<long> m_sleeps;
    std::vector<std::pair<std::string, json>> m_events;
    int m_pins_saved = 0, m_clean_undone = 0, m_quits = 0;
    std::vector<shell::ChildProcess> m_children;
    std::vector<std::string> m_opened;
};

TEST_F(UpdateRig, TheJobChecksAnnouncesDownloadsAndInstallsWhenIdleTwiceAtMost) {
    m_env.announced_installer_url = std::string(core::kInstallerUrl);
    int cycles = 0;
    update_job(m_env, [&] { return cycles++ < 3; });

    // One check, one announcement, a verified download and two idle installations.
    EXPECT_EQ(m_manifest_requests, 1);
    EXPECT_EQ(m_sleeps, (std::vector<long>{90, 120, 120, 3600}));
    ASSERT_EQ(m_events.size(), 1u);
    EXPECT_EQ(m_events[0].first, "update:available");
    const char* const announced =
        R"({"enabled":true,"current":"0.4.9","lastCheck":1750000000,"lastSuccess":1750000000,)"
        R"("available":{"version":"0.5.0","date":"2025-03-04"},"banner":true,"auto":true,)"
        R"("ready":null,"updatedFrom":null})";
    EXPECT_EQ(m_events[0].second, json::parse(announced));
    // The status text itself keeps its keys in their order.
    EXPECT_EQ(serialize_update_status(build_update_status(m_env,
                                                          [&] {
                                                              auto before = state();
                                                              before.ready.reset();
                                                              return before;
                                                          }())),
              announced);
    const auto s = state();
    EXPECT_EQ(s.last_check, m_now);
    EXPECT_EQ(s.last_success, m_now);
    ASSERT_TRUE(s.latest);
    EXPECT_EQ(s.latest->version, "0.5.0");
    EXPECT_EQ(s.ready, (core::Ready{"0.5.0", m_release.digest, "Zarvelle_0.5.0_x64-setup.exe"}));
    EXPECT_EQ(s.attempt, (core::Attempt{"0.5.0", "0.4.9", 2}));
    EXPECT_EQ(m_quits, 2);
    EXPECT_EQ(m_pins_saved, 2);
    EXPECT_EQ(m_clean_undone, 2);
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
    EXPECT_EQ(install_update(m_env, InstallTrigger::Idle).error(), "update.error");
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
        m_window_open = c.window;
        m_idle = c.idle;
        EXPECT_EQ(run_update_cycle(m_env).count(), 120) << c.name;
        EXPECT_EQ(state().attempt, std::nullopt) << c.name;
    }
    EXPECT_EQ(m_quits, 0);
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
        EXPECT_EQ(done.error(), c.want_prefix) << c.name;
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
        m_now += 100'000;
        EXPECT_EQ(run_update_cycle(m_env).count(), 3600) << url;
        EXPECT_FALSE(fs::exists(m_env.updates_dir)) << url;
    }
    EXPECT_EQ(m_events.size(), 2u);  // the checks and their announcements go on
    // Checks off: nothing is fetched at all, and the status says so.
    m_checks = false;
    m_now += 100'000;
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
    const std::uint64_t now = m_now;
    const Case cases[] = {
        {"never checked", std::nullopt, std::nullopt, true},
        {"a day after a success", now - 86'400, now - 86'400, true},
        {"a moment short of a day", now - 86'399, now - 86'399, false},
        {"six hours after a failure", now - 21'600, now - 90'000, true},
        {"ten hours ahead after a success", now + 36'000, now + 36'000, false},
        {"more than a day ahead", now + 86'401, now + 86'401, true},
        {"ten hours ahead after a failure", now + 36'000, std::nullopt, true},
    };
    m_auto = false;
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
    m_busy = true;
    EXPECT_EQ(run_update_cycle(m_env).count(), 300);
}

TEST_F(UpdateRig, InstallingRefusesAndClearsWhatNoLongerMatches) {
    m_env.announced_installer_url = std::string(core::kInstallerUrl);
    EXPECT_EQ(install_update(m_env, InstallTrigger::User).error(), "update.error");  // none ready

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
            EXPECT_EQ(done.error(), "No such file or directory") << c.name;
        } else {
            EXPECT_EQ(done.error(), "update.error") << c.name;
            EXPECT_FALSE(fs::exists(installer)) << c.name;
        }
        // The attempt counts, and the bad download no longer blocks a fresh one.
        EXPECT_EQ(state().attempt->count, 1u) << c.name;
        EXPECT_EQ(state().ready, std::nullopt) << c.name;
    }
    EXPECT_EQ(m_quits, 0);
    EXPECT_EQ(m_pins_saved, 0);

    // An installer that cannot be started: pins saved, clean desktop undone, the program stays.
    save({});
    put_ready();
    m_refuse_start = true;
    EXPECT_EQ(install_update(m_env, InstallTrigger::User).error(), "Permission denied");
    EXPECT_EQ(m_pins_saved, 1);
    EXPECT_EQ(m_clean_undone, 1);
    EXPECT_EQ(m_quits, 0);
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
            EXPECT_EQ(done.error(), "update.error");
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
        EXPECT_TRUE(m_children.empty()) << "nothing is started";
        EXPECT_EQ(m_quits, 0);
    }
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

class UpdateCommands : public router_fixture::RouterFixture {};

TEST_F(UpdateCommands, StatusDismissOpenAndTheFailureKeys) {
    (void)update_log();
    test::ScratchDir dir("zv-update-cmd");
    auto env = std::make_shared<UpdateEnv>();
    std::vector<std::string> opened;
    env->state_path = dir.path() / "update.json";
    env->updates_dir = dir.path() / "updates";
    env->private_dir = dir.path() / "private";
    env->manifest_url = "https://127.0.0.1:1/version.json";
    env->http = std::make_shared<platform::linux_os::CurlHttpClient>();
    env->check_updates = [] { return true; };
    env->auto_update = [] { return true; };
    env->now_unix = [] { return std::uint64_t{1000}; };
    env->language = [] { return std::string("ja"); };
    env->open_link = [&](const std::string& link) -> UpdateResult {
        opened.push_back(link);
        return {};
    };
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
              std::unexpected(std::string("not allowed")));
    EXPECT_EQ(opened, (std::vector<std::string>{site + "/ja/#news", site + "/ja/#download"}));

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
