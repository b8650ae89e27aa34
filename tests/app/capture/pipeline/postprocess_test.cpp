// The post-capture pipeline on the simulated desktop: for each scenario the events with their
// CaptureInfo, the clipboard transactions, the files written, the history rows, the settings
// written and the windows opened, asserted together.

#include "app/capture/pipeline/postprocess.h"

#include <gtest/gtest.h>

#include "app/workflow/workflow_steps.h"
#include "tests/app/capture/pipeline/postprocess_scene.h"
#include "zv-core/effects.h"

namespace zv::app::test {
namespace {

using core::CaptureSource;
using core::ClipboardMode;
using core::ImageFormat;

// Clipboard blocks by name, per transaction.
std::vector<std::vector<std::string>> clipboard_names(PipelineScene& s) {
    // The result keeps one inner list per clipboard transaction, in the order they were made, so a
    // second transaction for the same capture shows up as an extra list and fails the comparison.
    std::vector<std::vector<std::string>> out;
    for (const auto& formats : s.clipboard_formats()) {
        std::vector<std::string> names;
        // A format that matches none of the four known ones is kept as its decimal number. An
        // unexpected block therefore appears in the failure message instead of being dropped.
        for (const std::uint32_t f : formats) {
            if (f == platform::kClipboardBitmap)
                names.push_back("bitmap");
            else if (f == platform::kClipboardText)
                names.push_back("text");
            else if (f == platform::kClipboardFileList)
                names.push_back("files");
            else if (f == s.png_format())
                names.push_back("png");
            else
                names.push_back(std::to_string(f));
        }
        out.push_back(names);
    }
    return out;
}

using Names = std::vector<std::string>;
using Blocks = std::vector<std::vector<std::string>>;

// A scenario names only the fields in which it differs from these defaults. A field left out is
// still asserted with its default: no clipboard transaction, no file, no notice, one history row,
// settings written with a last region.
struct Expect {
    // {{"bitmap", "png"}} means one transaction holding two blocks. An empty value means that no
    // transaction took place at all.
    Blocks clipboard;
    Names files;
    // Without a value, the event's savedName must be null and the history row must have no saved
    // path.
    std::optional<std::string> saved_name;
    bool copied = false;
    std::optional<std::string> notice;
    // With 0 the event's historyId must be null, and the checks on the row itself are passed over.
    std::size_t history_rows = 1;
    // False means that no settings can be read back from disk at all, in which case last_region is
    // not looked at.
    bool settings_written = true;
    bool last_region = true;  // the settings hold the capture's rect as the last region
    // These are the query strings the preview windows were opened with, in order. A text capture
    // is told apart by its "&view=text" part.
    Names previews;
    Names editors;
    std::size_t pins = 0;
    // The history row's source word, when it is not the capture source's own.
    std::optional<std::string> source;
};

// setup changes the settings and the simulated desktop after the scene is built and before the
// capture runs. input is called later, so each capture is built only when its turn comes.
struct Scenario {
    const char* name;
    std::function<void(PipelineScene&)> setup;
    std::function<core::CapturedImage()> input;
    Expect expect;
};

// The capture is taken by value, so the action is set on this function's own copy and the
// factories can wrap a fresh capture in one expression.
core::CapturedImage with_action(core::CapturedImage in, core::OverlayAction action) {
    in.action = action;
    return in;
}

// Each row runs in its own scene through the same set of checks. The loop expects id 1 and a width
// of 40, so a new row must use a 40 pixel wide capture without effects that change its size.
TEST(Postprocess, ScenarioTable) {
    const auto region = [] { return region_capture(40, 30, 1); };
    const Scenario scenarios[] = {
        {"region with the defaults: bitmap and PNG, a row, the last region, the preview",
         [](PipelineScene&) {}, region,
         Expect{.clipboard = {{"bitmap", "png"}}, .copied = true, .previews = {"id=1"}}},
        {"clipboard file saves first and puts the file list alone",
         [](PipelineScene& s) { s.settings().output.clipboard = ClipboardMode::File; }, region,
         Expect{.clipboard = {{"files"}},
                .files = {"Shot_region.png"},
                .saved_name = "Shot_region.png",
                .copied = true,
                .previews = {"id=1"}}},
        {"clipboard none with auto-save off: nothing saved, nothing copied",
         [](PipelineScene& s) { s.settings().output.clipboard = ClipboardMode::None; }, region,
         Expect{.previews = {"id=1"}}},
        {"copy path after save saves at once and copies the path text",
         [](PipelineScene& s) { s.settings().output.copy_path_after_save = true; }, region,
         Expect{.clipboard = {{"text"}},
                .files = {"Shot_region.png"},
                .saved_name = "Shot_region.png",
                .copied = true,
                .previews = {"id=1"}}},
        {"webp with clipboard both is written at once, no job",
         [](PipelineScene& s) {
             // The clipboard needs a file list here, and that requires the file to exist. The save
             // therefore cannot be put off as it is for webp with an image-only clipboard, and the
             // loop's check for an empty job list proves it.
             s.settings().output.auto_save = true;
             s.settings().output.image.format = ImageFormat::Webp;
             s.settings().output.clipboard = ClipboardMode::Both;
         },
         region,
         Expect{.clipboard = {{"bitmap", "png", "files"}},
                .files = {"Shot_region.webp"},
                .saved_name = "Shot_region.webp",
                .copied = true,
                .previews = {"id=1"}}},
        {"auto-save jpeg happens after the clipboard",
         [](PipelineScene& s) {
             // The file is saved but the clipboard holds no file list, only the picture. The job
             // list must also stay empty, so jpeg is written within the run and the single event
             // already names the file.
             s.settings().output.auto_save = true;
             s.settings().output.image.format = ImageFormat::Jpeg;
         },
         region,
         Expect{.clipboard = {{"bitmap", "png"}},
                .files = {"Shot_region.jpg"},
                .saved_name = "Shot_region.jpg",
                .copied = true,
                .previews = {"id=1"}}},
        {"a busy clipboard saves as a fallback", [](PipelineScene& s) { s.clipboard.hold(true); },
         region,
         Expect{.files = {"Shot_region.png"},
                .saved_name = "Shot_region.png",
                .notice = "preview.clipboardFallback",
                .previews = {"id=1"}}},
        {"a busy clipboard with a failing fallback gives the clipboard's key",
         [](PipelineScene& s) {
             // Auto-save is not switched on, so the only save attempted is the fallback for the
             // failed copy. When that fails too, the notice stays with the clipboard, the first
             // cause, and is not error.save.
             s.clipboard.hold(true);
             s.settings().output.save_dir = "relative";
         },
         region, Expect{.notice = "error.clipboard", .previews = {"id=1"}}},
        {"a failing auto-save of a normal capture gives its key",
         [](PipelineScene& s) {
             // The copy still succeeds, so copied stays true next to the error notice. A failed
             // save does not undo or hide what already reached the clipboard.
             s.settings().output.auto_save = true;
             s.settings().output.save_dir = "relative";
         },
         region,
         Expect{.clipboard = {{"bitmap", "png"}},
                .copied = true,
                .notice = "error.save",
                .previews = {"id=1"}}},
        {"pin: no file, no clipboard, no preview or editor even when asked",
         [](PipelineScene& s) {
             // Both settings would normally produce a file and an editor window. They are switched
             // on to show that the pin action overrides them; with them off the row would prove
             // nothing.
             s.settings().output.auto_save = true;
             s.settings().capture.open_editor = true;
         },
         [] { return with_action(region_capture(40, 30, 2), core::OverlayAction::Pin); },
         Expect{.pins = 1}},
        {"edit opens the editor with the editor setting off", [](PipelineScene&) {},
         [] { return with_action(region_capture(40, 30, 3), core::OverlayAction::Edit); },
         Expect{.clipboard = {{"bitmap", "png"}}, .copied = true, .editors = {"capture=1"}}},
        {"open editor setting replaces the preview",
         [](PipelineScene& s) { s.settings().capture.open_editor = true; }, region,
         Expect{.clipboard = {{"bitmap", "png"}}, .copied = true, .editors = {"capture=1"}}},
        {"text: recognised and copied, text preview even with previews and editor off",
         [](PipelineScene& s) {
             // The ordinary preview is off and the editor is asked for, yet the text preview must
             // open and the editor must not. The action decides here, not the two settings.
             s.settings().capture.show_preview = false;
             s.settings().capture.open_editor = true;
         },
         [] { return with_action(region_capture(40, 30, 4), core::OverlayAction::Text); },
         Expect{.clipboard = {{"text"}},
                .copied = true,
                .notice = "ocr.copied:5",
                .previews = {"id=1&view=text"}}},
        {"text in two CJK characters counts characters, not bytes",
         [](PipelineScene& s) { s.ocr_text = "\xE6\xBC\xA2\xE5\xAD\x97"; },
         [] { return with_action(region_capture(40, 30, 5), core::OverlayAction::Text); },
         Expect{.clipboard = {{"text"}},
                .copied = true,
                .notice = "ocr.copied:2",
                .previews = {"id=1&view=text"}}},
        {"empty text copies nothing", [](PipelineScene& s) { s.ocr_text = ""; },
         [] { return with_action(region_capture(40, 30, 6), core::OverlayAction::Text); },
         Expect{.notice = "ocr.empty", .previews = {"id=1&view=text"}}},
        {"failing recognition leaves its key",
         [](PipelineScene& s) { s.ocr_failure = "ocr.noLanguage"; },
         [] { return with_action(region_capture(40, 30, 7), core::OverlayAction::Text); },
         Expect{.notice = "ocr.noLanguage", .previews = {"id=1&view=text"}}},
        {"text with the history off is still recognised and copied",
         [](PipelineScene& s) { s.settings().history.enabled = false; },
         [] { return with_action(region_capture(40, 30, 8), core::OverlayAction::Text); },
         Expect{.clipboard = {{"text"}},
                .copied = true,
                .notice = "ocr.copied:5",
                .history_rows = 0,
                .previews = {"id=1&view=text"}}},
        {"text auto-save failure is only logged",
         [](PipelineScene& s) {
             // The save fails and the text is empty, so two messages compete for one notice. The
             // outcome of the recognition wins, and error.save must not appear.
             s.settings().output.auto_save = true;
             s.settings().output.save_dir = "relative";
             s.ocr_text = "";
         },
         [] { return with_action(region_capture(40, 30, 9), core::OverlayAction::Text); },
         Expect{.notice = "ocr.empty", .previews = {"id=1&view=text"}}},
        {"excluded app is not recorded",
         [](PipelineScene& s) {
             // The first two entries are blank once trimmed and stripped of ".exe", and must match
             // nothing. Only the third one excludes the capture, after its trailing space, case
             // and extension are ignored. The capture is still copied and previewed.
             s.settings().privacy.excluded_apps = {"  ", ".exe", "Notepad.EXE "};
         },
         [] { return window_capture(40, 30, 10, "notepad.exe"); },
         Expect{.clipboard = {{"bitmap", "png"}},
                .copied = true,
                .history_rows = 0,
                .last_region = false,
                .previews = {"id=1"}}},
        {"background: saved and recorded only, settings untouched",
         [](PipelineScene& s) {
             // open_editor is on to show that a background capture opens no window even then. It
             // also leaves the clipboard and the settings file alone, so only the saved file and
             // the history row remain.
             s.settings().output.auto_save = true;
             s.settings().capture.open_editor = true;
         },
         [] { return with_action(region_capture(40, 30, 11), core::OverlayAction::Background); },
         Expect{.files = {"Shot_region.png"},
                .saved_name = "Shot_region.png",
                .settings_written = false,
                .last_region = false}},
        {"background auto-save failure keeps the notice",
         [](PipelineScene& s) {
             // The expected result keeps the notice the capture came in with, so the save error
             // must not overwrite it.
             s.settings().output.auto_save = true;
             s.settings().output.save_dir = "relative";
         },
         [] {
             auto in = with_action(region_capture(40, 30, 12), core::OverlayAction::Background);
             in.notice = "scroll.noMovement";
             return in;
         },
         Expect{.notice = "scroll.noMovement", .settings_written = false, .last_region = false}},
        {"phone photo takes the normal road with its notice", [](PipelineScene&) {},
         [] {
             // The capture arrives without a monitor, and the loop then expects the preview to be
             // opened without one too. Its rect is not kept as the last region, although the
             // settings are still written.
             auto in = region_capture(40, 30, 13);
             in.monitor.reset();
             in.source = CaptureSource::phone("Pixel");
             in.rect = {0, 0, 40, 30};
             in.notice = "phone.received:Pixel";
             return in;
         },
         Expect{.clipboard = {{"bitmap", "png"}},
                .copied = true,
                .notice = "phone.received:Pixel",
                .last_region = false,
                .previews = {"id=1"}}},
        {"a fixed-size capture is recorded as one", [](PipelineScene&) {},
         [] {
             // Only the mode changes and the source stays that of a region capture. The row's
             // source word must then follow the mode, which is why this scenario sets
             // Expect::source.
             auto in = region_capture(40, 30, 14);
             in.mode = core::CaptureMode::FixedSize;
             return in;
         },
         Expect{.clipboard = {{"bitmap", "png"}},
                .copied = true,
                .previews = {"id=1"},
                .source = "fixed"}},
    };

    for (const Scenario& sc : scenarios) {
        // All scenarios fail on the same source lines, so the trace is what tells which row was
        // running.
        SCOPED_TRACE(sc.name);
        // A new scene for each row starts the ids and the history afresh. That is why the checks
        // can use id 1 and compare whole lists.
        PipelineScene s("table");
        sc.setup(s);
        std::vector<SaveJob> jobs;
        // Returning no value tells the pipeline that the job was accepted. Nothing here runs it,
        // so a save that was wrongly put off would show up both in this list and as a missing
        // file.
        s.env.queue_background_save = [&](SaveJob job) -> std::optional<SaveJob> {
            jobs.push_back(std::move(job));
            return std::nullopt;
        };
        // The input is kept because the rect, monitor and source are compared with it after the
        // run.
        const core::CapturedImage input = sc.input();
        auto done = s.run(input);
        // An ASSERT leaves the whole test function, so a failure here also skips the remaining
        // scenarios. The EXPECT checks below let the loop go on.
        ASSERT_TRUE(done.has_value());
        const Expect& e = sc.expect;
        EXPECT_TRUE(jobs.empty());

        const auto events = s.done();
        ASSERT_EQ(events.size(), 1u);
        const auto& info = events[0];
        EXPECT_EQ(info["id"], 1);
        EXPECT_EQ(info["width"], 40);
        // The size reported is that of the PNG held in memory, even when the saved file is a webp
        // or jpeg.
        EXPECT_EQ(info["bytes"], (*done)->png.size());
        // A null is turned into an empty optional first, since asking the JSON library for a
        // string from a null value throws.
        EXPECT_EQ(info["savedName"].is_null() ? std::optional<std::string>()
                                              : info["savedName"].get<std::string>(),
                  e.saved_name);
        EXPECT_EQ(info["copied"], e.copied);
        EXPECT_EQ(info["notice"].is_null() ? std::optional<std::string>()
                                           : info["notice"].get<std::string>(),
                  e.notice);
        EXPECT_EQ(info["time"], "2026-01-01 00:00:00");

        EXPECT_EQ(clipboard_names(s), e.clipboard);
        EXPECT_EQ(s.saved_names(), e.files);

        const auto rows = s.rows();
        ASSERT_EQ(rows.size(), e.history_rows);
        if (!rows.empty()) {
            EXPECT_EQ(info["historyId"], rows[0].id);
            // The row and the event must agree on whether there is a file. Only the presence of
            // the path is checked here, its name being covered by savedName.
            EXPECT_EQ(rows[0].saved_path.has_value(), e.saved_name.has_value());
            EXPECT_EQ(rows[0].source,
                      e.source.value_or(std::string(core::capture_source_word(input.source))));
        } else {
            EXPECT_TRUE(info["historyId"].is_null());
        }

        const auto written = s.settings_on_disk();
        EXPECT_EQ(written.has_value(), e.settings_written);
        if (written) {
            // Every scenario that writes the settings must also mark the first capture as done,
            // including those that store no last region.
            EXPECT_TRUE(written->state.onboarding.captured);
            EXPECT_EQ(written->state.last_region.has_value(), e.last_region);
            if (e.last_region) {
                EXPECT_EQ(*written->state.last_region, input.rect);
            }
        }

        Names previews;
        for (const auto& [query, monitor] : s.previews) {
            previews.push_back(query);
            // The preview must be asked for on the monitor the capture came from, or on none if
            // the capture has none.
            EXPECT_EQ(monitor, input.monitor);
        }
        EXPECT_EQ(previews, e.previews);
        EXPECT_EQ(s.editors, e.editors);
        EXPECT_EQ(s.pins.size(), e.pins);
        // The capture stays available under its id whatever the action was, even for pins,
        // background captures and those left out of the history.
        EXPECT_EQ(find_recent_capture(*s.state, 1), *done);
    }
}

// The pipeline hands the slow save over as a job and announces the capture without a file. Running
// the job then saves the file, updates the same history row and announces the capture a second
// time.
TEST(Postprocess, WebpAutoSaveIsDeferredWithItsSnapshot) {
    PipelineScene s("webp");
    s.settings().output.auto_save = true;
    s.settings().output.image.format = ImageFormat::Webp;
    std::vector<SaveJob> jobs;
    // The job is held back instead of being run, so the state between the two announcements can be
    // examined without racing a worker.
    s.env.queue_background_save = [&](SaveJob job) -> std::optional<SaveJob> {
        jobs.push_back(std::move(job));
        return std::nullopt;
    };
    // This must be a copy taken before the run, because the run itself changes the settings by
    // storing the last region.
    const core::Config snapshot = s.settings();
    auto done = s.run(region_capture(40, 30, 20));
    ASSERT_TRUE(done.has_value());
    ASSERT_EQ(jobs.size(), 1u);
    // The job carries the very capture the run returned.
    EXPECT_EQ(jobs[0].capture, *done);
    // The settings as they were when the pipeline started, before it wrote the last region.
    EXPECT_TRUE(jobs[0].config == snapshot);
    EXPECT_FALSE(jobs[0].config == s.settings());
    // The clipboard and the first announcement did not wait for the file.
    EXPECT_TRUE(s.saved_names().empty());
    EXPECT_EQ(clipboard_names(s), (Blocks{{"bitmap", "png"}}));
    ASSERT_EQ(s.done().size(), 1u);
    EXPECT_TRUE(s.done()[0]["savedPath"].is_null());

    // The job is run here on the test's own thread, so its effects are complete when the call
    // returns.
    handle_save_job(std::move(jobs[0]));
    const auto events = s.done();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["savedName"], "Shot_region.webp");
    EXPECT_EQ(events[1]["savedPath"], (s.save_dir() / "Shot_region.webp").string());
    // The same history id shows that the late save fills in the existing row and does not add
    // another.
    EXPECT_EQ(events[1]["historyId"], events[0]["historyId"]);
    // The preview is shown once, between the two announcements. The second capture:done must not
    // open it again.
    EXPECT_EQ(s.event_names(), (Names{"capture:done", "preview:show", "capture:done"}));
    EXPECT_EQ(s.saved_names(), Names{"Shot_region.webp"});
    EXPECT_EQ(s.rows().at(0).saved_path, (s.save_dir() / "Shot_region.webp").string());
}

// Unlike the test above, this one leaves queue_background_save as the scene set it up, so the job
// is run without the test calling handle_save_job.
TEST(Postprocess, WebpAutoSaveRunsOnTheProcessWorker) {
    PipelineScene s("webp-worker");
    s.settings().output.auto_save = true;
    s.settings().output.image.format = ImageFormat::Webp;
    auto done = s.run(region_capture(40, 30, 29));
    ASSERT_TRUE(done.has_value());
    // The second event comes from another thread, so the test has to wait for it before reading
    // the file list and the row.
    ASSERT_TRUE(s.wait_for_done(2));
    EXPECT_EQ(s.done().size(), 2u);
    EXPECT_EQ(s.done()[1]["savedName"], "Shot_region.webp");
    EXPECT_EQ(s.saved_names(), Names{"Shot_region.webp"});
    EXPECT_EQ(s.rows().at(0).saved_path, (s.save_dir() / "Shot_region.webp").string());
}

// When the queue will not take the job, the save happens within the run. The capture is then
// announced once, with its file already named.
TEST(Postprocess, RefusedJobIsSavedOnThePipelineThread) {
    PipelineScene s("refused");
    s.settings().output.auto_save = true;
    s.settings().output.image.format = ImageFormat::Avif;
    int refused = 0;
    // Handing the job back is how the hook refuses it. The pipeline gets the whole job again and
    // can still carry it out.
    s.env.queue_background_save = [&](SaveJob job) -> std::optional<SaveJob> {
        ++refused;
        return job;
    };
    auto done = s.run(region_capture(24, 16, 21));
    ASSERT_TRUE(done.has_value());
    // The refusal must come exactly once: the hook was really asked, and the pipeline did not try
    // it again.
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(s.saved_names(), Names{"Shot_region.avif"});
    const auto events = s.done();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["savedName"], "Shot_region.avif");
    EXPECT_EQ(s.rows().at(0).saved_path, (s.save_dir() / "Shot_region.avif").string());
}

