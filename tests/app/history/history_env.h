/*
 * Gives each test its own application state and library in a scratch folder, and a router whose
 * commands use fakes for text recognition and the desktop. A test sends a command with ok or err,
 * which go through call and block until the responder fills a promise. The helpers record, lib,
 * item and count bypass the router and use the same history slot, so stored data can be prepared
 * and checked independently of the commands. The fakes note what they were asked to do in Seen,
 * and tests make them fail by changing plain fields of the fixture between calls.
 */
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
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/history/collections.h"
#include "app/history/history.h"
#include "app/services.h"
#include "app/state.h"
#include "app/viewer_list.h"
#include "shell/async_runtime.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/test_support.h"
#include "zv-core/naming.h"
#include "zv-core/png.h"
#include "zv-history/db.h"
#include "zv-history/query.h"
#include "zv-history/record.h"

namespace zv::app::test {

namespace zh = zv::history;
using nlohmann::json;

// A file that cannot be opened gives an empty vector, the same as an empty file, so two missing
// files compare equal.
inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Returns the exit code of a shell command, or -1 if it could not be started or was ended by a
// signal. The text goes through the shell, so callers quote paths themselves.
inline int run_quiet(const std::string& cmd, std::string* out = nullptr) {
    // The redirection is added at the end, so in a pipeline it covers just the last command.
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    std::size_t n = 0;
    std::string text;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    // Closing comes after reading to the end; closing earlier could cut off a command that is
    // still writing.
    const int st = ::pclose(p);
    // Filled for failing commands too, so that a test can print what the tool said.
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
// The shell's own "command -v" exits with 0 when the tool is found, so nothing is run to test for
// it.
inline bool have(const std::string& tool) {
    return run_quiet("command -v " + tool + " >/dev/null") == 0;
}

// What the fakes saw.
struct Seen {
    // Taken by the fakes when they write. Tests read the fields without it, which relies on call
    // having waited for the answer first.
    std::mutex lock;
    std::vector<std::filesystem::path> clipboard_files;
    // The image and file fields describe the last successful copy; a copy of files empties both
    // image fields.
    std::vector<std::uint8_t> clipboard_png;
    std::vector<std::uint8_t> clipboard_dib;
    // Counts successful copies, so an unchanged number shows that a refused command did not reach
    // the clipboard.
    int clipboard_calls = 0;
    std::vector<core::Point> pins;
    std::vector<std::filesystem::path> revealed;
    std::vector<std::int64_t> ocr_runs;
};

// The order of the data members matters. m_scratch comes before state because the constructor asks
// root() for the paths, and slot refers into state, so it has to follow it.
class HistoryCommands : public ::testing::Test {
public:
    HistoryCommands() : state(make_state(root())), slot(state->history) {}

    const std::filesystem::path& root() const { return m_scratch.path(); }

    // Static because it runs while the fixture is still being built. It writes no config.json, so
    // a test can tell from the file's presence that a command saved the settings.
    static std::shared_ptr<AppState> make_state(const std::filesystem::path& root) {
        AppPaths paths;
        paths.config_path = root / "config.json";
        paths.library_dir = root / "library";
        return std::make_shared<AppState>(paths, core::Config{}, core::load_catalogue("en"));
    }

    void SetUp() override {
        // One primary monitor whose work area ends 40 pixels above the bottom edge, at 1040 of
        // 1080. Tests of placement compute with these numbers.
        monitors = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, true}};
        // One desktop object stands in for five interfaces, so a test has a single place to make
        // them fail and to see their calls.
        env = std::make_shared<HistoryEnv>(HistoryEnv{.state = *state,
                                                      .text = text,
                                                      .clock = clock,
                                                      .clipboard = desktop,
                                                      .pins = desktop,
                                                      .display = desktop,
                                                      .files = desktop,
                                                      .writer = desktop,
                                                      .viewer = viewer,
                                                      .os_version = "6.1.0"});
        CommandTable table;
        add_history_commands(table, env);
        add_collection_commands(table, env);
        // The weak pointer is empty: locking it gives null, so commands run here without a shell.
        router = std::make_unique<Router>(std::weak_ptr<shell::Shell>(), std::move(table), runtime);
    }

    // A recent capture of the state with its history rows.
    void remember_recent(std::uint64_t id, std::optional<std::int64_t> history_id,
                         std::optional<std::int64_t> duplicate_of) {
        // Just the ids are filled in, enough for commands that go from a recent capture to its
        // library row.
        auto capture = std::make_shared<StoredCapture>();
        capture->id = id;
        capture->history_id = history_id;
        capture->duplicate_of = duplicate_of;
        remember_capture(*state, std::move(capture));
    }

    // The onboarding checklist's flags in the state.
    bool opened_history() {
        // The flags are written by commands, so they are read under the lock that guards the
        // configuration.
        std::shared_lock lock(state->config_lock);
        return state->config.state.onboarding.opened_history;
    }
    bool pinned() {
        std::shared_lock lock(state->config_lock);
        return state->config.state.onboarding.pinned;
    }

