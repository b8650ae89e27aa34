// The self-test on the user's road: `zarvelle --selftest` with ZV_SELFTEST_OUT, run by the real
// program on a private Xvfb (the pages in the window engine). Every check passes, the toolbar bar
// measured by its real window; a run without the capture reports the checks it skipped and ends
// with 1; the settings the run switches are as they were afterwards. Without a display (and nothing
// that hosts the pages) the page checks say why they cannot run. The run on the simulated desktop
// with its pages in a browser is a page test (tests/web/selftest-app.test.mjs). Another user's
// links in the shared temporary folder are never followed.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "tests/support/program.h"
#include "tests/support/session_bus.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

fs::path config_file(const zv::test::Program& app) {
    return app.home() / "config" / "com.orrindale.zarvelle" / "config.json";
}

json read_json(const fs::path& p) { return json::parse(zv::test::read_text(p), nullptr, false); }

std::vector<std::string> check_names(const json& report) {
    std::vector<std::string> names;
    for (const auto& c : report["checks"]) names.push_back(c["check"].get<std::string>());
    return names;
}

std::string failures(const json& report) {
    std::string out;
    for (const auto& c : report["checks"]) {
        if (!c["ok"].get<bool>()) out += c.dump() + "\n";
    }
    return out;
}

std::set<std::string> failed_names(const json& report) {
    std::set<std::string> out;
    for (const auto& c : report["checks"]) {
        if (!c["ok"].get<bool>()) out.insert(c["check"].get<std::string>());
    }
    return out;
}

const std::vector<std::string> kAllChecks = {
    "ui thread (start)",   "main window",      "capture",
    "preview window",      "editor window",    "viewer window",
    "pin clipboard image", "toolbar mode",     "full window again",
    "viewer registration", "interval capture", "phone receiver on",
    "main window actions", "ui thread (end)"};

TEST(SelftestRoad, EveryCheckPassesOnARealXServer) {
    zv::test::Xvfb x({.width = 1280, .height = 800});
    ASSERT_TRUE(x.ok()) << x.error();
    zv::test::SessionBus bus;
    ASSERT_SESSION_BUS(bus);
    zv::test::Program app;
    const fs::path out = app.home() / "selftest.json";
    // Another user's folder of links where the run once wrote its test images.
    const fs::path victim = app.home() / "victim.txt";
    zv::test::write_file(victim, std::string_view("the victim's own"));
    const fs::path planted = app.home() / "tmp" / "zv-selftest";
    fs::create_directories(planted);
    for (const char* name : {"shot 1.png", "shot 2.png"})
        fs::create_symlink(victim, planted / name);
    fs::permissions(planted, fs::perms::all);
    if (::geteuid() == 0) {
        for (const fs::path& p : {planted, planted / "shot 1.png", planted / "shot 2.png"})
            (void)::lchown(p.c_str(), 65534, 65534);
    }
    ASSERT_TRUE(app.start({.display = x.display(),
                           .args = {"--selftest"},
                           .session_bus = bus.address(),
                           .env = {{"ZV_SELFTEST_OUT", out.string()}}}))
        << app.error();
    const auto code = app.wait_exit(240s);
    const json report = read_json(out);
    ASSERT_TRUE(report.is_object()) << zv::test::read_text(out) << app.log_text();
    EXPECT_EQ(check_names(report), kAllChecks);
    EXPECT_EQ(failed_names(report), std::set<std::string>{}) << failures(report);
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(code, 0) << app.log_text();
    // The bar was measured on the X window itself: 900 by 56.
    EXPECT_TRUE(report["checks"][7]["detail"].get<std::string>().ends_with(", window 900x56"))
        << report["checks"][7];
    // The report's members keep their keys sorted, and perf holds what the run measured.
    EXPECT_TRUE(zv::test::read_text(out).starts_with("{\n  \"checks\": ["));
    for (const char* key : {"startupMs", "main", "preview", "capture", "editor"}) {
        EXPECT_TRUE(report["perf"].contains(key)) << key;
    }
    EXPECT_GT(report["perf"]["capture"]["width"].get<int>(), 0);
    EXPECT_NE(app.log_text().find("selftest: {\"checks\":"), std::string::npos);
    // What the run switched is back as it was.
    const json config = read_json(config_file(app));
    EXPECT_EQ(config["general"]["toolbarMode"], false);
    EXPECT_EQ(config["phone"]["enabled"], false);
    // The links were not followed, and the run's own folder is gone.
    EXPECT_EQ(zv::test::read_text(victim), "the victim's own");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(app.home() / "tmp")) {
        if (e.path().filename().string().starts_with("zv-selftest-")) left.push_back(e.path());
    }
    EXPECT_EQ(left, std::vector<std::string>{});
}