// The first event goes out before the workflows have reported, so its notice is null. The second
// carries their combined result.
TEST(Postprocess, WorkflowsReportAndAnnounceAgain) {
    PipelineScene s("workflows");
    core::Workflow tag;
    tag.id = "a";
    tag.name = "Tag work";
    tag.steps = {core::Step{core::StepKind::Tag, 0, "work"}};
    core::Workflow failing;
    failing.id = "b";
    failing.name = "Blur";
    // Auto-save is not switched on, so there is no saved file whose path could be copied, and this
    // step cannot succeed. The workflow's name is just a label that the notice repeats.
    failing.steps = {core::Step{core::StepKind::CopyPath}};
    core::Workflow off;
    off.id = "c";
    off.name = "Off";
    off.enabled = false;
    off.steps = {core::Step{core::StepKind::Favorite}};
    s.settings().workflows = {tag, failing, off};
    auto done = s.run(region_capture(40, 30, 22));
    ASSERT_TRUE(done.has_value());
    const auto events = s.done();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0]["notice"].is_null());
    // The partial notice lists both workflows that ran, including the one that succeeded. The
    // disabled one is not mentioned.
    EXPECT_EQ(events[1]["notice"], "workflow.partial:Tag work, Blur");
    EXPECT_EQ(s.event_names(), (Names{"capture:done", "preview:show", "capture:done"}));
    {
        // The event list is read directly here, so the scene's lock has to be taken by hand. The
        // braces limit it to this one read.
        std::lock_guard guard(s.lock);
        EXPECT_EQ(s.events[1].payload, "id=1");
    }
    EXPECT_EQ(s.rows().at(0).tags, "work");
    // The disabled workflow is the only one with a Favorite step, so a row that is not a favourite
    // proves it did not run.
    EXPECT_FALSE(s.rows().at(0).favorite);
}

