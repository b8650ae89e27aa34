// The program as a user starts it, without a display and on a private X server, where it used to
// fail a user who did nothing wrong: memory that grew with every capture without a display, a
// quit that never ended once a presentation had started, a damaged library that turned the
// history off for good, and a lost X server that ended the program without a word.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The resident memory of a process in KiB, from /proc/<pid>/status.
std::uint64_t resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
    }
    return 0;
}

json answer_of(const std::string& body) { return json::parse(body, nullptr, false); }

// Takes full-screen captures through the page transport until capture `until` has been recorded
// in the history (its last step that keeps the program busy). A request that arrives while the
// previous capture still runs is dropped by the capture service, so one that left no capture is
// sent again; every wait is bounded.
bool capture_until(const test::Program& app, std::uint64_t& next_id, std::uint64_t until) {
    const auto wait_for = [&](auto done, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const json info = answer_of(app.invoke("get_capture", json{{"id", next_id}}.dump()));
            if (done(info)) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
    };
    int resent = 0;
    while (next_id <= until) {
        app.invoke("capture", R"({"mode":{"kind":"fullscreen"}})");
        if (!wait_for([](const json& info) { return info.is_object(); }, 10s)) {
            if (++resent > 20) return false;
            continue;
        }
        if (!wait_for([](const json& info) { return !info.value("historyId", json()).is_null(); },
                      60s))
            return false;
        ++next_id;
    }
    return true;
}

// Without a display every capture went to the simulated clipboard, which kept every one.
TEST(HeadlessRoad, MemoryAfter200CapturesStaysWithinATimesOnePointTwoOfItsMemoryAfter20) {
    test::Program app;
    // The allocator as the program sets it up: its heap policy trims what each thread's arena
    // keeps free, so what is measured is what the program holds.
    ASSERT_TRUE(app.start({.args = {"--tray"}, .test_transport = true})) << app.error();
    ASSERT_NE(app.invoke_when_ready("get_bootstrap").find("lang"), std::string::npos);
    std::uint64_t next = 1;
    ASSERT_TRUE(capture_until(app, next, 20));
    const std::uint64_t after_20 = resident_kib(app.pid());
    ASSERT_TRUE(capture_until(app, next, 200));
    const std::uint64_t after_200 = resident_kib(app.pid());
    ASSERT_GT(after_20, 0u);
    EXPECT_LE(after_200 * 10, after_20 * 12)
        << "resident after 20 captures " << after_20 << " KiB, after 200 " << after_200 << " KiB";
    std::cout << "resident memory: " << after_20 << " KiB after 20 captures, " << after_200
              << " KiB after 200\n";
    EXPECT_EQ(app.stop(), 0);
}

