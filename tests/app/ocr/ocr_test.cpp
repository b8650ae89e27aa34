// Text recognition in the application: the worker, the capture and history roads with their memo
// and stored rows, the result's JSON, and the text commands.

#include "app/ocr/ocr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "platform/sim/clipboard.h"
#include "platform/sim/clock.h"
#include "tests/app/ocr/ocr_fixture.h"
#include "zv-desktop/clipboard.h"

namespace zv::app::test {
namespace {

using ocr::EngineError;
using ocr::EngineOutput;
using ocr::OcrLine;

// Gives each text a line holding a single word with the same text, boxed 10 by 8 at x 1. The lines
// step down by 10, so {"a", "b"} lands at y 0 and y 10 and the boxes never overlap.
EngineOutput lines_of(std::vector<std::string> texts) {
    EngineOutput out;
    float y = 0;
    for (auto& t : texts) {
        out.lines.push_back({t, {{t, 1, y, 10, 8}}});
        y += 10;
    }
    return out;
}

// Fills all three lists for one code but leaves `areas` empty, so a scan built from it does not
// claim any recognised word as part of the code. A test that needs this pushes an area itself.
CodeScan one_code(std::string text) {
    CodeScan scan;
    scan.texts.push_back(text);
    scan.actions.push_back({{"kind", "url"}, {"text", "QR · " + text}, {"value", text}});
    scan.codes.push_back({{"format", "QR"}, {"text", text}});
    return scan;
}

using Worker = OcrFixture;

// Only the joined text drops the blank line and trims " second ". The `lines` list still has all
// three entries, because it mirrors what the engine returned.
TEST_F(Worker, JoinsTrimmedLinesByTheKeepLinesSetting) {
    engine->answer = lines_of({"word", "   ", " second "});
    for (bool keep : {true, false}) {
        {
            // The inner block gives up the lock before the worker runs. Held any longer, it would
            // block a read of the configuration under the same lock.
            std::unique_lock g(state->config_lock);
            state->config.capture.ocr_keep_lines = keep;
        }
        auto r = ocr_worker(*env, blank());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->text, keep ? "word\nsecond" : "word second");
        EXPECT_EQ(r->lines.size(), 3u);
        EXPECT_EQ(r->language, "en-US");
        EXPECT_FALSE(r->cached);
        EXPECT_FALSE(r->text_failed);
    }
}

// A code found in the image turns a failed recognition into a success that is marked with
// `text_failed`. Without a code the failure comes back as its key. A line of blanks is not a
// failure: the code's text stands in and the mark stays false.
TEST_F(Worker, CodesAndRecognitionFailuresMeet) {
    struct Case {
        const char* name;
        std::expected<EngineOutput, EngineError> recognised;
        std::optional<std::string> code;
        // Which side is filled also picks the checks: an expected key ends the case after the
        // error comparison, while an expected text goes on to the other columns.
        zv::app::KeyResult<std::string> outcome;  // the text, or the key
        bool text_failed;
        std::size_t actions;
    };
    const Case kCases[] = {
        {"only a code: its text stands in", lines_of({" "}), "https://a.example",
         "https://a.example", false, 1},
        {"text beside the code", lines_of({"hello"}), "https://a.example", "hello", false, 1},
        {"no language but a code", std::unexpected(EngineError{"x", 1}), "4006381333931",
         "4006381333931", true, 1},
        {"failure without code: failed", std::unexpected(EngineError{"busy", 1}), std::nullopt,
         zv::app::fail_key("ocr.failed"), false, 0},
    };
    for (const Case& c : kCases) {
        engine->answer = c.recognised;
        finders.scan = [&](const core::Image&) { return c.code ? one_code(*c.code) : CodeScan{}; };
        auto r = ocr_worker(*env, blank());
        // This has to be an ASSERT, since the code below reads either the value or the error on
        // the strength of it.
        ASSERT_EQ(r.has_value(), c.outcome.has_value()) << c.name;
        if (!r) {
            EXPECT_EQ(r.error(), c.outcome.error()) << c.name;
            continue;
        }
        EXPECT_EQ(r->text, *c.outcome) << c.name;
        EXPECT_EQ(r->text_failed, c.text_failed) << c.name;
        EXPECT_EQ(r->actions.size(), c.actions) << c.name;
        EXPECT_EQ(r->codes.size(), c.code ? 1u : 0u) << c.name;
        // When the text comes from the code alone, the fields that describe a recognition must be
        // at their empty values, not left over from an earlier run.
        if (c.text_failed) {
            EXPECT_TRUE(r->lines.empty());
            EXPECT_EQ(r->language, "");
            EXPECT_EQ(r->ms, 0.0f);
        }
    }
    // The engine's no-language text gives its own key.
    engine->profile.reset();
    engine->languages.clear();
    // With no scan there is no code whose text could stand in, so the missing language reaches the
    // caller as an error.
    finders.scan = nullptr;
    EXPECT_EQ(ocr_worker(*env, blank()).error(), "ocr.noLanguage");
}

// What the engine reads in a QR code's modules ("Le", "Isles") is not text: a capture of the code
// alone has the code's text, and text beside a code keeps only its own words and actions.
TEST_F(Worker, WordsInsideACodeAreNotText) {
    engine->enlarges = true;  // the boxes stay in the image's pixels
    // Makes a line of one word, 30 wide and 12 high. "Le" at 20, 20 therefore reaches to 50, 32.
    const auto line = [](std::string t, float x, float y) {
        return OcrLine{t, {{t, x, y, 30, 12}}};
    };
    struct Case {
        const char* name;
        std::vector<OcrLine> read;
        std::string text;
        std::size_t lines;
        std::size_t actions;  // the code's, then one a text
    };
    // Taken as x, y, width and height, the code's area spans 10 to 130 both ways. "Le" and "Isles"
    // lie wholly inside it and "hello" at x 300 lies well outside. "wide" runs from 125 to 155, so
    // only 5 of its 30 pixels are inside and it stays.
    const Case kCases[] = {
        {"the code alone", {line("Le", 20, 20), line("Isles", 60, 90)}, "https://a.example", 0, 1},
        {"text beside the code",
         {line("Le", 20, 20), line("hello", 300, 20), line("Isles", 60, 90)},
         "hello",
         1,
         2},
        // A word that reaches well out of the code is not the code's.
        {"across the edge", {line("wide", 125, 60)}, "wide", 1, 2},
    };
    // Answers one action whatever text it gets, which makes the action count tell where the text
    // came from: the code alone expects 1, so its text must not add a text action as well.
    finders.actions = [](std::string_view text) {
        return std::vector<nlohmann::ordered_json>{{{"kind", "text"}, {"value", text}}};
    };
    for (const Case& c : kCases) {
        engine->answer = EngineOutput{.lines = c.read};
        finders.scan = [](const core::Image&) {
            CodeScan scan = one_code("https://a.example");
            scan.areas.push_back({10, 10, 120, 120});
            return scan;
        };
        // The image has to be at least 330 wide for the box of "hello" (x 300 plus 30) to lie
        // within it; 400 by 300 leaves room.
        auto r = ocr_worker(*env, blank(400, 300));
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(r->text, c.text) << c.name;
        EXPECT_EQ(r->lines.size(), c.lines) << c.name;
        EXPECT_EQ(r->actions.size(), c.actions) << c.name;
        for (const OcrLine& l : r->lines) EXPECT_NE(l.text, "Le") << c.name;
    }
}

TEST_F(Worker, CodeActionsComeBeforeTextActions) {
    engine->answer = lines_of({"mail a@b.example"});
    finders.scan = [](const core::Image&) { return one_code("https://q.example"); };
    finders.actions = [](std::string_view text) {
        return std::vector<nlohmann::ordered_json>{
            {{"kind", "email"}, {"text", std::string(text)}}};
    };
    auto r = ocr_worker(*env, blank());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->actions.size(), 2u);
    EXPECT_EQ(r->actions[0]["kind"], "url");
    EXPECT_EQ(r->actions[1]["kind"], "email");
}