// With "Save automatically" and the clipboard on, a capture that a redacting workflow matched was
// saved, copied and recorded plain before the workflow ran. Now the redaction comes first: the
// saved file, the clipboard, the history's image and the card hold only the redacted pixels; a
// redaction that is owed but cannot be done leaves nothing of the capture anywhere.
TEST(Postprocess, ARedactionOwedComesBeforeEverythingTheCaptureLeaves) {
    // The box must lie inside the 400 by 300 capture, or pixelating it would change nothing and
    // the cases could not be told apart.
    const RedactionBox card_number{30, 40, 150, 24, "paymentCard"};
    const auto redacting = [](core::Conditions when) {
        core::Workflow w;
        w.id = "r";
        w.name = "Hide cards";
        w.when = std::move(when);
        w.steps = {core::Step{core::StepKind::Redact}};
        return w;
    };
    // A withheld case leaves redacted false, because no redacted picture is ever made for it. The
    // expected image then stays equal to the input, as the check before the run demands.
    struct Case {
        const char* name;
        std::function<void(PipelineScene&)> setup;
        bool redacted;
        bool withheld = false;  // nothing saved, copied, recorded or shown on a card
    };
    const Case kCases[] = {
        {"a redact workflow for every capture",
         [&](PipelineScene& s) { s.settings().workflows = {redacting({})}; }, true},
        {"a redact workflow whose text condition holds",
         [&](PipelineScene& s) {
             // The condition depends on recognised text, so the pipeline has to recognise the
             // capture before it copies or saves anything.
             core::Conditions when;
             when.text_contains = "card";
             s.settings().workflows = {redacting(when)};
             s.ocr_text = "my card 4111 1111 1111 1111";
         },
         true},
        {"a redact workflow for another application",
         [&](PipelineScene& s) {
             core::Conditions when;
             when.app = "keepass.exe";
             s.settings().workflows = {redacting(when)};
         },
         false},
        {"a disabled redact workflow",
         [&](PipelineScene& s) {
             // The workflow would match every capture if it were enabled, so a plain result can
             // only come from the switch.
             auto w = redacting({});
             w.enabled = false;
             s.settings().workflows = {w};
         },
         false},
        {"the editor's automatic redaction on capture",
         [](PipelineScene& s) {
             // No workflow is set up here. The editor's own setting must be enough to make the
             // redaction come first.
             s.settings().privacy.auto_redact_in_editor = true;
             s.settings().capture.open_editor = true;
         },
         true},
        {"a redaction owed whose text cannot be recognised",
         [&](PipelineScene& s) {
             // The workflow has no condition, so the redaction is certainly owed, but recognition
             // fails and the places to hide are unknown.
             s.settings().workflows = {redacting({})};
             s.ocr_failure = "ocr.noLanguage";
         },
         false, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The index from the pointer difference gives each scene its own name. It works only
        // because c is a reference into kCases; a copy would not lie in the array.
        PipelineScene s(fmt::format("redact-first-{}", &c - kCases));
        // Auto-save and the image clipboard are switched on before the case's own setup, so that
        // the capture has every way out that is checked below.
        s.settings().output.auto_save = true;
        s.settings().output.clipboard = ClipboardMode::Image;
        // The card number is there to be found in every case. A plain result therefore means that
        // no redaction was due, not that nothing was detected.
        s.personal_data = {card_number};
        c.setup(s);
        const core::CapturedImage in = region_capture(400, 300, 41);
        core::Image expected = in.image;
        if (c.redacted) pixelate_box(expected, card_number, 1.0);
        // This guards the test itself. If pixelating left the picture unchanged, redacted and the
        // equality would both be true and the case would stop here instead of passing without
        // proving anything.
        ASSERT_NE(c.redacted, expected.data == in.image.data);

        auto done = s.run(in);
        ASSERT_TRUE(done.has_value());
        // Pixels are compared instead of PNG bytes, so the result does not depend on how the
        // picture was compressed. A picture that cannot be decoded gives an empty list, which
        // never equals the expected pixels.
        const auto decoded = [](const std::vector<std::uint8_t>& png) {
            auto image = core::decode_png(png, core::kMaxPngPixels);
            return image ? image->data : std::vector<std::uint8_t>{};
        };
        // The run still succeeds and announces the capture. Only its traces are missing, and the
        // notice carries the reason. The remaining checks need a file and a row, so this case ends
        // here.
        if (c.withheld) {
            EXPECT_TRUE(s.saved_names().empty());
            EXPECT_TRUE(s.clipboard.transactions().empty());
            EXPECT_TRUE(s.rows().empty());
            EXPECT_TRUE(s.card_pictures.empty());
            EXPECT_TRUE(s.previews.empty());
            EXPECT_EQ(s.done().front()["notice"], "ocr.noLanguage");
            continue;
        }
        EXPECT_EQ(decoded((*done)->png), expected.data) << "the capture kept for the pages";
        const auto names = s.saved_names();
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(decoded(read_bytes(s.save_dir() / names[0])), expected.data) << "saved file";
        const auto rows = s.rows();
        ASSERT_EQ(rows.size(), 1u);
        // The library keeps its own copy of the picture, apart from the file in the save folder,
        // so it needs its own check.
        EXPECT_EQ(decoded(read_bytes(s.state->library_dir / rows[0].file_rel)), expected.data)
            << "the library's image";
        const auto transactions = s.clipboard.transactions();
        ASSERT_EQ(transactions.size(), 1u);
        for (const auto& put : transactions[0].puts) {
            if (put.format == s.png_format()) {
                EXPECT_EQ(decoded(put.bytes), expected.data) << "the clipboard's PNG";
            } else {
                // Whatever is not the PNG is taken to be the bitmap and must be built from the
                // redacted pixels as well.
                EXPECT_EQ(put.bytes, core::encode_dib(expected.view())) << "the clipboard's bitmap";
            }
        }
        // The capture is larger than the 360 by 240 card, so a picture of its own is scaled down
        // by 240 / 300 = 0.8 to 320 by 240. It must come from the redacted image, not from the one
        // taken.
        if (!(*done)->card_png.empty()) {
            EXPECT_EQ(decoded((*done)->card_png),
                      core::scale_to_fit(expected.view(), 360, 240).data)
                << "the card's picture";
        }
    }
}

TEST(Postprocess, WindowEffectsFollowTheMonitorDpiAndPinsStayInPlace) {
    for (const std::uint32_t dpi : {96u, 144u}) {
        SCOPED_TRACE(dpi);
        PipelineScene s(fmt::format("effects-{}", dpi), dpi);
        s.settings().capture.window_corners = true;
        s.settings().capture.window_shadow = true;
        auto in = with_action(window_capture(60, 40, 23, "term.exe"), core::OverlayAction::Pin);
        // The position is set to known values, away from zero, so that the shift by the margin can
        // be checked on both axes.
        in.rect = {300, 200, 60, 40};
        auto done = s.run(in);
        ASSERT_TRUE(done.has_value());
        // The expected sizes are worked out with the scene's DPI. A pipeline that used a fixed DPI
        // would pass for at most one of the two values.
        const core::EffectSizes sizes = core::effect_sizes(60, 40, true, true, dpi);
        EXPECT_EQ((*done)->width, sizes.out_width);
        EXPECT_EQ((*done)->height, sizes.out_height);
        ASSERT_EQ(s.pins.size(), 1u);
        const PinOpenRequest& pin = s.pins[0];
        EXPECT_EQ(pin.width, sizes.out_width);
        // The window's content stays where it was: the margin is 2s on the left and the top.
        EXPECT_EQ(pin.x, 300 - static_cast<std::int32_t>(sizes.margin));
        EXPECT_EQ(pin.y, 200 - static_cast<std::int32_t>(sizes.margin));
        EXPECT_EQ(pin.zoom, 1.0);
        EXPECT_EQ(pin.opacity, 255);
        // Flattened over white: every pixel opaque, the transparent corner white.
        bool opaque = true;
        // Pixels take four bytes each with the alpha value last, so the loop starts at 3 and steps
        // by 4.
        for (std::size_t i = 3; i < pin.pixels.size(); i += 4) opaque &= pin.pixels[i] == 255;
        EXPECT_TRUE(opaque);
        EXPECT_EQ(std::vector<std::uint8_t>(pin.pixels.begin(), pin.pixels.begin() + 4),
                  (std::vector<std::uint8_t>{255, 255, 255, 255}));
        const auto written = s.settings_on_disk();
        ASSERT_TRUE(written.has_value());
        EXPECT_TRUE(written->state.onboarding.pinned);
        // A window capture is not a region, so the settings are written for the pinned mark but
        // hold no last region.
        EXPECT_FALSE(written->state.last_region.has_value());
        EXPECT_TRUE(s.clipboard.transactions().empty());
    }
}

// A pin that cannot be shown does not fail the capture. The run succeeds, the failure goes to the
// log, and the pinned mark is not set.
TEST(Postprocess, PinServiceThatCannotStartSkipsThePin) {
    PipelineScene s("pin-fails");
    s.pin_start_fails = true;
    auto done = s.run(with_action(region_capture(20, 10, 24), core::OverlayAction::Pin));
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(s.pins.empty());
    // The service must not be kept in the state after a failed start. An empty slot is what lets
    // the next pin start it again.
    EXPECT_FALSE(s.state->pins.has_value());
    EXPECT_NE(pipeline_log().find("[zarvelle_lib::state] pin service: pin thread failed to start"),
              std::string::npos);
    EXPECT_FALSE(s.settings_on_disk()->state.onboarding.pinned);
    // The next pin tries again, and the service is started only once after that.
    s.pin_start_fails = false;
    ASSERT_TRUE(s.run(with_action(region_capture(20, 10, 25), core::OverlayAction::Pin)));
    ASSERT_TRUE(s.run(with_action(region_capture(20, 10, 26), core::OverlayAction::Pin)));
    // The failed start and the one good start make 2. The third pin finds the service running and
    // adds none.
    EXPECT_EQ(s.pin_starts, 2);
    EXPECT_EQ(s.pins.size(), 2u);
}

TEST(Postprocess, FailedEncodingLeavesNoTrace) {
    PipelineScene s("encode");
    core::CapturedImage in = region_capture(4, 4, 27);
    // An image without pixels cannot be encoded as PNG, which makes the run fail at that step.
    in.image = core::Image{};
    auto done = s.run(std::move(in));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind, core::CoreError::Kind::Encode);
    EXPECT_TRUE(s.event_names().empty());
    EXPECT_EQ(newest_capture(*s.state), nullptr);
    EXPECT_FALSE(s.settings_on_disk().has_value());
    // The id is taken only once encoding has succeeded, so a failed capture leaves no gap in the
    // numbers.
    EXPECT_EQ(s.state->next_capture_id.load(), 1u);
}

