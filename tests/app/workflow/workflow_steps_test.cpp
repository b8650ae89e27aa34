// Workflow steps, each kind on a stored capture: the pixel steps (redact, resize, watermark) and
// the working image they leave, the history steps against a real library, the save step with its
// folder checks, names and metadata, the copy steps' clipboard contents, the pin step and the
// automatic watermark inside a workflow.

#include "app/workflow/workflow_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "tests/app/workflow/workflow_fixture.h"
#include "tests/support/png_mode.h"
#include "zv-core/png.h"
#include "zv-encode/metadata.h"
#include "zv-history/collections.h"

namespace zv::app::workflow_test {
namespace {

using core::StepKind;
using StepsTest = WorkflowScene;

// Expected values for whole-result comparison: EXPECT_EQ against ok() or err(key) checks success
// and the exact key in one go, and needs no separate test before reading the error.
zv::app::KeyResult<void> ok() { return {}; }
zv::app::KeyResult<void> err(const char* key) { return zv::app::fail_key(key); }

// A text preset that draws on small pictures.
core::watermark::Preset text_preset(std::string id) {
    core::watermark::Preset p;
    p.id = std::move(id);
    // The name differs from the ids the tests use, "mark" and "faint", so a lookup that went by
    // name instead of id would show up.
    p.name = "Mark";
    p.spec.text = "ZV";
    p.spec.font_size = 12;
    p.spec.opacity = 100;
    p.spec.shadow = false;
    p.spec.angle = 0;
    p.spec.position = core::WatermarkPosition::Center;
    p.spec.margin = 0;
    return p;
}

// Works on raw file bytes, zeros included, so it finds metadata where the format stores it
// uncompressed.
bool contains(const std::vector<std::uint8_t>& bytes, std::string_view text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// ---- pixels -------------------------------------------------------------------------------

TEST_F(StepsTest, ResizeShrinksOnlyWhatIsTooLarge) {
    struct Case {
        std::uint32_t w, h, max, want_w, want_h;
        bool changed;
    };
    // The longer side decides. 3840 x 1080 with limit 1920 gives the factor 0.5 and so 1920 x 540,
    // and the upright picture gives the same with the sides swapped. A side equal to the limit is
    // not too large, so 1920 x 1920 stays as it is.
    const Case cases[] = {
        {1280, 720, 1920, 1280, 720, false},
        {3840, 1080, 1920, 1920, 540, true},
        {1080, 3840, 1920, 540, 1920, true},
        {1920, 1920, 1920, 1920, 1920, false},
    };
    for (const Case& c : cases) {
        // A flat colour is enough, as this test compares sizes and not pixels. The picture must be
        // in place before single_run() takes it.
        image = core::Image{c.w, c.h, std::vector<std::uint8_t>(std::size_t{c.w} * c.h * 4, 200)};
        WorkflowRun r = single_run();
        EXPECT_EQ(run_workflow_step(r, resize(c.max)), ok());
        // A step with nothing to do must leave `working` empty; current() then falls back to the
        // capture's picture, which is why the size checks below hold in both cases.
        EXPECT_EQ(r.working.has_value(), c.changed) << c.w << "x" << c.h;
        EXPECT_EQ(r.current().width, c.want_w);
        EXPECT_EQ(r.current().height, c.want_h);
    }
}

TEST(PixelateBox, BlocksOfOneMeanColour) {
    core::Image img = gradient(40, 30);
    const core::Image before = img;
    // A box 10 high gets 6-pixel blocks: x 2..14 (12 wide, two blocks), y 3..13 (6 + 4).
    pixelate_box(img, {2.5f, 3.2f, 11.2f, 10.0f, "email"}, 1.0);
    for (std::uint32_t y = 0; y < 30; ++y) {
        for (std::uint32_t x = 0; x < 40; ++x) {
            // The fractional box lands on whole pixels: the start 2.5, 3.2 becomes 2, 3, the width
            // 11.2 covers 12 pixels and the height stays 10.
            const bool inside = x >= 2 && x < 2 + 12 && y >= 3 && y < 3 + 10;
            if (!inside) {
                EXPECT_TRUE(std::equal(img.pixel(x, y), img.pixel(x, y) + 4, before.pixel(x, y)))
                    << x << "," << y;
            }
        }
    }
    // Block (2..7) x (3..8): B is the mean of x = 2..7, 27 / 6 truncated to 4; G of y = 3..8,
    // 33 / 6 truncated to 5; R of x + y, 360 / 36 = 10.
    const std::uint8_t* p = img.pixel(2, 3);
    EXPECT_EQ(p[0], 4);
    EXPECT_EQ(p[1], 5);
    EXPECT_EQ(p[2], 10);
    EXPECT_EQ(p[3], 255);
    // (2, 3) and (7, 8) are opposite corners of the same 6 x 6 block, so equal bytes there show
    // that the block reaches its full size.
    EXPECT_TRUE(std::equal(p, p + 4, img.pixel(7, 8)));
    // The last row of blocks is cut at the bottom: y 9..12, mean y = 10 (42 / 4 = 10.5).
    EXPECT_EQ(img.pixel(2, 9)[1], 10);
    EXPECT_EQ(img.pixel(13, 12)[0], 10);  // x 8..13 → mean 10 (63 / 6)
}

TEST(PixelateBox, BlockSizeScaleAndClipping) {
    // Block sizes: h / 2.5 rounded, 6 to 24.
    struct Case {
        float h;
        std::uint32_t block;
    };
    // Traced: 10 / 2.5 = 4 is raised to 6; 16.2 / 2.5 = 6.48 rounds down to 6; 20 / 2.5 = 8; 21.25
    // / 2.5 = 8.5 rounds up to 9; 100 / 2.5 = 40 is cut to 24.
    const Case cases[] = {{10, 6}, {16.2f, 6}, {20, 8}, {21.25f, 9}, {100, 24}};
    for (const Case& c : cases) {
        core::Image img = gradient(120, 120);
        // The width of 100 leaves room for a second block even at the largest size of 24; in a
        // narrower box the right neighbour could lie outside and differ for that reason instead.
        pixelate_box(img, {0, 0, 100, c.h, ""}, 1.0);
        // Every pixel of the first block is the same; its right neighbour starts a new block.
        const std::uint8_t* first = img.pixel(0, 0);
        EXPECT_TRUE(std::equal(first, first + 4, img.pixel(c.block - 1, 0))) << c.h;
        EXPECT_FALSE(std::equal(first, first + 4, img.pixel(c.block, 0))) << c.h;
    }

    // After a resize to half size the box lands at half its coordinates.
    core::Image half = gradient(50, 50);
    const core::Image half_before = half;
    pixelate_box(half, {40, 40, 20, 20, ""}, 0.5);
    // The scaled box covers 20 to 29 on both axes, so 19 is the last pixel before it and 30 the
    // first one after it; both must be untouched.
    EXPECT_TRUE(std::equal(half.pixel(19, 19), half.pixel(19, 19) + 4, half_before.pixel(19, 19)));
    EXPECT_TRUE(std::equal(half.pixel(20, 20), half.pixel(20, 20) + 4, half.pixel(25, 25)));
    EXPECT_TRUE(std::equal(half.pixel(30, 30), half.pixel(30, 30) + 4, half_before.pixel(30, 30)));

    // Boxes reaching outside are clipped; boxes wholly outside, empty or not a number do nothing.
    core::Image edge = gradient(20, 20);
    pixelate_box(edge, {-5, -5, 10, 10, ""}, 1.0);
    // The block grid starts at the clipped corner. Counted from -5, the first 6-pixel block would
    // end at x = 0 and leave B = 0 here instead of 2.
    EXPECT_EQ(edge.pixel(0, 0)[0], 2);  // x 0..4: mean 2
    EXPECT_EQ(edge.pixel(5, 5)[0], 5);
    const core::Image untouched = gradient(20, 20);
    // Converting NaN or 1e30 to an integer is undefined in C++, so pixelate_box has to sort such
    // boxes out while the values are still floating point.
    for (const RedactionBox& b : std::vector<RedactionBox>{{30, 0, 10, 10, ""},
                                                           {5, 5, 0, 10, ""},
                                                           {5, 5, -4, 10, ""},
                                                           {NAN, NAN, NAN, NAN, ""},
                                                           {1e30f, 0, 1e30f, 5, ""}}) {
        core::Image img = gradient(20, 20);
        pixelate_box(img, b, 1.0);
        EXPECT_EQ(img, untouched);
    }
}

TEST_F(StepsTest, RedactUsesTheSharedTextAndScalesBoxesToTheWorkingImage) {
    // Boxes are given in the coordinates of the capture, because the text is recognised on the
    // full picture and not on the resized one.
    boxes = {{8, 8, 20, 10, "email"}};
    WorkflowRun r = single_run();
    ASSERT_EQ(run_workflow_step(r, resize(32)), ok());
    ASSERT_EQ(run_workflow_step(r, step(StepKind::Redact)), ok());
    // The expected picture comes from the same two functions the steps rely on, so this checks the
    // order and the factor: 64 x 48 becomes 32 x 24, and the box 8, 8, 20, 10 is applied at 0.5.
    core::Image want = core::scale_to_fit(image.view(), 32, 32);
    pixelate_box(want, boxes[0], 0.5);
    EXPECT_EQ(r.current(), want);

    // Recognised once for the run, by the step itself.
    ASSERT_EQ(run_workflow_step(r, step(StepKind::Redact)), ok());
    EXPECT_EQ(ocr_runs, 1);
    // The finder is asked again by the second redact step; what the run keeps is the recognised
    // text, not the boxes.
    EXPECT_EQ(finder_runs, 2);

    // Nothing found: success, and no working image is made.
    boxes.clear();
    // A fresh run is needed, since `r` already has a working image from its resize.
    WorkflowRun clean = single_run();
    EXPECT_EQ(run_workflow_step(clean, step(StepKind::Redact)), ok());
    EXPECT_FALSE(clean.working);
}

TEST_F(StepsTest, RedactFailuresLeaveTheImageAlone) {
    boxes = {{0, 0, 10, 10, "phone"}};
    ocr_error = "ocr.noLanguage";
    WorkflowRun r = single_run();
    EXPECT_EQ(run_workflow_step(r, step(StepKind::Redact)), err("ocr.noLanguage"));
    // Same run, second try: the answer changes to the new failure, so a failed recognition is not
    // kept in the run and the next text step asks again.
    ocr_error.reset();
    // Here recognition returns a result, but one marked as failed. The step must turn that into an
    // error itself; taking it for "nothing found" would pass an unredacted picture on as a
    // success.
    ocr.text_failed = true;
    EXPECT_EQ(run_workflow_step(r, step(StepKind::Redact)), err("ocr.failed"));
    // Both failures end the step before the finder is asked.
    EXPECT_EQ(finder_runs, 0);
    EXPECT_FALSE(r.working);
}

TEST_F(StepsTest, TextStepsShareOneRecognition) {
    WorkflowRun r = single_run();
    EXPECT_EQ(run_workflow_step(r, step(StepKind::Ocr)), ok());
    EXPECT_EQ(run_workflow_step(r, step(StepKind::CopyText)), ok());
    EXPECT_EQ(ocr_runs, 1);
    EXPECT_EQ(clipboard.texts, (std::vector<std::string>{"Hello error world"}));

    // The text is already in the run, so this failure comes from the clipboard alone and gets its
    // own key.
    clipboard.fails = true;
    EXPECT_EQ(run_workflow_step(r, step(StepKind::CopyText)), err("error.clipboard"));

    // Empty text: success without touching the clipboard.
    clipboard.fails = false;
    ocr.text.clear();
    // `r` still holds the first recognition, so the emptied text is visible to a new run but would
    // not be to the old one.
    WorkflowRun empty = single_run();
    EXPECT_EQ(run_workflow_step(empty, step(StepKind::CopyText)), ok());
    // Still the one entry from the first copy: neither the refused copy nor the empty text added
    // another.
    EXPECT_EQ(clipboard.texts.size(), 1u);

    ocr_error = "ocr.failed";
    WorkflowRun failing = single_run();
    EXPECT_EQ(run_workflow_step(failing, step(StepKind::Ocr)), err("ocr.failed"));
    EXPECT_EQ(run_workflow_step(failing, step(StepKind::CopyText)), err("ocr.failed"));
}

// ---- history ------------------------------------------------------------------------------

TEST_F(StepsTest, TagKeepsTheListInItsNormalForm) {
    struct Case {
        const char* stored;
        const char* tag;
        const char* want;
    };
    // Terms are trimmed and empty ones dropped. A tag already there in another case is not added
    // again and the stored spelling stays, so "Review" leaves "review". Stored entries that differ
    // just by case are not merged: "x ,X" keeps both.
    const Case cases[] = {
        {"review, ui", "Review", "review, ui"},
        {" a,, b ", "new", "a, b, new"},
        {"", "first", "first"},
        {"x ,X", "x", "x, X"},
    };
    for (const Case& c : cases) {
        const std::int64_t row = record_in_history(c.stored);
        WorkflowRun r = single_run();
        EXPECT_EQ(run_workflow_step(r, tag(c.tag)), ok());
        EXPECT_EQ(history_item(row).tags, c.want) << c.stored << " + " << c.tag;
        // Taken after the step and the read, and released at the end of the pass, because
        // record_in_history() locks history_lock itself in the next one.
        std::lock_guard lock(capture->history_lock);
        capture->history_id.reset();
        // The next case's picture must not be a duplicate row.
        image.data[0]++;
    }
}

TEST_F(StepsTest, FavoriteAndCollections) {
    const std::int64_t row = record_in_history();
    auto made = state->history.with(
        [](history::HistoryLibrary& lib) { return history::create_collection(lib, "Inbox", 5); });
    ASSERT_TRUE(made);
    WorkflowRun r = single_run();
    EXPECT_EQ(run_workflow_step(r, step(StepKind::Favorite)), ok());
    EXPECT_TRUE(history_item(row).favorite);
    // Names match without regard to case: "inbox" goes into the existing "Inbox", "Bugs" creates a
    // collection, and "BUGS" finds that one again. A case-sensitive lookup would end with four
    // collections instead of two.
    EXPECT_EQ(run_workflow_step(r, collection("inbox")), ok());
    EXPECT_EQ(run_workflow_step(r, collection("Bugs")), ok());
    EXPECT_EQ(run_workflow_step(r, collection("BUGS")), ok());
    auto list = state->history.with(
        [](history::HistoryLibrary& lib) { return history::list_collections(lib); });
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    for (const history::CollectionInfo& c : *list) {
        // The capture was put into "Bugs" twice, yet it counts once.
        EXPECT_EQ(c.count, 1) << c.name;
        // The time comes from the scene's clock, for the collection that existed before as well as
        // for the one the step created.
        EXPECT_EQ(c.used_ms, 1'700'000'000'000) << c.name;
    }
    // The spelling of the first use stays; "BUGS" does not rename it.
    EXPECT_TRUE(
        std::any_of(list->begin(), list->end(), [](const auto& c) { return c.name == "Bugs"; }));
}

TEST_F(StepsTest, HistoryStepsWithoutAnItem) {
    // History off (no ids): each history step answers "history.paused"; the others work.
    WorkflowRun r = single_run();
    for (const core::Step& s : {tag("x"), step(StepKind::Favorite), collection("c")}) {
        EXPECT_EQ(run_workflow_step(r, s), err("history.paused")) << step_debug_form(s);
    }
    EXPECT_EQ(run_workflow_step(r, step(StepKind::CopyImage)), ok());
    EXPECT_EQ(run_workflow_step(r, save("")), ok());
    // Without an id the history steps answer before touching the library, so it has not even been
    // opened.
    EXPECT_FALSE(state->history.is_open());

    // An identical earlier row stands in for a capture that has no row of its own.
    const std::int64_t row = record_in_history("old");
    {
        // The inner block gives the lock back before the calls below, which work with the same id
        // fields.
        std::lock_guard lock(capture->history_lock);
        capture->history_id.reset();
        // With its own id reset, the capture has just this id left to offer.
        capture->duplicate_of = row;
    }
    EXPECT_EQ(capture_history_id(*capture), row);
    // This is the run that answered "history.paused" above. It succeeds now because the id is
    // looked up when a step runs, not when the run is made.
    EXPECT_EQ(run_workflow_step(r, tag("dup")), ok());
    EXPECT_EQ(history_item(row).tags, "old, dup");

    // A row that is gone, and a library that cannot be opened.
    {
        std::lock_guard lock(capture->history_lock);
        // The library opens but holds no row with this number, which gives a different key than a
        // library that fails to open.
        capture->duplicate_of = row + 100;
    }
    EXPECT_EQ(run_workflow_step(r, tag("x")), err("error.unknown"));
}

TEST_F(StepsTest, HistoryLibraryThatCannotOpen) {
    // A plain file where the library folder belongs. SetUp has not opened the library, so the
    // failure comes at its first use, inside the step.
    std::ofstream(root / "library") << "not a folder";
    {
        std::lock_guard lock(capture->history_lock);
        // The number does not matter, as the library fails before a row is read. An id must be
        // set, though, or the step would stop earlier with "history.paused".
        capture->history_id = 1;
    }
    WorkflowRun r = single_run();
    EXPECT_EQ(run_workflow_step(r, step(StepKind::Favorite)), err("error.history"));
    // The step's answer is a general key; the detail of what went wrong goes to the log.
    EXPECT_TRUE(logged("open library: "));
}

// ---- save and copy ------------------------------------------------------------------------

TEST_F(StepsTest, SaveWritesTheWorkingImageUnderTheTemplate) {
    // The capture carries monitor 1, which picks the second entry with 144 DPI; the first, at 96,
    // would show a lookup that just takes the primary monitor.
    monitors = {desktop::Monitor{0, "A", {}, {}, 96, true},
                desktop::Monitor{1, "B", {}, {}, 144, false}};
    WorkflowRun r = single_run();
    ASSERT_EQ(run_workflow_step(r, resize(32)), ok());
    ASSERT_EQ(run_workflow_step(r, save("")), ok());
    // Blanks around the folder are trimmed and both missing levels are created. This is the later
    // save, so its path is the one left in saved_path.
    ASSERT_EQ(run_workflow_step(r, save("  " + (root / "extra" / "deep").string() + "\t")), ok());

    // The output folder, the template with the window's source word and the picture's size.
    ASSERT_TRUE(r.saved_path);
    EXPECT_EQ(*r.saved_path, root / "extra" / "deep" / "Shot_window_32x24.png");
    const auto shots = files_in(root / "shots");
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_EQ(shots[0].filename(), "Shot_window_32x24.png");
    const std::vector<std::uint8_t> bytes = file_bytes(shots[0]);
    EXPECT_EQ(core::decode_png(bytes, 1 << 20).value(), r.current());
    // Time and the DPI of the capture's monitor (144) went into the file.
    EXPECT_TRUE(contains(bytes, "2026-03-04T05:06:07"));
    // An inch is 0.0254 metres, so 144 DPI is 144 / 0.0254, about 5669 pixels per metre.
    const std::uint32_t ppm = encode::pixels_per_metre(144);
    // PNG stores numbers with the high byte first, and the horizontal density directly follows the
    // chunk name. Name and bytes can thus be searched for as one piece: 5669 is 00 00 16 25 in
    // hex.
    const std::uint8_t be[] = {std::uint8_t(ppm >> 24), std::uint8_t(ppm >> 16),
                               std::uint8_t(ppm >> 8), std::uint8_t(ppm)};
    EXPECT_TRUE(contains(bytes, std::string("pHYs") + std::string(be, be + 4)));
    EXPECT_TRUE(logged(fmt::format("workflow saved {}", shots[0].string())));
    // The capture's own saved file is not changed.
    std::lock_guard lock(capture->saved_path_lock);
    EXPECT_FALSE(capture->saved_path);
}

TEST_F(StepsTest, SaveInTheConfiguredFormatAndConflictRule) {
    settings([](core::Config& c) {
        c.output.image.format = core::ImageFormat::Jpeg;
        // The second file of the same name gets the capture's milliseconds, three digits wide,
        // instead of replacing the first.
        c.output.conflict = core::ConflictPolicy::Timestamp;
        c.output.file_pattern = "{app}";
    });
    // A region has no application to name, so {app} falls back to "Screen".
    capture->source = core::CaptureSource::region();
    WorkflowRun r = single_run();
    ASSERT_EQ(run_workflow_step(r, save("")), ok());
    ASSERT_EQ(run_workflow_step(r, save("")), ok());
    const auto shots = files_in(root / "shots");
    ASSERT_EQ(shots.size(), 2u);
    // The order is certain because files_in() sorts and "." comes before "_" in ASCII.
    EXPECT_EQ(shots[0].filename(), "Screen.jpg");
    EXPECT_EQ(shots[1].filename(), "Screen_042.jpg");
    // A JPEG stream starts with the byte FF, so the format setting changed the content and not
    // just the file ending.
    EXPECT_EQ(file_bytes(shots[0])[0], 0xFF);
}

TEST_F(StepsTest, SaveFoldersPassThePathChecks) {
    std::ofstream(root / "a-file") << "x";
    // Relative folders are refused even if they would exist. The escapes are a tab followed by
    // "here", the byte 7F, and the byte 01 followed by "x"; a control character anywhere in the
    // path is enough to refuse it.
    const std::string cases[] = {
        "relative/dir",
        "./shots",
        (root / "a-file" / "sub").string(),  // cannot be created
        (root / "tab\there").string(),       // control character
        (root / "bell\x7f").string(),
        "/dev/../\x01x",
    };
    for (const std::string& folder : cases) {
        WorkflowRun r = single_run();
        EXPECT_EQ(run_workflow_step(r, save(folder)), err("error.save")) << folder;
        EXPECT_FALSE(r.saved_path);
    }
    // The name was refused before any folder was made.
    EXPECT_FALSE(fs::exists(root / "tab\there"));
    // A refused folder does not fall back to the output folder; the picture is not saved elsewhere
    // unnoticed.
    EXPECT_TRUE(files_in(root / "shots").empty());

    // The output folder itself goes through the same check.
    settings([&](core::Config& c) { c.output.save_dir = (root / "out\nx").string(); });
    WorkflowRun r = single_run();
    // A folder of blanks counts as empty after trimming and so means the output folder, which is
    // the bad one here.
    EXPECT_EQ(run_workflow_step(r, save(" ")), err("error.save"));
    EXPECT_FALSE(fs::exists(root / "out\nx"));
    // The run made above is used again: the save step reads the settings when it runs, so the
    // corrected folder already applies.
    settings([&](core::Config& c) { c.output.save_dir = (root / "out").string(); });
    EXPECT_EQ(run_workflow_step(r, save("")), ok());
    EXPECT_EQ(files_in(root / "out").size(), 1u);

    // The function gives the folder to use, or nullopt if it is refused. An empty first argument
    // selects the second.
    EXPECT_EQ(workflow_save_folder("", "/x/y"), fs::path("/x/y"));
    EXPECT_EQ(workflow_save_folder(" /a/b ", "/x/y"), fs::path("/a/b"));
    // A colon is refused although Linux allows it in names, and so is a path starting with two
    // slashes, whether it comes from the step or from the output setting.
    EXPECT_EQ(workflow_save_folder("/a:b", "/x/y"), std::nullopt);
    EXPECT_EQ(workflow_save_folder("//server/share", "/x/y"), std::nullopt);
    EXPECT_EQ(workflow_save_folder("", "//server/share"), std::nullopt);
}

TEST_F(StepsTest, SaveEncodingFailureAnswersItsKey) {
    settings([](core::Config& c) { c.output.image.format = core::ImageFormat::Webp; });
    // WebP allows at most 16383 pixels per side, so a width of 20000 cannot be encoded, whatever
    // the content.
    image = core::Image{20000, 1, std::vector<std::uint8_t>(std::size_t{20000} * 4, 9)};
    WorkflowRun r = single_run();
    const auto done = run_workflow_step(r, save(""));
    // Must stop the test on success: reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(done);
    // rfind with position 0 is a prefix test. It pins down the family of the key and leaves the
    // exact one open.
    EXPECT_EQ(done.error().rfind("error.", 0), 0u) << done.error();
    // A failed encoding leaves no empty or partial file behind.
    EXPECT_TRUE(files_in(root / "shots").empty());
}

TEST_F(StepsTest, CopyPathPrefersTheWorkflowsOwnFile) {
    WorkflowRun r = single_run();
    // Neither the run nor the capture has a file yet, so there is no path to copy.
    EXPECT_EQ(run_workflow_step(r, step(StepKind::CopyPath)), err("error.save"));
    {
        std::lock_guard lock(capture->saved_path_lock);
        // No file of this name is written. The step copies the path as text and does not need the
        // file to exist.
        capture->saved_path = root / "shots" / "own.png";
    }
    EXPECT_EQ(run_workflow_step(r, step(StepKind::CopyPath)), ok());
    ASSERT_EQ(run_workflow_step(r, save((root / "wf").string())), ok());
    EXPECT_EQ(run_workflow_step(r, step(StepKind::CopyPath)), ok());
    // The first entry is the capture's own file, copied while the run had saved nothing; after the
    // save the run's file comes first. The failed attempt at the start left no entry.
    EXPECT_EQ(clipboard.texts, (std::vector<std::string>{(root / "shots" / "own.png").string(),
                                                         r.saved_path->string()}));
    EXPECT_EQ(r.saved_path->parent_path(), root / "wf");
    clipboard.fails = true;
    EXPECT_EQ(run_workflow_step(r, step(StepKind::CopyPath)), err("error.clipboard"));
}

TEST_F(StepsTest, CopyImagePutsBitmapAndPngWithoutFiles) {
    WorkflowRun r = single_run();
    ASSERT_EQ(run_workflow_step(r, step(StepKind::CopyImage)), ok());
    ASSERT_EQ(clipboard.pngs.size(), 1u);
    // Unchanged capture: its stored PNG as it is, and the bitmap of its image.
    EXPECT_EQ(clipboard.pngs[0], capture->png);
    EXPECT_EQ(clipboard.dibs[0], core::encode_dib(image.view()));

    ASSERT_EQ(run_workflow_step(r, resize(16)), ok());
    ASSERT_EQ(run_workflow_step(r, step(StepKind::CopyImage)), ok());
    // A changed picture has no stored PNG, so a new one is made. It is decoded for the comparison,
    // because its bytes depend on the compression mode.
    EXPECT_EQ(core::decode_png(clipboard.pngs[1], 1 << 20).value(), r.current());
    EXPECT_EQ(zv::test::png_zlib_header(clipboard.pngs[1]), "78 01") << "encoded in the fast mode";
    EXPECT_EQ(clipboard.dibs[1], core::encode_dib(r.current().view()));

    clipboard.fails = true;
    EXPECT_EQ(run_workflow_step(r, step(StepKind::CopyImage)), err("error.clipboard"));
}

// ---- pin ----------------------------------------------------------------------------------

TEST_F(StepsTest, PinShowsTheWorkingImageAtTheCapturesCorner) {
    // Alpha 10 would come out as 255 if the step painted the picture onto a background, and the
    // pixel comparison below would fail.
    image.pixel(0, 0)[3] = 10;  // transparent pixels are not flattened
    WorkflowRun r = single_run();
    EXPECT_EQ(run_workflow_step(r, step(StepKind::Pin)), ok());
    EXPECT_EQ(run_workflow_step(r, resize(32)), ok());
    EXPECT_EQ(run_workflow_step(r, step(StepKind::Pin)), ok());
    // Two pins, one start: the state keeps the running service for the second pin.
    EXPECT_EQ(pin_starts, 1);
    ASSERT_EQ(pins.size(), 2u);
    EXPECT_EQ(pins[0].pixels, image.data);
    EXPECT_EQ(pins[0].width, 64u);
    EXPECT_EQ(pins[0].x, 100);
    EXPECT_EQ(pins[0].y, 200);
    EXPECT_EQ(pins[0].zoom, 1.0);
    EXPECT_EQ(pins[0].opacity, 255);
    EXPECT_FALSE(pins[0].locked || pins[0].click_through || pins[0].flip_h || pins[0].flip_v);
    // The second request carries the resized picture, while the first keeps its own 64 pixels; a
    // request holds its pixels itself and does not follow the run.
    EXPECT_EQ(pins[1].width, 32u);
    EXPECT_EQ(pins[1].pixels, r.current().data);
    // The onboarding flag was set and saved.
    EXPECT_TRUE(config_snapshot(*state).state.onboarding.pinned);
    EXPECT_TRUE(core::load_config(root / "config.json").state.onboarding.pinned);
}

TEST_F(StepsTest, PinServiceThatFailsToStart) {
    pin_start_fails = true;
    WorkflowRun r = single_run();
    // A service that does not start is not an error of the step: it answers success, shows nothing
    // and leaves a line in the log.
    EXPECT_EQ(run_workflow_step(r, step(StepKind::Pin)), ok());
    EXPECT_TRUE(pins.empty());
    EXPECT_TRUE(logged("pin service: pin thread failed to start"));
    // The flag records that pinning was used, not that a window opened.
    EXPECT_TRUE(config_snapshot(*state).state.onboarding.pinned);
    // The next pin tries to start the service again.
    pin_start_fails = false;
    EXPECT_EQ(run_workflow_step(r, step(StepKind::Pin)), ok());
    // Two starts, the failed one included, so a failure is not remembered as a running service.
    EXPECT_EQ(pin_starts, 2);
    EXPECT_EQ(pins.size(), 1u);
}

TEST_F(StepsTest, PinWhoseSettingsCannotBeSavedSaysSoInTheLog) {
    // A folder where the settings file belongs: the save fails, the pin still opens.
    fs::create_directories(root / "config.json");
    WorkflowRun r = single_run();
    EXPECT_EQ(run_workflow_step(r, step(StepKind::Pin)), ok());
    EXPECT_EQ(pins.size(), 1u);
    // The flag stays set in the live settings although the file could not be written; it is not
    // taken back.
    EXPECT_TRUE(config_snapshot(*state).state.onboarding.pinned);
    // On a mismatch the whole log is printed, which shows what was written instead.
    EXPECT_TRUE(logged("settings not saved (onboarding pinned): ")) << app_log();
}

// ---- watermarks ---------------------------------------------------------------------------

class WatermarkSteps : public WorkflowScene {
public:
    void SetUp() override {
        // Must come first: it creates the state, the capture and the settings that the lines below
        // change.
        WorkflowScene::SetUp();
        image = gradient(120, 80);
        // Encoded again so that the stored PNG matches the larger picture; CopyImage hands these
        // bytes on for an unchanged capture.
        capture->png = core::encode_png(image.view(), false).value();
        // The text marks need a font, so the tests that expect a visible mark depend on usable
        // fonts in this folder.
        env.watermark_inputs.font_folders = {"/usr/share/fonts/truetype/dejavu"};
        settings([](core::Config& c) {
            c.watermark.presets = {text_preset("mark"), text_preset("faint")};
            // Index 1 is "faint": a preset that is found but, at opacity 0, has nothing to draw.
            c.watermark.presets[1].spec.opacity = 0;
        });
    }
};

TEST_F(WatermarkSteps, PresetsByIdOntoTheWorkingImage) {
    WorkflowRun r = single_run();
    EXPECT_EQ(run_workflow_step(r, watermark("missing")), err("watermark.presetMissing"));
    // "Mark" is the preset's name and also its id in another case; both are refused, so the lookup
    // goes by the exact id.
    EXPECT_EQ(run_workflow_step(r, watermark("Mark")), err("watermark.presetMissing"));
    // The preset exists but changes no pixel, which gets a key of its own instead of passing as
    // done.
    EXPECT_EQ(run_workflow_step(r, watermark("faint")), err("watermark.notApplied"));
    EXPECT_FALSE(r.working);
    // Failed steps must not set this flag, as it switches the automatic watermark off for the rest
    // of the run.
    EXPECT_FALSE(r.watermarked);
    ASSERT_EQ(run_workflow_step(r, watermark("mark")), ok());
    ASSERT_TRUE(r.working);
    EXPECT_TRUE(r.watermarked);
    EXPECT_NE(*r.working, image);
    EXPECT_EQ(r.working->width, image.width);
}

TEST_F(WatermarkSteps, AutomaticWatermarkOnSaveAndCopy) {
    settings([](core::Config& c) {
        c.watermark.auto_preset = "mark";
        c.watermark.on_save = true;
        c.watermark.on_copy = false;
    });
    WorkflowRun r = single_run();
    // Returns a marked copy for one purpose, or nothing when that purpose is switched off.
    const auto for_save = watermarked_image(r, core::watermark::Purpose::Save);
    ASSERT_TRUE(for_save);
    EXPECT_NE(*for_save, image);
    EXPECT_FALSE(watermarked_image(r, core::watermark::Purpose::Copy));

    ASSERT_EQ(run_workflow_step(r, save("")), ok());
    ASSERT_EQ(run_workflow_step(r, step(StepKind::CopyImage)), ok());
    const auto shots = files_in(root / "shots");
    ASSERT_EQ(shots.size(), 1u);
    // The saved file holds exactly the picture that watermarked_image() gave, so the save step
    // draws the same mark.
    EXPECT_EQ(core::decode_png(file_bytes(shots[0]), 1 << 20).value(), *for_save);
    // The copy ran after the save on the same run and still gives the stored bytes: the automatic
    // mark goes into the file, not into the run's picture.
    EXPECT_EQ(clipboard.pngs[0], capture->png);  // no watermark on copying

    // Nothing to draw: no automatic watermark.
    for (auto change : std::vector<std::function<void(core::Config&)>>{
             [](core::Config& c) { c.watermark.auto_preset = ""; },
             [](core::Config& c) { c.watermark.auto_preset = "faint"; },
             [](core::Config& c) { c.watermark.presets[0].spec.text = " \n "; },
             [](core::Config& c) {
                 c.watermark.presets[0].spec.kind = core::WatermarkKind::Image;
                 c.watermark.presets[0].spec.image = "";
             },
             [](core::Config& c) { c.watermark.on_save = false; }}) {
        // Restores a setup that does draw, so each change is tested alone. Without it, the
        // auto_preset emptied by the first case would make the later cases pass for the wrong
        // reason.
        settings([](core::Config& c) {
            c.watermark.presets = {text_preset("mark"), text_preset("faint")};
            c.watermark.presets[1].spec.opacity = 0;
            c.watermark.auto_preset = "mark";
            c.watermark.on_save = true;
        });
        settings(change);
        EXPECT_FALSE(watermarked_image(single_run(), core::watermark::Purpose::Save));
    }
}

TEST_F(WatermarkSteps, WatermarkStepIsNotDrawnTwice) {
    settings([](core::Config& c) {
        c.watermark.auto_preset = "mark";
        c.watermark.on_save = true;
        c.watermark.on_copy = true;
    });
    WorkflowRun r = single_run();
    // Sets `watermarked` in the run, and from here on both automatic purposes are held back.
    ASSERT_EQ(run_workflow_step(r, watermark("mark")), ok());
    EXPECT_FALSE(watermarked_image(r, core::watermark::Purpose::Save));
    ASSERT_EQ(run_workflow_step(r, save("")), ok());
    ASSERT_EQ(run_workflow_step(r, step(StepKind::CopyImage)), ok());
    const auto shots = files_in(root / "shots");
    ASSERT_EQ(shots.size(), 1u);
    // File and clipboard both equal the working image, so the mark from the step is there once and
    // saving or copying adds no second one.
    EXPECT_EQ(core::decode_png(file_bytes(shots[0]), 1 << 20).value(), *r.working);
    EXPECT_EQ(core::decode_png(clipboard.pngs[0], 1 << 20).value(), *r.working);
}

// ---- metadata and terms -------------------------------------------------------------------

TEST(WorkflowStepHelpers, MetadataAndTerms) {
    // Seconds 9 and milliseconds 42 come back in the expected time; the last value, 60, has no
    // counterpart there.
    const platform::LocalTime t{2024, 3, 5, 7, 8, 9, 42, 60};
    const std::vector<desktop::Monitor> monitors = {desktop::Monitor{0, "A", {}, {}, 96, true},
                                                    desktop::Monitor{1, "B", {}, {}, 192, false}};
    // Monitors are found by number, here 0 and 1. Number 2 is not in the list, and a capture
    // without a monitor has nothing to look up; both give DPI 0.
    const std::pair<std::optional<std::uint64_t>, std::uint32_t> dpis[] = {
        {0, 96}, {1, 192}, {2, 0}, {std::nullopt, 0}};
    for (const auto& [monitor, dpi] : dpis) {
        const encode::ImageMetadata m = capture_image_metadata(t, monitor, monitors);
        EXPECT_EQ(m.dpi, dpi);
        // The time is present even where the DPI is 0; the two do not depend on each other.
        EXPECT_TRUE(m.time_present());
        EXPECT_EQ(
            m.time,
            (core::CivilTime{
                .date = {2024, 3, 5}, .hour = 7, .minute = 8, .second = 9, .millisecond = 42}));
    }

    // Trimming also takes the no-break space U+00A0 and the ideographic space U+3000, not just
    // ASCII blanks. The blank inside "x y" stays, and a lone comma leaves no terms.
    const std::pair<const char*, std::vector<std::string>> terms[] = {
        {" a,, b ", {"a", "b"}},
        {"", {}},
        {",", {}},
        {"\u00a0x y\u3000,z", {"x y", "z"}},
    };
    for (const auto& [text, want] : terms) EXPECT_EQ(split_terms(text), want) << text;
}

}  // namespace
}  // namespace zv::app::workflow_test
