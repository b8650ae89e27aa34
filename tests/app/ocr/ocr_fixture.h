/*
 * Runs the text recognition commands by name through a real router and waits for each answer, so a
 * test reads like a series of plain calls. Tests store pictures as recent captures or history
 * rows, adjust the fakes or the shared environment, and then send a command. Whatever a command
 * copies or opens is recorded in the fixture under a lock, because commands can answer from the
 * runtime's threads. The router and its runtime come into being with the first call, and the
 * runtime is shut down before the folder is deleted.
 */
#pragma once
// Text recognition in the application against a real history library in a temporary folder, with
// a scripted engine (or Tesseract) and recording fakes for the code scan, clipboard and shell.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/ocr/ocr.h"
#include "app/ocr/ocr_commands.h"
#include "shell/async_runtime.h"
#include "tests/zv-ocr/fake_engine.h"
#include "zv-core/png.h"
#include "zv-history/db.h"
#include "zv-history/items.h"
#include "zv-history/query.h"
#include "zv-history/record.h"

namespace zv::app::test {

namespace zh = zv::history;
using nlohmann::json;

// The code scan and the text actions as a test sets them; one left empty finds nothing.
struct FakeFinders final : TextFinders {
    std::function<CodeScan(const core::Image&)> scan;
    std::function<std::vector<nlohmann::ordered_json>(std::string_view)> actions;
    CodeScan scan_codes(const core::Image& image) const override {
        return scan ? scan(image) : CodeScan{};
    }
    std::vector<nlohmann::ordered_json> find_actions(std::string_view text) const override {
        return actions ? actions(text) : std::vector<nlohmann::ordered_json>{};
    }
};

class OcrFixture : public ::testing::Test {
public:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zvocr-XXXXXX").string();
        // mkdtemp writes the unique name over the X's in place, so it needs a writable buffer, and
        // root may be taken only afterwards.
        ASSERT_TRUE(::mkdtemp(tmpl.data()));
        root = tmpl;
        AppPaths paths;
        paths.config_path = root / "config.json";
        paths.library_dir = root / "library";
        state =
            std::make_shared<AppState>(paths, core::default_config(), core::load_catalogue("en"));
        engine = std::make_shared<ocr::testing::FakeEngine>();
        faces = std::make_shared<ocr::testing::FakeFaceDetector>();
        // One desktop object stands in for both the clipboard and the link opener.
        env = std::make_shared<OcrEnv>(OcrEnv{.state = state,
                                              .engine = engine,
                                              .faces = faces,
                                              .finders = finders,
                                              .clipboard = desktop,
                                              .links = desktop});
    }
    void TearDown() override {
        // Commands still at work could use the library, so they are stopped before its folder
        // goes. There is no runtime if the test never sent a command.
        if (runtime) runtime->shutdown();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // Changes only the environment; the engine member still points to the fake, which is then no
    // longer in use.
    void set_engine(std::shared_ptr<ocr::OcrEngine> e) { env->engine = std::move(e); }

    // The router over the commands, built on first call.
    shell::Outcome call(const std::string& name, json args = json::object()) {
        // Waiting until now lets a test replace parts of the environment before the commands are
        // registered.
        if (!router) {
            runtime = std::make_shared<shell::AsyncRuntime>(2);
            CommandTable table;
            add_ocr_commands(table, env);
            router =
                std::make_unique<Router>(std::weak_ptr<shell::Shell>(), std::move(table), runtime);
        }
        // The responder refers to this local promise, which is sound because the function does not
        // return before the answer is in. The name must be a registered command, since only an
        // answer ends the wait.
        std::promise<shell::Outcome> answered;
        auto future = answered.get_future();
        shell::Call c;
        c.window = "main";
        c.command = name;
        // Going through text gives the arguments the types a parser produces: an id built from a
        // signed integer comes back as an unsigned one, for instance.
        c.args = json::parse(args.dump());
        c.responder =
            shell::Responder([&answered](shell::Outcome o) { answered.set_value(std::move(o)); });
        EXPECT_TRUE(router->invoke_handler(c)) << name;
        return future.get();
    }
    // Returns the answer's JSON. After an error it records the failure and returns a marker
    // string, so the test goes on instead of reading an answer that is not there.
    json ok(const std::string& name, json args = json::object()) {
        auto out = call(name, std::move(args));
        EXPECT_TRUE(out.has_value()) << name << ": " << (out ? std::string() : out.error());
        if (!out) return json("<failed>");
        return std::get<json>(*out);
    }
    // The opposite of ok: an answer is the failure here, and the marker it then returns is not an
    // error code.
    std::string err(const std::string& name, json args = json::object()) {
        auto out = call(name, std::move(args));
        EXPECT_FALSE(out.has_value())
            << name << " answered " << (out ? std::get<json>(*out).dump() : "");
        return out ? std::string("<answered>") : out.error();
    }

    // A history row over the image; its id.
    std::int64_t record(const core::Image& img) {
        const auto png = core::encode_png(img.view(), true).value();
        zh::NewCapture c;
        // Each row is one millisecond later than the last, ending in 000, 001, 002, so rows never
        // share a creation time within a test.
        c.created_ms = 1'741'341'909'000 + (next_ms++);
        c.local_time = "2025-03-07 09:05:30";
        c.source = "region";
        auto r = state->history.with(
            [&](zh::HistoryLibrary& lib) { return zh::insert_capture(lib, img.view(), png, c); });
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
        // 0 stands for a row that could not be inserted; the failure is already recorded.
        return r ? r->item.id : 0;
    }
    // A recent capture over the image, optionally with a history row.
    std::shared_ptr<StoredCapture> recent(const core::Image& img, bool in_history) {
        auto capture = std::make_shared<StoredCapture>();
        capture->id = take_capture_id(*state);
        capture->png = core::encode_png(img.view(), true).value();
        capture->width = img.width;
        capture->height = img.height;
        // Linked before the capture is handed to the state, so it is never listed there without
        // its row.
        if (in_history) capture->history_id = record(img);
        remember_capture(*state, capture);
        return capture;
    }
    // The stored columns of a row.
    std::pair<std::optional<std::string>, std::optional<std::string>> stored(std::int64_t id) {
        // Reads the database directly and not through a command, so a test sees what was really
        // written.
        auto r = state->history.with(
            [&](zh::HistoryLibrary& lib)
                -> zh::HistoryResult<
                    std::pair<std::optional<std::string>, std::optional<std::string>>> {
                auto stmt = lib.prepare("SELECT ocr_text, ocr_lines FROM captures WHERE id = ?1");
                if (!stmt) return std::unexpected(stmt.error());
                (void)stmt->bind_all({id});
                auto row = stmt->step();
                // A failed step and a missing row both end here.
                if (!row || !*row) return zh::fail(zh::HistoryError::not_found());
                // A NULL column comes back as an empty optional, which keeps "never stored" apart
                // from "stored as empty text".
                return std::pair{stmt->opt_text(0).value(), stmt->opt_text(1).value()};
            });
        EXPECT_TRUE(r);
        return r ? *r : std::pair<std::optional<std::string>, std::optional<std::string>>{};
    }
    void set_store_text(bool on) {
        // Taken exclusively, since commands on other threads may be reading the configuration.
        std::unique_lock g(state->config_lock);
        state->config.privacy.store_text = on;
    }

    // The shade fills every byte and the loop then sets alpha back to 255, so shade 0 gives opaque
    // black and not transparency.
    static core::Image blank(std::uint32_t w = 40, std::uint32_t h = 30, std::uint8_t shade = 255) {
        core::Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, shade)};
        for (std::size_t i = 3; i < img.data.size(); i += 4) img.data[i] = 255;
        return img;
    }

    std::filesystem::path root;
    std::shared_ptr<AppState> state;
    std::shared_ptr<ocr::testing::FakeEngine> engine;
    std::shared_ptr<ocr::testing::FakeFaceDetector> faces;
    FakeFinders finders;
    // The clipboard and the link handler, recording what they were handed.
    struct Desktop final : ClipboardWriter, LinkOpener {
        // The interface's methods are const, but they can still record, because constness does not
        // reach through a reference.
        OcrFixture& t;
        explicit Desktop(OcrFixture& fixture) : t(fixture) {}
        core::Status copy_files(const std::vector<std::filesystem::path>&) const override {
            // The commands under test deal in text, so copying files or a picture fails the test
            // at once.
            ADD_FAILURE() << "files were copied";
            return {};
        }
        core::Status copy_image(std::span<const std::uint8_t>,
                                std::span<const std::uint8_t>) const override {
            ADD_FAILURE() << "a picture was copied";
            return {};
        }
        // Plain text is recorded with empty HTML, which keeps the two lists the same length: entry
        // i of each belongs to the same copy.
        core::Status copy_text(std::string_view text) const override { return copy(text, ""); }
        core::Status copy_html(std::string_view text, std::string_view html) const override {
            return copy(text, html);
        }
        core::Status copy(std::string_view text, std::string_view html) const {
            // Checked before recording, so a refused copy leaves no trace in the lists.
            if (t.copy_fails) return core::fail(core::CoreError::clipboard("busy"));
            std::lock_guard g(t.lock);
            t.copied_text.emplace_back(text);
            t.copied_html.emplace_back(html);
            return {};
        }
        platform::OsStatus open(std::string_view target) const override {
            std::lock_guard g(t.lock);
            // Recorded before the failure check, unlike a copy, so a test can see which target was
            // tried even when opening fails.
            t.opened.emplace_back(target);
            if (t.open_fails) return platform::os_fail(2);
            return {};
        }
    } desktop{*this};
    std::shared_ptr<OcrEnv> env;
    std::shared_ptr<shell::AsyncRuntime> runtime;
    std::unique_ptr<Router> router;
    // Guards the three lists of records. The two failure flags are for setting between calls.
    std::mutex lock;
    std::vector<std::string> copied_text, copied_html, opened;
    bool open_fails = false;
    bool copy_fails = false;
    std::int64_t next_ms = 0;
};

}  // namespace zv::app::test