TEST(Postprocess, LargeCaptureBuildsTheBitmapBesideThePngAndLogsItsTimings) {
    PipelineScene s("large");
    auto in = region_capture(320, 240, 28);  // 76,800 pixels
    // The values are all different, so a value printed under the wrong label cannot go unnoticed.
    in.perf = {1.3f, 2.5f, 3.7f, 4.0f, 5.5f, 9.2f};
    auto done = s.run(in);
    ASSERT_TRUE(done.has_value());
    // The list is copied out of the temporary that transactions() returns, so it stays valid for
    // the checks below.
    const auto puts = s.clipboard.transactions().at(0).puts;
    ASSERT_EQ(puts.size(), 2u);
    // The order matters too: the bitmap is put first and the PNG second, and both come from the
    // same pixels.
    EXPECT_EQ(puts[0].bytes, core::encode_dib(in.image.view()));
    EXPECT_EQ(puts[1].bytes, (*done)->png);
    // Every value stands under its own label: the total is the run's total, not the encode time.
    const std::string log = pipeline_log();
    // The search text stops at "encode=" because that time is measured during the run and cannot
    // be known beforehand.
    const auto line = log.find(
        "perf mode=Region 320x240 grab=1.3 overlay=2.5 to_overlay=3.7 "
        "crop=5.5 encode=");
    ASSERT_NE(line, std::string::npos);
    // The text is cut at the end of this log line, so that the total is looked for here and not in
    // a later line.
    const std::string rest = log.substr(line, log.find('\n', line) - line);
    EXPECT_TRUE(rest.ends_with(" total=9.2")) << rest;
}