// An exception from the scan must neither leave the worker nor cost the recognised text. The
// result is the same as for a scan that found nothing.
TEST_F(Worker, AThrowingScanGivesEmptyLists) {
    engine->answer = lines_of({"text"});
    finders.scan = [](const core::Image&) -> CodeScan { throw std::runtime_error("boom"); };
    auto r = ocr_worker(*env, blank());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "text");
    EXPECT_TRUE(r->codes.empty());
    EXPECT_TRUE(r->actions.empty());
}

TEST_F(Worker, ScanRunsBesideRecognition) {
    // Each side waits for the other to have started: the job only ends when both run at once.
    std::mutex m;
    std::condition_variable cv;
    bool scanning = false, recognising = false;
    // Raises the caller's own flag, wakes the other side and waits for its flag. Waiting releases
    // `m`, so the other side can get in to raise it. If the two steps ran one after the other, the
    // first would time out after 60 seconds and return false, so the test would fail instead of
    // hanging.
    auto meet = [&](bool& mine, bool& other) {
        std::unique_lock g(m);
        mine = true;
        cv.notify_all();
        return cv.wait_for(g, std::chrono::seconds(60), [&] { return other; });
    };
    // The two results are written from inside the scan and the engine, which may be on different
    // threads, and are read only after the worker has returned.
    std::atomic<bool> met_in_scan{false}, met_in_engine{false};
    finders.scan = [&](const core::Image&) {
        met_in_scan = meet(scanning, recognising);
        return CodeScan{};
    };
    engine->during = [&] { met_in_engine = meet(recognising, scanning); };
    engine->answer = lines_of({"x"});
    ASSERT_TRUE(ocr_worker(*env, blank()));
    EXPECT_TRUE(met_in_scan);
    EXPECT_TRUE(met_in_engine);
}

