#pragma once
// The history commands driven through the router against a real library in a temporary folder,
// with the rest of the application replaced by recording fakes.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/history/collections.h"
#include "app/history/history.h"
#include "shell/async_runtime.h"
#include "tests/support/test_support.h"
#include "zv-core/naming.h"
#include "zv-core/png.h"
#include "zv-history/db.h"
#include "zv-history/query.h"
#include "zv-history/record.h"

namespace zv::app::test {

namespace zh = zv::history;
using nlohmann::json;

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline int run_quiet(const std::string& cmd, std::string* out = nullptr) {
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    std::size_t n = 0;
    std::string text;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int st = ::pclose(p);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
inline bool have(const std::string& tool) {
    return run_quiet("command -v " + tool + " >/dev/null") == 0;
}

// What the fakes saw.
struct Seen {
    std::mutex lock;
    std::vector<OnboardingFlag> onboarding;
    std::vector<std::filesystem::path> clipboard_files;
    std::vector<std::uint8_t> clipboard_png;
    std::vector<std::uint8_t> clipboard_dib;
    int clipboard_calls = 0;
    std::vector<core::Point> pins;
    std::vector<std::filesystem::path> revealed;
    std::vector<std::int64_t> ocr_runs;
};

class HistoryCommands : public ::testing::Test {
public:
    HistoryCommands() : slot(root() / "library") {}

    const std::filesystem::path& root() const { return m_scratch.path(); }

    void SetUp() override {
        env = std::make_shared<HistoryEnv>(HistoryEnv{.text = text});
        env->slot = &slot;
        env->history_enabled = [this] { return enabled; };
        env->mark_onboarding = [this](OnboardingFlag f) {
            std::lock_guard g(seen.lock);
            seen.onboarding.push_back(f);
        };
        env->translate = [](std::string_view key) {
            if (key == "collections.quickDefault") return std::string("Quick collection");
            return std::string(key);
        };
        env->language = [] { return std::string("en"); };
        env->unix_ms = [this] { return now_ms; };
        env->local_time = [] {
            platform::LocalTime t;
            t.year = 2025;
            t.month = 3;
            t.day = 7;
            t.hour = 9;
            t.minute = 5;
            t.second = 30;
            return t;
        };
        env->set_clipboard =
            [this](const std::vector<std::uint8_t>* dib, const std::vector<std::uint8_t>* png,
                   const std::vector<std::filesystem::path>& files) -> core::Status {
            std::lock_guard g(seen.lock);
            if (clipboard_busy) return core::fail(core::CoreError::clipboard("busy"));
            ++seen.clipboard_calls;
            seen.clipboard_dib = dib ? *dib : std::vector<std::uint8_t>{};
            seen.clipboard_png = png ? *png : std::vector<std::uint8_t>{};
            seen.clipboard_files = files;
            return {};
        };
        env->open_pin = [this](const core::Image&, std::int32_t x, std::int32_t y) -> core::Status {
            if (!pins_work) return core::fail(core::CoreError::other("thread did not start"));
            std::lock_guard g(seen.lock);
            seen.pins.push_back({x, y});
            return {};
        };
        env->cursor = [this] { return cursor; };
        env->monitors = [this] { return monitors; };
        env->virtual_screen = [] { return core::Rect{0, 0, 1920, 1080}; };
        env->reveal = [this](const std::filesystem::path& p) -> core::Status {
            std::lock_guard g(seen.lock);
            seen.revealed.push_back(p);
            return {};
        };
        env->save_image_as =
            [](std::string_view target, std::span<const std::uint8_t> png, std::uint32_t,
               std::uint32_t, const core::Config&,
               const platform::LocalTime&) -> std::expected<std::filesystem::path, std::string> {
            auto path = core::ensure_export_path(target, "png");
            if (!path) return std::unexpected(std::string("error.save"));
            std::ofstream f(*path, std::ios::binary);
            f.write(reinterpret_cast<const char*>(png.data()),
                    static_cast<std::streamsize>(png.size()));
            return std::filesystem::path(*path);
        };
        env->os_version = [] { return std::string("6.1.0"); };
        monitors = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, true}};

        CommandTable table;
        add_history_commands(table, env);
        add_collection_commands(table, env);
        router = std::make_unique<Router>(std::weak_ptr<shell::Shell>(), std::move(table), runtime);
    }