TEST(Postprocess, TheCardGetsItsOwnPictureScaledForTheMonitor) {
    struct Case {
        const char* name;
        std::uint32_t width, height, dpi;
        std::uint32_t card_width, card_height;  // 0: no picture of its own
    };
    // The card is 360 by 240 at 100 %, times a whole scale from 1 to 3. At 144 dpi, 1.5 counts as
    // 2 and the box is 720 by 480: 1600 by 1000 shrinks by 0.45 to 720 by 450. At 480 dpi, 5 is
    // capped at 3 and the box is 1080 by 720: 3840 by 2160 shrinks to 1080 by 607.5, rounded to
    // 608. A capture that already fits gets no picture.
    const Case kCases[] = {
        {"fits the card at 100 %", 360, 240, 96, 0, 0},
        {"one pixel wider", 361, 240, 96, 360, 239},
        {"wide at 100 %", 1600, 1000, 96, 360, 225},
        {"tall at 100 %", 300, 1200, 96, 60, 240},
        {"150 % counts as 200 %", 1600, 1000, 144, 720, 450},
        {"fits the card at 200 %", 700, 400, 192, 0, 0},
        {"scale capped at 300 %", 3840, 2160, 480, 1080, 608},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        PipelineScene s(fmt::format("card-{}x{}-{}", c.width, c.height, c.dpi), c.dpi);
        auto done = s.run(region_capture(c.width, c.height, 31));
        ASSERT_TRUE(done.has_value());
        if (c.card_width == 0) {
            EXPECT_TRUE((*done)->card_png.empty());
            continue;
        }
        const auto card = core::decode_png((*done)->card_png, core::kMaxPngPixels);
        ASSERT_TRUE(card.has_value());
        EXPECT_EQ(card->width, c.card_width);
        EXPECT_EQ(card->height, c.card_height);
        // The whole picture stays the capture itself.
        EXPECT_EQ(core::decode_png((*done)->png, core::kMaxPngPixels)->width, c.width);
    }
}