// Four threads run ten jobs each against one engine. Two things are checked: no two recognitions
// overlap, and each caller gets the answer for its own image.
TEST_F(Worker, JobsNeverOverlapAndKeepTheirOwnLines) {
    // The engine answers the shade of the image it was handed, and fails the test if a second
    // job enters while one is inside.
    struct ShadeEngine final : ocr::testing::FakeEngine {
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        std::expected<EngineOutput, EngineError> recognize(const core::ImageView& image,
                                                           std::string_view tag, float) override {
            // `fetch_add` returns the count before the increment, so anything but 0 means another
            // job had entered and not yet left.
            if (inside.fetch_add(1) != 0) ++overlaps;
            EXPECT_FALSE(ocr_lock().try_lock());  // held by the job
            // Yielding keeps the job inside for a while, which gives the other threads a real
            // chance to enter if nothing holds them back.
            for (int i = 0; i < 200; ++i) std::this_thread::yield();
            // The text is the first byte of the image's first row, so a result handed to the wrong
            // caller shows up as a wrong number.
            auto out = lines_of({std::to_string(image.row(0)[0])});
            (void)tag;
            inside.fetch_sub(1);
            return out;
        }
    };
    // The test keeps its own pointer so that it can read `overlaps` after the engine has been
    // handed over.
    auto shade = std::make_shared<ShadeEngine>();
    set_engine(shade);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // The shades run from 0 (t 0, i 0) to 39 (t 3, i 9) without repeats. If two jobs
                // shared a shade, a swap between them would go unnoticed.
                const auto s = std::uint8_t(t * 10 + i);
                auto r = ocr_worker(*env, blank(40, 30, s));
                if (!r || r->text != std::to_string(s)) ++wrong;
            }
        });
    // The threads use `wrong` and the fixture by reference, so they must all end before the
    // counters are read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(shade->overlaps, 0);
    EXPECT_EQ(wrong, 0);
}

// A setting that is empty or only blanks counts as unset, and the interface language decides.
// Otherwise the trimmed setting wins: "ja" between an ideographic space and a tab gives "ja"
// although the interface is "en". The interface language "de" ends up at "en-US".
TEST_F(Worker, LanguageFollowsTheSettingOrTheInterface) {
    struct Case {
        const char* setting;
        const char* ui;
        const char* tag;
    };
    const Case kCases[] = {
        {"", "ko", "ko"}, {"  ", "en", "en-US"}, {"\u3000ja\t", "en", "ja"}, {"", "de", "en-US"}};
    for (const Case& c : kCases) {
        {
            std::unique_lock g(state->config_lock);
            state->config.capture.ocr_language = c.setting;
        }
        {
            std::unique_lock g(state->catalogue_lock);
            state->catalogue = core::load_catalogue(c.ui);
            // The code is set by hand as well, so each case has exactly the interface language it
            // names, whatever the loaded catalogue carries.
            state->catalogue.code = c.ui;
        }
        EXPECT_EQ(configured_ocr_language(*state), c.tag) << c.setting << "/" << c.ui;
    }
    // The last case left the setting empty and the interface at "de", which is why "en-US" is
    // preferred here. The available list keeps the engine's order.
    engine->languages = {"en-US", "ko"};
    auto langs = ocr_languages_json(*env);
    EXPECT_EQ(langs.dump(), R"({"available":["en-US","ko"],"preferred":"en-US"})");
}

using CaptureRoad = OcrFixture;