    void TearDown() override { runtime->shutdown(); }

    // One call through the router, waiting for its answer.
    shell::Outcome call(const std::string& name, json args = json::object()) {
        std::promise<shell::Outcome> answered;
        auto future = answered.get_future();
        shell::Call c;
        c.window = "main";
        c.command = name;
        // As the shell receives them: parsed from the request's JSON text.
        c.args = json::parse(args.dump());
        c.responder =
            shell::Responder([&answered](shell::Outcome o) { answered.set_value(std::move(o)); });
        EXPECT_TRUE(router->invoke_handler(c)) << name;
        return future.get();
    }
    json ok(const std::string& name, json args = json::object()) {
        auto out = call(name, std::move(args));
        EXPECT_TRUE(out.has_value()) << name << ": " << (out ? "" : out.error());
        if (!out) return json("<failed>");
        return std::get<json>(*out);
    }
    std::string err(const std::string& name, json args = json::object()) {
        auto out = call(name, std::move(args));
        EXPECT_FALSE(out.has_value())
            << name << " answered " << (out ? std::get<json>(*out).dump() : "");
        return out ? std::string("<answered>") : out.error();
    }

    // Records a capture through the slot.
    zh::HistoryItem record(std::uint32_t seed, std::int64_t ms, std::string local_time,
                           std::string app = "notepad.exe", std::uint32_t w = 4,
                           std::uint32_t h = 3) {
        core::Image img;
        img.width = w;
        img.height = h;
        img.data.resize(std::size_t{w} * h * 4);
        std::uint32_t x = seed * 2654435761u + 7u;
        for (auto& b : img.data) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(x >> 24);
        }
        for (std::size_t i = 3; i < img.data.size(); i += 4) img.data[i] = 255;
        const auto png = core::encode_png(img.view(), true).value();
        zh::NewCapture c;
        c.created_ms = ms;
        c.local_time = std::move(local_time);
        c.source = "region";
        c.app = std::move(app);
        c.title = "Window";
        auto r = slot.with(
            [&](zh::HistoryLibrary& lib) { return zh::insert_capture(lib, img.view(), png, c); });
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? r->item : zh::HistoryItem{};
    }
    template <typename Op>
    auto lib(Op&& op) {
        auto r = slot.with(std::forward<Op>(op));
        EXPECT_TRUE(r);
        return std::move(r).value();
    }
    zh::HistoryItem item(std::int64_t id) {
        return lib([&](zh::HistoryLibrary& l) { return zh::read_history_item(l, id); });
    }
    std::int64_t count(const std::string& sql) {
        return lib([&](zh::HistoryLibrary& l) { return zh::query_single_value(l, sql); });
    }
    std::filesystem::path library() { return root() / "library"; }

    zv::test::ScratchDir m_scratch{"zvcmd"};
    zh::HistorySlot slot;
    std::shared_ptr<HistoryEnv> env;
    std::shared_ptr<shell::AsyncRuntime> runtime = std::make_shared<shell::AsyncRuntime>(2);
    std::unique_ptr<Router> router;
    Seen seen;
    // Recognises "recognised {id} ERR-{id}" and finds the "ERR-…" words as codes.
    struct FakeText final : HistoryText {
        Seen& seen;
        explicit FakeText(Seen& s) : seen(s) {}
        std::expected<std::string, std::string> load_or_run_ocr(std::int64_t id) const override {
            std::lock_guard g(seen.lock);
            seen.ocr_runs.push_back(id);
            return fmt::format("recognised {} ERR-{}", id, id);
        }
        std::vector<std::string> find_codes(std::string_view text) const override {
            std::vector<std::string> codes;
            for (auto pos = text.find("ERR-"); pos != std::string_view::npos;
                 pos = text.find("ERR-", pos + 1)) {
                auto end = text.find_first_of(" \n", pos);
                codes.emplace_back(
                    text.substr(pos, end == std::string_view::npos ? end : end - pos));
            }
            return codes;
        }
    } text{seen};
    bool enabled = true;
    bool pins_work = true;
    bool clipboard_busy = false;
    std::int64_t now_ms = 1'741'341'909'000;
    core::Point cursor{960, 540};
    std::vector<HistoryMonitor> monitors;
};

}  // namespace zv::app::test