// The card's picture goes ahead of the card, the very one the capture keeps, only when a card with
// a picture follows.
TEST(Postprocess, TheCardPictureGoesAheadOnlyOfACardThatShowsIt) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the setups capture nothing. A lambda with
        // captures would not convert to it.
        void (*setup)(PipelineScene&);
        core::OverlayAction action;
        bool sent;
    };
    const Case kCases[] = {
        {"a card follows", [](PipelineScene&) {}, core::OverlayAction::None, true},
        {"no card", [](PipelineScene& s) { s.settings().capture.show_preview = false; },
         core::OverlayAction::None, false},
        {"the editor instead", [](PipelineScene& s) { s.settings().capture.open_editor = true; },
         core::OverlayAction::None, false},
        {"edit", [](PipelineScene&) {}, core::OverlayAction::Edit, false},
        {"the text card", [](PipelineScene&) {}, core::OverlayAction::Text, false},
        {"a pin", [](PipelineScene&) {}, core::OverlayAction::Pin, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        PipelineScene s(fmt::format("ahead-{}", static_cast<int>(&c - kCases)));
        c.setup(s);
        auto done = s.run(with_action(region_capture(1600, 1000, 9), c.action));
        ASSERT_TRUE(done.has_value());
        // The capture is large enough to get a card picture in every case. This makes sure that an
        // empty list below means the picture was held back, not that there was none to send.
        ASSERT_FALSE((*done)->card_png.empty());
        std::lock_guard guard(s.lock);
        if (!c.sent) {
            EXPECT_TRUE(s.card_pictures.empty());
            continue;
        }
        ASSERT_EQ(s.card_pictures.size(), 1u);
        EXPECT_EQ(s.card_pictures[0].first, (*done)->id);
        EXPECT_EQ(s.card_pictures[0].second, (*done)->card_png);
    }
}