// The first call fills both the memo on the capture and the history row. The second is answered
// from the memo, which unlike a stored row also keeps the language and the time taken.
TEST_F(CaptureRoad, RecognisesOnceMemoisesAndStores) {
    engine->answer = lines_of({"Hello", "World"});
    auto capture = recent(blank(), true);
    auto first = ocr_capture_to_history(*env, *capture, nullptr);
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->cached);
    auto second = ocr_capture_to_history(*env, *capture, nullptr);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->cached);
    EXPECT_EQ(second->text, "Hello\nWorld");
    EXPECT_EQ(second->language, first->language);
    EXPECT_EQ(second->ms, first->ms);
    EXPECT_EQ(engine->calls, 1);
    auto [text, lines] = stored(*capture->history_id);
    EXPECT_EQ(text, "Hello\nWorld");
    ASSERT_TRUE(lines);
    // Reading the stored column back must give equal lines, so nothing may be lost between writing
    // and parsing.
    EXPECT_EQ(ocr::deserialize_ocr_lines(*lines).value(), first->lines);
}

// The memo and the history row are decided separately: a missing row or the privacy setting stops
// only the row. A result that has just a code's text after a failed recognition goes to neither,
// so it is not kept as the capture's text.
TEST_F(CaptureRoad, WhatIsNotStored) {
    struct Case {
        const char* name;
        bool in_history;
        bool store_text;
        std::optional<std::string> code;  // with recognition failing
        bool memoised;
    };
    const Case kCases[] = {
        {"privacy off: memo only", true, false, std::nullopt, true},
        {"no history row: memo only", false, true, std::nullopt, true},
        {"codes without text: neither", true, true, "CODE-1", false},
    };
    for (const Case& c : kCases) {
        set_store_text(c.store_text);
        if (c.code) {
            engine->answer = std::unexpected(EngineError{"busy", 1});
            finders.scan = [&](const core::Image&) { return one_code(*c.code); };
        } else {
            engine->answer = lines_of({"text"});
            finders.scan = nullptr;
        }
        // Each case needs a capture of its own, since a memo left by the case before would answer
        // without any recognition.
        auto capture = recent(blank(), c.in_history);
        auto r = ocr_capture_to_history(*env, *capture, nullptr);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(capture->text_result != nullptr, c.memoised) << c.name;
        if (capture->history_id) {
            auto [text, lines] = stored(*capture->history_id);
            EXPECT_FALSE(text) << c.name;
            EXPECT_FALSE(lines) << c.name;
        }
    }
}

TEST_F(CaptureRoad, MemoWinsOverAHandedImageAndFailuresAreKeys) {
    engine->answer = lines_of({"memo"});
    auto capture = recent(blank(), false);
    ASSERT_TRUE(ocr_capture_to_history(*env, *capture, nullptr));
    // The image differs in size and shade from the capture's own, yet it is not looked at once a
    // memo exists: the engine's call count stays at 1.
    const core::Image other = blank(50, 50, 0);
    auto r = ocr_capture_to_history(*env, *capture, &other);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->cached);
    EXPECT_EQ(engine->calls, 1);

    auto broken = recent(blank(), false);
    // Three bytes are no PNG. With no image handed over, the capture's own bytes have to be
    // decoded, and that fails before any recognition.
    broken->png = {1, 2, 3};
    EXPECT_EQ(ocr_capture_to_history(*env, *broken, nullptr).error(), "error.invalidImage");
    engine->answer = std::unexpected(EngineError{"busy", 1});
    auto failing = recent(blank(), true);
    EXPECT_EQ(ocr_capture_to_history(*env, *failing, nullptr).error(), "ocr.failed");
    EXPECT_EQ(failing->text_result, nullptr);
    EXPECT_FALSE(stored(*failing->history_id).first);
}

using HistoryRoad = OcrFixture;

TEST_F(HistoryRoad, StoredTextIsTheCache) {
    const std::int64_t id = record(blank());
    engine->answer = lines_of({"first"});
    auto fresh = load_or_run_ocr(*env, id, false);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_FALSE(fresh->cached);
    EXPECT_EQ(engine->calls, 1);
    auto hit = load_or_run_ocr(*env, id, false);
    ASSERT_TRUE(hit);
    EXPECT_TRUE(hit->cached);
    EXPECT_EQ(hit->text, "first");
    EXPECT_EQ(hit->lines, fresh->lines);
    // The row holds only the text and its lines, so a stored answer has no language and a time of
    // 0.
    EXPECT_EQ(hit->language, "");
    EXPECT_EQ(hit->ms, 0.0f);
    EXPECT_EQ(engine->calls, 1);
    // Forced: recognised again and both columns rewritten.
    engine->answer = lines_of({"second"});
    auto forced = load_or_run_ocr(*env, id, true);
    ASSERT_TRUE(forced);
    EXPECT_EQ(stored(id).first, "second");
    EXPECT_EQ(engine->calls, 2);
}