    // Stops the runtime while the fakes still exist. They are declared after it and so are
    // destroyed before it, which would leave a running task with dead references.
    void TearDown() override { runtime->shutdown(); }

    // One call through the router, waiting for its answer.
    shell::Outcome call(const std::string& name, json args = json::object()) {
        // The promise lives on this stack frame and the responder refers to it, so the function
        // must not return before the answer has come.
        std::promise<shell::Outcome> answered;
        auto future = answered.get_future();
        shell::Call c;
        c.window = "main";
        c.command = name;
        // As the shell receives them: parsed from the request's JSON text.
        c.args = json::parse(args.dump());
        // A command must answer exactly once: a second set_value on the same promise throws, and
        // with no answer the wait below does not end.
        c.responder =
            shell::Responder([&answered](shell::Outcome o) { answered.set_value(std::move(o)); });
        EXPECT_TRUE(router->invoke_handler(c)) << name;
        return future.get();
    }
    // Expects success and gives the JSON answer. On failure it records the error text and returns
    // a marker string, so a comparison with the expected answer fails as well.
    json ok(const std::string& name, json args = json::object()) {
        auto out = call(name, std::move(args));
        EXPECT_TRUE(out.has_value()) << name << ": " << (out ? std::string() : out.error());
        if (!out) return json("<failed>");
        // Throws if the command answered with something other than JSON.
        return std::get<json>(*out);
    }
    // Expects failure and gives the error text; an unexpected success yields "<answered>", which
    // matches none of the expected keys.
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
        // Fills the image with repeatable noise: the same seed and size give the same bytes, and
        // different seeds give different pictures. Unsigned arithmetic wraps on overflow, which
        // the generator relies on.
        std::uint32_t x = seed * 2654435761u + 7u;
        for (auto& b : img.data) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(x >> 24);
        }
        // Every fourth byte is the alpha value; 255 makes the image opaque.
        for (std::size_t i = 3; i < img.data.size(); i += 4) img.data[i] = 255;
        const auto png = core::encode_png(img.view(), true).value();
        zh::NewCapture c;
        c.created_ms = ms;
        c.local_time = std::move(local_time);
        c.source = "region";
        c.app = std::move(app);
        c.title = "Window";
        // Goes straight to the library, so no recent capture is remembered and no settings are
        // touched. On failure the test is marked failed but continues with an empty item.
        auto r = slot.with(
            [&](zh::HistoryLibrary& lib) { return zh::insert_capture(lib, img.view(), png, c); });
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
        return r ? r->item : zh::HistoryItem{};
    }
    // Runs an operation on the library and unwraps its result. The failure is recorded first,
    // because the value is then taken without a further check.
    template <typename Op>
    auto lib(Op&& op) {
        auto r = slot.with(std::forward<Op>(op));
        EXPECT_TRUE(r);
        return std::move(r).value();
    }
    // Reads the row afresh, so it shows what a command stored; the items returned by record stay
    // as they were at insertion.
    zh::HistoryItem item(std::int64_t id) {
        return lib([&](zh::HistoryLibrary& l) { return zh::read_history_item(l, id); });
    }
    std::int64_t count(const std::string& sql) {
        return lib([&](zh::HistoryLibrary& l) { return zh::query_single_value(l, sql); });
    }
    // Must name the same folder as library_dir in make_state, since tests join it with the
    // relative paths of items.
    std::filesystem::path library() { return root() / "library"; }

    zv::test::ScratchDir m_scratch{"zvcmd"};
    std::shared_ptr<AppState> state;
    zh::HistorySlot& slot;
    std::shared_ptr<HistoryEnv> env;
    std::shared_ptr<shell::AsyncRuntime> runtime = std::make_shared<shell::AsyncRuntime>(2);
    std::unique_ptr<Router> router;
    Seen seen;
    // The viewer list an item opened in the viewer would join (no window opens here).
    ViewerFolder viewer;
    // Recognises "recognised {id} ERR-{id}" and finds the "ERR-…" words as codes.
    struct FakeText final : HistoryText {
        Seen& seen;
        explicit FakeText(Seen& s) : seen(s) {}
        zv::app::KeyResult<std::string> load_or_run_ocr(std::int64_t id) const override {
            std::lock_guard g(seen.lock);
            seen.ocr_runs.push_back(id);
            return fmt::format("recognised {} ERR-{}", id, id);
        }
        std::vector<std::string> find_codes(std::string_view text) const override {
            std::vector<std::string> codes;
            // Starts again one character after each match. In "failed with ERR-42" the match is at
            // 12 and no blank follows, so the rest of the text, "ERR-42", is the code.
            for (auto pos = text.find("ERR-"); pos != std::string_view::npos;
                 pos = text.find("ERR-", pos + 1)) {
                auto end = text.find_first_of(" \n", pos);
                codes.emplace_back(
                    text.substr(pos, end == std::string_view::npos ? end : end - pos));
            }
            return codes;
        }
    } text{seen};
    // The desktop: the clipboard (failing while `clipboard_busy`), the pin windows (failing to
    // start while not `pins_work`), the display of `monitors` with the cursor at `cursor`, the
    // file manager (failing while `reveal_fails`) and the writer, which writes the PNG bytes as
    // they are under the path with ".png" when it has no extension.
    struct FakeDesktop final : ClipboardWriter,
                               PinWindows,
                               DisplayLayout,
                               FileManager,
                               ImageFileWriter {
        HistoryCommands& t;
        // Just keeps the reference: the switches it reads later are declared after this object and
        // are not yet initialised here.
        explicit FakeDesktop(HistoryCommands& f) : t(f) {}
        core::Status copy_files(const std::vector<std::filesystem::path>& files) const override {
            return put(nullptr, nullptr, files);
        }
        core::Status copy_image(std::span<const std::uint8_t> dib,
                                std::span<const std::uint8_t> png) const override {
            return put(&dib, &png, {});
        }
        // Recorded as a test failure, because the commands under test are expected to copy images
        // or files and not text.
        core::Status copy_text(std::string_view) const override {
            ADD_FAILURE() << "the history copied text";
            return {};
        }
        core::Status copy_html(std::string_view, std::string_view) const override {
            ADD_FAILURE() << "the history copied HTML";
            return {};
        }
        // Null pointers mean that a format was not offered. The three stored fields are replaced
        // together, as new clipboard content replaces the old.
        core::Status put(const std::span<const std::uint8_t>* dib,
                         const std::span<const std::uint8_t>* png,
                         const std::vector<std::filesystem::path>& files) const {
            std::lock_guard g(t.seen.lock);
            // Checked before anything is stored, so a busy clipboard leaves the count and the last
            // content unchanged.
            if (t.clipboard_busy) return core::fail(core::CoreError::clipboard("busy"));
            ++t.seen.clipboard_calls;
            t.seen.clipboard_dib = dib ? std::vector<std::uint8_t>(dib->begin(), dib->end())
                                       : std::vector<std::uint8_t>{};
            t.seen.clipboard_png = png ? std::vector<std::uint8_t>(png->begin(), png->end())
                                       : std::vector<std::uint8_t>{};
            t.seen.clipboard_files = files;
            return {};
        }
        core::Result<PinServiceHandle> start(AppState&) const override {
            if (!t.pins_work) return core::fail(core::CoreError::other("thread did not start"));
            return PinServiceHandle{};
        }
        void show(PinServiceHandle&, PinOpenRequest request) const override {
            std::lock_guard g(t.seen.lock);
            t.seen.pins.push_back({request.x, request.y});
        }
        // Counts the pins shown so far; nothing in the fake closes one.
        std::uint64_t open_count(const PinServiceHandle&) const override {
            std::lock_guard g(t.seen.lock);
            return t.seen.pins.size();
        }
        std::vector<desktop::Monitor> monitors() const override {
            std::vector<desktop::Monitor> out;
            for (const HistoryMonitor& m : t.monitors) {
                // The size before the insertion serves as the number, so monitors are numbered
                // from 0 in list order.
                out.push_back({static_cast<std::uint32_t>(out.size()), "sim", m.rect, m.work, m.dpi,
                               m.primary});
            }
            return out;
        }
        core::Rect virtual_screen() const override { return {0, 0, 1920, 1080}; }
        core::Point cursor() const override { return t.cursor; }
        core::Status reveal(const std::filesystem::path& p) const override {
            // A failed reveal is not recorded, so seen.revealed lists just the successful ones.
            if (t.reveal_fails) return core::fail(core::CoreError::from_errno(ENOENT));
            std::lock_guard g(t.seen.lock);
            t.seen.revealed.push_back(p);
            return {};
        }
        core::Status move_to_trash(const std::filesystem::path&) const override {
            ADD_FAILURE() << "the history moved a file to the trash";
            return {};
        }
        zv::app::KeyResult<std::filesystem::path> save_image_as(
            std::string_view target, std::span<const std::uint8_t> png, std::uint32_t,
            std::uint32_t, const core::Config&, const SaveMetadata&) const override {
            auto path = core::ensure_export_path(target, "png");
            // A path that cannot be turned into an export path is refused before a file is opened.
            if (!path) return zv::app::fail_key("error.save");
            std::ofstream f(*path, std::ios::binary);
            f.write(reinterpret_cast<const char*>(png.data()),
                    static_cast<std::streamsize>(png.size()));
            return std::filesystem::path(*path);
        }
    } desktop{*this};
    bool pins_work = true;
    bool clipboard_busy = false;
    bool reveal_fails = false;
    zv::test::FixedClock clock{1'741'341'909'000, {2025, 3, 7, 9, 5, 30, 0, 0}};
    // Refers into clock, so a test that adds to it moves the time of the clock; it has to be
    // declared after clock.
    std::int64_t& now_ms = clock.ms;
    // The middle of the default monitor, so a pin that fits is placed evenly around (960, 540).
    core::Point cursor{960, 540};
    std::vector<HistoryMonitor> monitors;
};

}  // namespace zv::app::test
