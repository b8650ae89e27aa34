// The program killed (SIGKILL) again and again while it captures, saves, pins and deletes, as a
// crash or a power button would end it, on a private Xvfb and in one home for every start. After
// each restart everything the program had acknowledged is still there (every recorded capture in
// the history, every saved file whole, every deletion done) and no temporary file of ours is left
// anywhere in the home. A deletion the kill cut short, asked for and not answered, may have gone
// all the way (its row and, by the next start's sweep, its files) or not at all; never half.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"
#include "zv-core/png.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Enough starts that kills land in every step (a capture's files before its row, a deletion
// between its row and its files, a save, a PNG optimisation), at a road test's run time.
constexpr int kKills = 100;
// How long after the program answers its first command it is killed, at most.
constexpr int kMaxKillDelayMs = 300;

json kill_loop_answer(const std::string& body) { return json::parse(body, nullptr, false); }

// What the program acknowledged, across every start.
struct KillLoopLedger {
    std::mutex lock;
    std::set<std::int64_t> recorded;  // history ids whose capture was recorded
    std::set<std::int64_t> deleted;   // history ids whose deletion was answered
    std::set<std::string> saved;      // saved files (their paths)
    // A deletion asked for and not answered when the kill came: done or not, either is whole.
    std::optional<std::int64_t> deleting;
    std::uint64_t captures = 0, pins = 0;
    std::uint64_t cut_done = 0, cut_undone = 0;  // deletions a kill cut short, by their end
};

// The names our writers give their temporary files: the atomic writer's ".zvtmp", the PNG
// optimiser's ".zvopt", the settings' and the pins' ".tmp", the downloads' ".part".
bool is_temporary(const std::string& name) {
    for (const char* suffix : {".zvtmp", ".zvopt", ".tmp", ".part"})
        if (name.ends_with(suffix)) return true;
    return false;
}

std::vector<std::string> temporary_files(const fs::path& home) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The temporary folder is the program's TMPDIR, which the web engine shares.
        if (it->path() == home / "tmp") {
            it.disable_recursion_pending();
            continue;
        }
        if (is_temporary(it->path().filename().string()))
            out.push_back(it->path().lexically_relative(home).string());
    }
    return out;
}

bool whole_png(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    return core::decode_png(bytes, core::kMaxPngPixels).has_value();
}

// Captures, pins and deletes through the page transport until the program stops answering,
// noting in the ledger what it acknowledged.
void kill_loop_work(const zv::test::Program& app, KillLoopLedger& ledger, std::mt19937& random) {
    std::vector<std::int64_t> mine;  // recorded and not deleted, this start
    for (std::uint64_t id = 1;; ++id) {
        if (app.invoke("capture", R"({"mode":{"kind":"fullscreen"}})") != "null") return;
        json info;
        const auto end = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            const std::string body = app.invoke("get_capture", json{{"id", id}}.dump());
            if (body == "(no connection)" || body.empty()) return;
            info = kill_loop_answer(body);
            if (info.is_object() && !info.value("historyId", json()).is_null()) break;
            if (std::chrono::steady_clock::now() > end) return;
            std::this_thread::sleep_for(5ms);
        }
        const std::int64_t history_id = info["historyId"].get<std::int64_t>();
        {
            std::lock_guard guard(ledger.lock);
            ++ledger.captures;
            ledger.recorded.insert(history_id);
            if (info.value("savedPath", json()).is_string())
                ledger.saved.insert(info["savedPath"].get<std::string>());
        }
        mine.push_back(history_id);
        switch (random() % 3) {
            case 0:
                if (app.invoke("capture_pin", json{{"id", id}}.dump()) == "null") {
                    std::lock_guard guard(ledger.lock);
                    ++ledger.pins;
                }
                (void)app.invoke("pins_close_all");
                break;
            case 1: {
                const std::int64_t gone = mine[random() % mine.size()];
                {
                    std::lock_guard guard(ledger.lock);
                    ledger.deleting = gone;
                }
                const std::string answer = app.invoke("history_delete", json{{"id", gone}}.dump());
                std::lock_guard guard(ledger.lock);
                if (answer == "null") {
                    ledger.deleting.reset();
                    ledger.deleted.insert(gone);
                    std::erase(mine, gone);
                } else if (answer != "(no connection)" && !answer.empty()) {
                    ledger.deleting.reset();  // refused while the program still ran
                }
                break;
            }
            default:
                break;
        }
    }
}

TEST(KillLoopRoad, NothingAcknowledgedIsLostAndNoTemporaryFileIsLeft) {
    zv::test::Xvfb x;
    ASSERT_XVFB(x);
    zv::test::ScratchDir keep("zv-kill-loop");
    const fs::path shots = keep.path() / "shots";
    fs::create_directories(keep.path() / "config" / "com.orrindale.zarvelle");
    std::ofstream(keep.path() / "config" / "com.orrindale.zarvelle" / "config.json") << json{
        {"output", {{"autoSave", true}, {"saveDir", shots.string()}}},
        {"capture", {{"showPreview", false}}}}.dump();
    KillLoopLedger ledger;
    std::mt19937 random(0x6b11);
    for (int round = 0; round <= kKills; ++round) {
        SCOPED_TRACE(round);
        zv::test::Program app;
        ASSERT_TRUE(app.start({.display = x.display(),
                               .args = {"--tray"},
                               .test_transport = true,
                               .home = keep.path()}))
            << app.error();
        ASSERT_NE(app.invoke_when_ready("get_bootstrap").find("lang"), std::string::npos)
            << app.log_text();

        // What the starts before acknowledged is all there.
        const json list =
            kill_loop_answer(app.invoke("history_list", R"({"query":{"limit":1000}})"));
        ASSERT_TRUE(list.is_object()) << list.dump();
        std::set<std::int64_t> listed;
        for (const json& item : list["items"]) listed.insert(item["id"].get<std::int64_t>());
        {
            std::lock_guard guard(ledger.lock);
            // The deletion the kill cut short went all the way or not at all.
            if (ledger.deleting && !listed.contains(*ledger.deleting)) {
                ledger.deleted.insert(*ledger.deleting);
                ++ledger.cut_done;
            } else if (ledger.deleting) {
                ++ledger.cut_undone;
            }
            ledger.deleting.reset();
            for (const std::int64_t id : ledger.recorded)
                EXPECT_EQ(listed.contains(id), !ledger.deleted.contains(id)) << "history id " << id;
            for (const std::string& path : ledger.saved)
                EXPECT_TRUE(whole_png(path)) << path << " is not a whole picture";
        }
        EXPECT_EQ(temporary_files(keep.path()), std::vector<std::string>{});
        if (::testing::Test::HasFailure()) break;
        if (round == kKills) {
            EXPECT_EQ(app.stop(), 0);
            break;
        }

        std::mt19937 mine(random());
        std::thread worker([&] { kill_loop_work(app, ledger, mine); });
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % kMaxKillDelayMs));
        ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
        EXPECT_EQ(app.wait_exit(), 128 + SIGKILL);
        worker.join();
    }
    std::printf(
        "kill loop: %d kills, %llu captures recorded, %zu deleted (%llu of them cut short by a "
        "kill after the row went, %llu before), %llu pins, %zu files\n",
        kKills, static_cast<unsigned long long>(ledger.captures), ledger.deleted.size(),
        static_cast<unsigned long long>(ledger.cut_done),
        static_cast<unsigned long long>(ledger.cut_undone),
        static_cast<unsigned long long>(ledger.pins), ledger.saved.size());
}

}  // namespace
}  // namespace zv::app