TEST_F(HistoryRoad, StoredRowsAnsweredWithoutTheImage) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        std::optional<std::string> lines;
        std::string want_text;
        std::size_t want_lines;
    };
    // An empty string is a stored answer, meaning that recognition ran and found nothing, and must
    // not be taken for a null column. Lines that are absent or do not parse cost only the lines;
    // the text is still returned.
    const Case kCases[] = {
        {"empty text", "", std::nullopt, "", 0},
        {"text without lines", "abc", std::nullopt, "abc", 0},
        {"lines that do not parse", "abc", "[{", "abc", 0},
        {"text and lines", "abc", R"([{"text":"abc","words":[]}])", "abc", 1},
    };
    for (const Case& c : kCases) {
        const std::int64_t id = record(blank());
        // The parameters are numbered, so the id comes first in the list although `?1` stands last
        // in the statement.
        ASSERT_TRUE(state->history.with([&](zh::HistoryLibrary& lib) {
            return lib.execute("UPDATE captures SET ocr_text = ?2, ocr_lines = ?3 WHERE id = ?1",
                               {id, zh::sql_opt(c.text), zh::sql_opt(c.lines)});
        }));
        // The image is gone: an answer proves it was not read.
        std::filesystem::remove_all(root / "library" / "items");
        auto r = load_or_run_ocr(*env, id, false);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_TRUE(r->cached) << c.name;
        EXPECT_EQ(r->text, c.want_text) << c.name;
        EXPECT_EQ(r->lines.size(), c.want_lines) << c.name;
        EXPECT_TRUE(r->codes.empty());
        // Forced with the image gone: the library's key, the stored text unchanged.
        EXPECT_EQ(load_or_run_ocr(*env, id, true).error(), "error.history") << c.name;
        // The old text must outlive a forced run that fails, so the columns may be changed only
        // once a new result is there.
        EXPECT_EQ(stored(id).first, c.text) << c.name;
    }
    // Covers both calls of every case: the stored answers need no engine, and the forced ones fail
    // before they reach it.
    EXPECT_EQ(engine->calls, 0);
}

TEST_F(HistoryRoad, PrivacyOffRecognisesEachTimeAndWritesNothing) {
    set_store_text(false);
    const std::int64_t id = record(blank());
    engine->answer = lines_of({"text"});
    // The second round is the real check: had the first written the row, this one would come back
    // as cached.
    for (int i = 0; i < 2; ++i) {
        auto r = load_or_run_ocr(*env, id, false);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->cached);
    }
    EXPECT_EQ(engine->calls, 2);
    EXPECT_FALSE(stored(id).first);
    EXPECT_FALSE(stored(id).second);
}

TEST_F(HistoryRoad, MissingRowsAndLibraries) {
    record(blank());
    // The same missing row gives two keys. Unforced, the stored text is looked up first and that
    // fails as a history error; forced, the id is reported as unknown.
    EXPECT_EQ(load_or_run_ocr(*env, 999, false).error(), "error.history");
    EXPECT_EQ(load_or_run_ocr(*env, 999, true).error(), "error.unknown");
    // A library folder that cannot be made.
    AppPaths paths;
    // /proc is a kernel file system in which no folder can be created, so opening the library
    // fails whatever rights the test runs with.
    paths.library_dir = "/proc/zv-no-library";
    env->state =
        std::make_shared<AppState>(paths, core::default_config(), core::load_catalogue("en"));
    EXPECT_EQ(load_or_run_ocr(*env, 1, false).error(), "error.history");
    EXPECT_EQ(err("privacy_clear_text"), "error.history");
}

// The JSON is compared as a string because the order of the keys is part of what is checked. Whole
// floats are printed without a fraction (2, but 1.5).
TEST(OcrResultJson, EveryKeyInOrder) {
    OcrResult r;
    EXPECT_EQ(serialize_ocr_result(r),
              R"({"text":"","lines":[],"language":"","ms":0,"actions":[],"cached":false,)"
              R"("codes":[],"textFailed":false})");
    r.text = "a\"b";
    r.lines = {{"a", {{"a", 1.5f, 2, 3, 4}}}};
    // JSON has no infinity, so such a time must come out as null for the text to remain valid
    // JSON.
    r.ms = std::numeric_limits<float>::infinity();
    r.actions = {{{"kind", "url"}, {"value", "x"}}};
    r.cached = true;
    r.text_failed = true;
    EXPECT_EQ(
        serialize_ocr_result(r),
        R"({"text":"a\"b","lines":[{"text":"a","words":[{"text":"a","x":1.5,"y":2,"w":3,"h":4}]}],)"
        R"("language":"","ms":null,"actions":[{"kind":"url","value":"x"}],"cached":true,)"
        R"("codes":[],"textFailed":true})");
}

using TextCommands = OcrFixture;