TEST(SelftestRoad, WithoutACaptureTheRunSkipsItsChecksAndEndsWithOne) {
    // The phone receiver was on before the run.
    zv::test::Xvfb x({.width = 1280, .height = 800});
    ASSERT_TRUE(x.ok()) << x.error();
    zv::test::SessionBus bus;
    ASSERT_SESSION_BUS(bus);
    zv::test::Program app;
    fs::create_directories(config_file(app).parent_path());
    zv::test::write_file(config_file(app),
                         std::string_view(R"({"phone": {"enabled": true, "port": 47123}})"));
    const fs::path out = app.home() / "selftest.json";
    ASSERT_TRUE(
        app.start({.display = x.display(),
                   .args = {"--selftest"},
                   .session_bus = bus.address(),
                   .env = {{"ZV_SELFTEST_OUT", out.string()}, {"ZV_SELFTEST_SKIP_CAPTURE", "1"}}}))
        << app.error();
    const auto code = app.wait_exit(240s);
    const json report = read_json(out);
    ASSERT_TRUE(report.is_object()) << zv::test::read_text(out) << app.log_text();
    EXPECT_EQ(
        check_names(report),
        (std::vector<std::string>{"ui thread (start)", "main window", "capture", "toolbar mode",
                                  "full window again", "viewer registration", "interval capture",
                                  "phone receiver on", "main window actions", "ui thread (end)"}));
    EXPECT_EQ(report["checks"][2]["detail"], "no capture");
    // Only the capture failed.
    EXPECT_EQ(failed_names(report), (std::set<std::string>{"capture"})) << failures(report);
    EXPECT_EQ(report["ok"], false);
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(report["perf"].contains("preview"));
    EXPECT_FALSE(report["perf"].contains("capture"));
    const json config = read_json(config_file(app));
    EXPECT_EQ(config["phone"]["enabled"], true) << config.dump();
    EXPECT_EQ(config["general"]["toolbarMode"], false);
}

TEST(SelftestRoad, WithoutADisplayThePageChecksSayWhyTheyCannotRun) {
    // No display and no page host: nothing can show a page, so the checks that ask one are not
    // waited for; the rest run on the simulated desktop and pass. The program is the default image
    // viewer before the run (the setup acts on --default-viewer before the run's first check) and
    // still is after it, with its own texts, not the run's.
    zv::test::Program app;
    const fs::path out = app.home() / "selftest.json";
    ASSERT_TRUE(app.start(
        {.args = {"--selftest", "--default-viewer"}, .env = {{"ZV_SELFTEST_OUT", out.string()}}}))
        << app.error();
    const auto code = app.wait_exit(120s);
    const json report = read_json(out);
    ASSERT_TRUE(report.is_object()) << zv::test::read_text(out) << app.log_text();
    EXPECT_EQ(check_names(report), kAllChecks);
    std::map<std::string, std::string> not_run;
    for (const auto& c : report["checks"]) {
        if (!c["ok"].get<bool>()) not_run[c["check"]] = c["detail"];
    }
    const auto why = [](const char* page) {
        return fmt::format("not run: no display, so no window shows the {} page", page);
    };
    EXPECT_EQ(not_run, (std::map<std::string, std::string>{
                           {"main window", why("main")},
                           {"preview window", why("preview")},
                           {"editor window", why("editor")},
                           {"viewer window", why("viewer")},
                           {"toolbar mode", why("main")},
                           {"full window again", why("main")},
                           {"main window actions", why("main")},
                       }))
        << report.dump(2);
    EXPECT_EQ(report["ok"], false);
    EXPECT_EQ(code, 1);
    EXPECT_GT(report["perf"]["capture"]["width"].get<int>(), 0);
    const std::string entry =
        zv::test::read_text(app.home() / "data" / "applications" / "zarvelle-viewer.desktop");
    EXPECT_NE(entry.find("GenericName=Zarvelle Image\n"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("self-test"), std::string::npos) << entry;
    EXPECT_NE(zv::test::read_text(app.home() / "config" / "mimeapps.list")
                  .find("image/png=zarvelle-viewer.desktop;"),
              std::string::npos);
}

}  // namespace
}  // namespace zv::app