// `present`, then the quit signal: the command's wait for a presenter nobody ends held the quit.
void present_then_quit(const std::string& display) {
    test::Program app;
    ASSERT_TRUE(app.start({.display = display, .test_transport = true})) << app.error();
    ASSERT_NE(app.invoke_when_ready("get_bootstrap").find("lang"), std::string::npos);
    std::thread caller([&] { (void)app.invoke("present"); });
    const std::string log = app.wait_for_log("presenter shown");
    ASSERT_NE(log.find("presenter shown"), std::string::npos) << log;
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    // A generous bound: a quit that waits for the presentation never ends at all.
    const auto code = app.wait_exit(60s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    caller.join();
    ASSERT_TRUE(code.has_value()) << "still running a minute after the quit signal";
    EXPECT_EQ(*code, 0);
    std::cout << "ended " << took.count() << " ms after the quit signal\n";
    if (took > 2s) std::cout << app.log_text();
    EXPECT_NE(app.log_text().find("[zarvelle_lib::app] exit"), std::string::npos);
    // The main window's watchdog leaves at the quit instead of waiting out its time.
    EXPECT_EQ(app.log_text().find("helper threads still running at exit"), std::string::npos)
        << app.log_text();
}

TEST(PresentRoad, QuitSignalDuringAPresentationEndsTheProgramOnTheSimulatedDesktop) {
    present_then_quit("");
}

TEST(PresentRoad, QuitSignalDuringAPresentationEndsTheProgramOnX) {
    test::Xvfb x;
    ASSERT_TRUE(x.ok()) << x.error();
    present_then_quit(x.display());
}

// A library.db that cannot be read any more is kept aside at the next start, a new library is
// built with the images still in the library folder, the first capture tells the user once, and
// later captures are in the history.
TEST(LibraryRoad, ADamagedLibraryIsRebuiltAtTheNextStartAndToldOnce) {
    test::ScratchDir keep("zv-library-road");
    {
        test::Program first;
        ASSERT_TRUE(first.start({.args = {"--tray"}, .test_transport = true, .home = keep.path()}))
            << first.error();
        ASSERT_NE(first.invoke_when_ready("get_bootstrap").find("lang"), std::string::npos);
        std::uint64_t next = 1;
        ASSERT_TRUE(capture_until(first, next, 2));
        EXPECT_EQ(first.stop(), 0);
    }
    const fs::path library = keep.path() / "data" / "com.orrindale.zarvelle" / "library";
    const fs::path db = library / "library.db";
    ASSERT_TRUE(fs::exists(db));
    // The connection stays open until the program ends, so its log may still hold every page;
    // the damage is to the database as a whole.
    fs::remove(db.string() + "-wal");
    fs::remove(db.string() + "-shm");
    {
        std::mt19937 random(7);
        std::string bytes(fs::file_size(db), '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        std::ofstream(db, std::ios::binary | std::ios::trunc) << bytes;
    }
    const auto listed = [](const test::Program& app) {
        const json list = answer_of(app.invoke("history_list", R"({"query":{}})"));
        return list.is_object() ? list["items"].size() : std::size_t{999};
    };
    {
        test::Program second;
        ASSERT_TRUE(second.start({.args = {"--tray"}, .test_transport = true, .home = keep.path()}))
            << second.error();
        ASSERT_NE(second.invoke_when_ready("get_bootstrap").find("lang"), std::string::npos);
        std::uint64_t next = 1;
        ASSERT_TRUE(capture_until(second, next, 2));
        const json told = answer_of(second.invoke("get_capture", R"({"id":1})"));
        EXPECT_EQ(told.value("notice", json()), "history.rebuilt:2") << told.dump();
        const json later = answer_of(second.invoke("get_capture", R"({"id":2})"));
        EXPECT_TRUE(later.value("notice", json()).is_null()) << "told once: " << later.dump();
        EXPECT_EQ(listed(second), 4u) << "the two found again and the two new ones";
        EXPECT_EQ(second.stop(), 0);
        EXPECT_NE(second.log_text().find("library.db is damaged"), std::string::npos);
    }
    EXPECT_TRUE(fs::exists(db.string() + ".corrupt-0"));
    {
        test::Program third;
        ASSERT_TRUE(third.start({.args = {"--tray"}, .test_transport = true, .home = keep.path()}))
            << third.error();
        ASSERT_NE(third.invoke_when_ready("get_bootstrap").find("lang"), std::string::npos);
        EXPECT_EQ(listed(third), 4u);
        EXPECT_EQ(third.stop(), 0);
        // The log is the same file across the starts: only this start's lines count.
        const std::string log = third.log_text();
        EXPECT_EQ(log.find("library.db is damaged", log.rfind("Zarvelle 0.4.9 starting")),
                  std::string::npos);
    }
}

// The X server ends under the program: it says that its display connection was lost.
TEST(DisplayRoad, ALostXServerIsNamedInTheLog) {
    test::Xvfb x;
    ASSERT_TRUE(x.ok()) << x.error();
    test::Program app;
    ASSERT_TRUE(app.start({.display = x.display(), .args = {"--tray"}, .test_transport = true}))
        << app.error();
    ASSERT_NE(app.invoke_when_ready("get_bootstrap").find("lang"), std::string::npos);
    const std::string display = x.display();
    x.stop();
    const auto code = app.wait_exit(60s);
    ASSERT_TRUE(code.has_value()) << "still running a minute after its X server ended";
    EXPECT_EQ(*code, 1);
    const std::string log = app.log_text();
    EXPECT_NE(log.find("the display connection to " + display + " was lost"), std::string::npos)
        << log;
}

}  // namespace
}  // namespace zv::app