TEST_F(TextCommands, RecognitionCommands) {
    engine->answer = lines_of({"page text"});
    auto capture = recent(blank(), true);
    json r = ok("ocr_capture", {{"id", capture->id}});
    EXPECT_EQ(r["text"], "page text");
    EXPECT_EQ(r["cached"], false);
    EXPECT_EQ(ok("ocr_capture", {{"id", capture->id}})["cached"], true);
    EXPECT_EQ(err("ocr_capture", {{"id", 4242}}), "error.unknown");
    // Answered from the row that the first `ocr_capture` wrote, hence cached although this command
    // has not run before.
    json h = ok("ocr_history", {{"id", *capture->history_id}, {"force", false}});
    EXPECT_EQ(h["text"], "page text");
    EXPECT_EQ(h["cached"], true);
    EXPECT_EQ(h["lines"].size(), 1u);
    // `force` has no default. Leaving it out is an argument error that names the key.
    EXPECT_NE(err("ocr_history", {{"id", 1}}).find("missing required key force"),
              std::string::npos);
    EXPECT_EQ(ok("ocr_languages")["preferred"], "en-US");
}

// A find covers its words with 3 pixels to spare on each side. The card runs from x 100 to 355 +
// 80 = 435, which gives x 97 and width 341; height 20 becomes 26. The address runs from 100 to
// 285, which gives width 191. "4111 1112" has only eight digits and yields nothing. The face of
// 100 by 50 grows by 15 at the left and right and by 10 above and below, to 130 by 70.
TEST_F(TextCommands, RedactFindAnswersTheFindsOfThePagesLines) {
    const auto word = [](const char* text, float x, float w = 80) {
        return json{{"text", text}, {"x", x}, {"y", 50}, {"w", w}, {"h", 20}};
    };
    const json lines = json::array(
        {{{"text", "card"},
          {"words",
           {word("card", 10), word("4111", 100), word("1111", 185), word("1111", 270),
            word("1111", 355)}}},
         {{"text", "mail"}, {"words", {word("ana", 100), word("@", 185, 15), word("b.io", 205)}}},
         {{"text", "none"}, {"words", {word("4111", 100), word("1112", 185)}}}});
    EXPECT_EQ(ok("redact_find", {{"lines", lines}}),
              json::parse(R"([{"kind":"paymentCard","x":97,"y":47,"w":341,"h":26},)"
                          R"({"kind":"email","x":97,"y":47,"w":191,"h":26}])"));
    EXPECT_EQ(ok("redact_find", {{"lines", json::array()}}), json::array());
    // The faces come after the text's finds, each as its cover.
    EXPECT_EQ(ok("redact_find", {{"lines", json::array()},
                                 {"faces", json::parse(R"([{"x":100,"y":100,"w":100,"h":50}])")}}),
              json::parse(R"([{"kind":"face","x":85,"y":90,"w":130,"h":70}])"));
    // Each entry breaks one rule: the faces must be an array, each needs all four numbers, and a
    // number in quotes does not count. The lines are valid here, so the error has to come from
    // `faces`.
    for (const char* bad :
         {R"({"x":1})", R"([{"x":1,"y":2,"w":3}])", R"([{"x":1,"y":2,"w":3,"h":"4"}])"})
        EXPECT_NE(err("redact_find", {{"lines", json::array()}, {"faces", json::parse(bad)}})
                      .find("invalid args `faces`"),
                  std::string::npos)
            << bad;
    // Lines that are not lines are the page's fault, named in the answer.
    for (const json& bad : {json(3), json::parse(R"([{"words":[]}])"),
                            json::parse(R"([{"text":"a","words":[{"text":"a","x":1}]}])")})
        EXPECT_NE(err("redact_find", {{"lines", bad}}).find("invalid args `lines`"),
                  std::string::npos)
            << bad.dump();
}

// The first row gets only text, the second only lines, and the third stays without either. A row
// counts when at least one of the columns is filled, so the first call answers 2, and the second 0
// because nothing is left.
TEST_F(TextCommands, PrivacyClearTextCounts) {
    const auto a = record(blank());
    const auto b = record(blank());
    record(blank());
    ASSERT_TRUE(state->history.with([&](zh::HistoryLibrary& lib) {
        return lib.execute("UPDATE captures SET ocr_text = 'x' WHERE id = ?1", {a});
    }));
    ASSERT_TRUE(state->history.with([&](zh::HistoryLibrary& lib) {
        return lib.execute("UPDATE captures SET ocr_lines = '[]' WHERE id = ?1", {b});
    }));
    EXPECT_EQ(ok("privacy_clear_text"), 2);
    EXPECT_EQ(ok("privacy_clear_text"), 0);
    EXPECT_FALSE(stored(a).first);
    EXPECT_FALSE(stored(b).second);
}