TEST(Postprocess, ExcludedAppsMatchTrimmedAndWithoutExe) {
    struct Case {
        const char* process;
        std::vector<std::string> excluded;
        bool excluded_expected;
    };
    // Both sides are trimmed, compared without regard to case and stripped of one ".exe".
    // "notepad.exe.exe" therefore becomes "notepad.exe" and does not match "notepad". A name that
    // ends up empty matches nothing, not even another empty one.
    const Case cases[] = {
        {"notepad.exe", {"Notepad.EXE "}, true},
        {"notepad.exe", {"notepad"}, true},
        {" NOTEPAD ", {"notepad.exe"}, true},
        {"notepad.exe", {".exe", "", "   "}, false},
        {"", {".exe", ""}, false},
        {".exe", {".exe"}, false},
        {"notepad.exe.exe", {"notepad"}, false},
        {"chrome.exe", {"notepad", "Chrome"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.process);
        EXPECT_EQ(excluded_from_history(c.process, c.excluded), c.excluded_expected);
    }
}

TEST(Postprocess, FlattenAndPinPosition) {
    // The opaque first pixel must come out unchanged. In the second, alpha 128 leaves 127 parts of
    // white: (100 * 128 + 255 * 127) / 255 gives 177, and 0 and 200 become 127 and 227 in the same
    // way.
    core::Image image{2, 1, {10, 20, 30, 255, 100, 0, 200, 128}};
    EXPECT_EQ(flatten_over_white(image.view()),
              (std::vector<std::uint8_t>{10, 20, 30, 255, 177, 127, 227, 255}));
    // The pin is 40 pixels wider than the 100 pixel rect, so half of that, 20, is taken from both
    // x and y. The result may be negative and is not moved back to zero.
    EXPECT_EQ(pin_position({10, 20, 100, 50}, 140), (core::Point{-10, 0}));
    // A pin narrower than the rect stays at the rect's corner and is not shifted inwards.
    EXPECT_EQ(pin_position({10, 20, 100, 50}, 80), (core::Point{10, 20}));
}

}  // namespace
}  // namespace zv::app::test