TEST_F(TextCommands, OpenTextActionChecksEveryKind) {
    struct Case {
        const char* kind;
        const char* value;
        const char* target;  // null: "error.notAllowed"
    };
    // The kind must match exactly, so "URL" is refused. A link is trimmed and its scheme may be in
    // any case, but it is passed on as written; blanks inside it, the no-break space included, and
    // backslashes are refused. A phone number is digits with an optional leading plus: eight
    // digits pass, seven do not. An email must be one plain address whose domain ends in a label
    // of letters.
    const Case kCases[] = {
        {"url", "  HTTPS://Example.com/A  ", "HTTPS://Example.com/A"},
        {"url", "http://x.example", "http://x.example"},
        {"url", "ftp://x.example", nullptr},
        {"url", "example.com", nullptr},
        {"url", "https://a.example/x y", nullptr},
        {"url", "https://a.example/\tx", nullptr},
        {"url", "https://a.example/\\x", nullptr},
        {"url", "https://a.example/\u00a0x", nullptr},
        {"url", "https://a.example/\u200bx", "https://a.example/\u200bx"},
        {"phone", "+821012345678", "tel:+821012345678"},
        {"phone", "01012345", "tel:01012345"},
        {"phone", "1234567", nullptr},
        {"phone", "010-1234-5678", nullptr},
        {"phone", "(010)12345678", nullptr},
        {"phone", "0101+2345678", nullptr},
        {"email", "Kim.Lee@Example.COM", "mailto:Kim.Lee@Example.COM"},
        {"email", "a@b.example, c@d.example", nullptr},
        {"email", "a@b.example/word", nullptr},
        {"email", ".a@b.example", nullptr},
        {"email", "a@b", nullptr},
        {"email", "a@b.c1", nullptr},
        {"date", "2024-01-02", nullptr},
        {"qr", "https://a.example", nullptr},
        {"URL", "https://a.example", nullptr},
        {"url", "", nullptr},
    };
    for (const Case& c : kCases) {
        auto out = call("open_text_action", {{"kind", c.kind}, {"value", c.value}});
        if (c.target) {
            ASSERT_TRUE(out) << c.kind << " " << c.value << ": " << out.error();
            EXPECT_EQ(opened.back(), c.target);
        } else {
            ASSERT_FALSE(out) << c.kind << " " << c.value;
            EXPECT_EQ(out.error(), "error.notAllowed") << c.kind << " " << c.value;
        }
    }
    const std::string long_url = "https://a.example/" + std::string(2048 - 18, 'a');
    EXPECT_TRUE(call("open_text_action", {{"kind", "url"}, {"value", long_url}}));
    EXPECT_FALSE(call("open_text_action", {{"kind", "url"}, {"value", long_url + "a"}}));
    // The link is valid, so the failure comes from the opening itself and has a key different from
    // that of a refused value.
    open_fails = true;
    EXPECT_EQ(err("open_text_action", {{"kind", "url"}, {"value", "https://a.example"}}),
              "error.openFailed");
}

TEST_F(TextCommands, CopyTextRichLimitsAndForms) {
    // 8,388,608 bytes is 8 times 1024 times 1024. The limit is inclusive: this size passes and one
    // byte more does not.
    const std::string eight_mib(8'388'608, 'a');
    EXPECT_EQ(ok("copy_text_rich", {{"text", eight_mib}}), nullptr);
    EXPECT_EQ(err("copy_text_rich", {{"text", eight_mib + "a"}}), "ocr.tooLarge");
    // Text and HTML count together: 8,388,598 plus 11 is 8,388,609, one byte over, although either
    // alone would fit.
    EXPECT_EQ(
        err("copy_text_rich", {{"text", eight_mib.substr(10)}, {"html", std::string(11, 'h')}}),
        "ocr.tooLarge");
    // The large copy that was accepted above has been recorded too and would otherwise stand first
    // in the lists.
    copied_text.clear();
    copied_html.clear();
    // Empty, null and real HTML are copied in turn. The first two must arrive alike, as an empty
    // string.
    ok("copy_text_rich", {{"text", "t"}, {"html", ""}});
    ok("copy_text_rich", {{"text", "t"}, {"html", nullptr}});
    ok("copy_text_rich", {{"text", "t"}, {"html", "<b>t</b>"}});
    EXPECT_EQ(copied_html, (std::vector<std::string>{"", "", "<b>t</b>"}));
    copy_fails = true;
    EXPECT_EQ(err("copy_text_rich", {{"text", "t"}}), "error.clipboard");
}

// The HTML block on the clipboard, read back through its own offsets.
TEST(RichCopy, HtmlOffsetsParseBack) {
    platform::sim::SimClipboard clipboard;
    platform::sim::SimClock clock;
    desktop::ClipboardAccess access{clipboard, clock};
    // The Korean syllable takes three bytes in UTF-8, so offsets counted in characters instead of
    // bytes would cut the fragment in the wrong place.
    const std::string fragment = "<table><tr><td>가</td><td>b</td></tr></table>";
    ASSERT_TRUE(desktop::set_clipboard_html(access, "가\tb", fragment));
    const auto format = clipboard.format_of("HTML Format");
    ASSERT_TRUE(format);
    const auto contents = clipboard.contents();
    ASSERT_TRUE(contents.contains(*format));
    const auto& block = contents.at(*format);
    const std::string doc(block.begin(), block.end());
    // Finds the key with its colon and reads the ten characters after it as a decimal number;
    // `stoul` copes with the leading zeros.
    auto offset = [&](std::string_view key) {
        const auto at = doc.find(std::string(key) + ":");
        EXPECT_NE(at, std::string::npos) << key;
        return std::stoul(doc.substr(at + key.size() + 1, 10));
    };
    const auto start_html = offset("StartHTML"), end_html = offset("EndHTML");
    const auto start_frag = offset("StartFragment"), end_frag = offset("EndFragment");
    // The header's length: a version line of 13 bytes, then the four offset lines of 22, 20, 26
    // and 24 bytes, each with ten digits and a CRLF, make 105. The fragment starts 86 bytes later,
    // after the opening markup.
    EXPECT_EQ(start_html, 105u);
    EXPECT_EQ(start_frag, 191u);
    EXPECT_EQ(doc.substr(start_frag, end_frag - start_frag), fragment);
    // The block ends with a terminating zero after the document.
    EXPECT_EQ(end_html + 1, doc.size());
    EXPECT_EQ(doc.back(), '\0');
    EXPECT_TRUE(doc.substr(start_html).starts_with("<!DOCTYPE html>"));
}

using FacesCommand = OcrFixture;

TEST_F(FacesCommand, ArgumentsSourcesAndKeys) {
    faces->answer = std::vector<ocr::FaceBox>{{1, 2, 30, 40}};
    auto capture = recent(blank(64, 64), true);
    // With both ids given the capture decides, so the unknown history id 999 does no harm. The
    // keys come out in alphabetical order because this JSON type sorts them.
    EXPECT_EQ(ok("faces_detect", {{"capture", capture->id}, {"history", 999}}).dump(),
              R"([{"h":40,"w":30,"x":1,"y":2}])");
    EXPECT_EQ(ok("faces_detect", {{"history", *capture->history_id}}).size(), 1u);
    // An unknown capture is an error even beside a valid history id; there is no falling back to
    // the history.
    EXPECT_EQ(err("faces_detect", {{"capture", 777}, {"history", *capture->history_id}}),
              "error.unknown");
    EXPECT_EQ(err("faces_detect"), "error.unknown");
    EXPECT_EQ(err("faces_detect", {{"capture", nullptr}, {"history", nullptr}}), "error.unknown");
    EXPECT_EQ(err("faces_detect", {{"history", 999}}), "error.unknown");
    // A negative id is turned down while the arguments are read, so the error is not the one for
    // an unknown id.
    EXPECT_NE(err("faces_detect", {{"capture", -1}}).find("invalid args"), std::string::npos);
    // The detector is still set to answer one face, so the empty list shows that an image only 23
    // pixels wide does not get its answer.
    auto tiny = recent(blank(23, 500), false);
    EXPECT_EQ(ok("faces_detect", {{"capture", tiny->id}}), json::array());
    auto broken = recent(blank(), false);
    broken->png = {1, 2, 3};
    EXPECT_EQ(err("faces_detect", {{"capture", broken->id}}), "error.invalidImage");
    faces->supported = false;
    EXPECT_EQ(err("faces_detect", {{"capture", capture->id}}), "faces.unsupported");
    faces->supported = true;
    faces->answer = std::unexpected(EngineError{"gone", 5});
    EXPECT_EQ(err("faces_detect", {{"capture", capture->id}}), "faces.failed");
    // The row is still there and only its image is gone, hence the library's error and not the one
    // for an unknown id.
    std::filesystem::remove_all(root / "library" / "items");
    EXPECT_EQ(err("faces_detect", {{"history", *capture->history_id}}), "error.history");
}

}  // namespace
}  // namespace zv::app::test
