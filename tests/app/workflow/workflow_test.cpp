// Workflows: the conditions and their helpers, the debug form of steps, and whole runs over a
// capture (selection, text conditions recognised once, the redaction gate, failures that do not
// stop a run, the per-workflow working image) with the notice the pipeline makes of the outcome.

#include "app/workflow/workflow.h"

#include <gtest/gtest.h>

#include "tests/app/workflow/workflow_fixture.h"
#include "zv-core/png.h"

namespace zv::app::workflow_test {
namespace {

using core::StepKind;

// ---- matching -----------------------------------------------------------------------------

TEST(WorkflowMatching, ConditionsInOrder) {
    // The text of this context is nullopt, meaning not recognised yet. That differs from
    // recognised text without the term: the first makes a text condition answer NeedsText, the
    // second No.
    const WorkflowContext chrome{"chrome.exe", "RECHNUNG 42 – Chrome", "window", std::nullopt};
    const WorkflowContext region{"", "", "region", std::nullopt};
    WorkflowContext with_text = chrome;
    with_text.text = "Fatal ERROR in module";

    // `when` is filled by position: app, title terms, text terms, then the list of sources. A new
    // member in core::Conditions ahead of these would silently shift the rows.
    struct Case {
        const char* name;
        core::Conditions when;
        WorkflowContext context;
        WorkflowMatch want;
    };
    // Each row isolates one rule. "invoice, Rechnung" matches the title "RECHNUNG 42 – Chrome"
    // through its second term although the first is absent. A blank app or text counts as no
    // condition, but a title of only commas and spaces is a condition that nothing can meet, so it
    // answers No.
    const Case cases[] = {
        {"no conditions match everything", {}, region, WorkflowMatch::Yes},
        {"app with case, suffix and spaces",
         {"Chrome.EXE ", "", "", {}},
         chrome,
         WorkflowMatch::Yes},
        {"app without suffix", {"chrome", "", "", {}}, chrome, WorkflowMatch::Yes},
        {"app never matches an empty app", {"chrome", "", "", {}}, region, WorkflowMatch::No},
        {"app other program", {"firefox", "", "", {}}, chrome, WorkflowMatch::No},
        {"app that normalises to nothing", {".exe", "", "", {}}, chrome, WorkflowMatch::No},
        {"blank app is no condition", {"  ", "", "", {}}, region, WorkflowMatch::Yes},
        {"title any term, any case", {"", "invoice, Rechnung", "", {}}, chrome, WorkflowMatch::Yes},
        {"title without a term", {"", " , ,", "", {}}, chrome, WorkflowMatch::No},
        {"title term absent", {"", "invoice", "", {}}, chrome, WorkflowMatch::No},
        {"sources exact word", {"", "", "", {"region", "window"}}, chrome, WorkflowMatch::Yes},
        {"sources are case-sensitive", {"", "", "", {"Window"}}, chrome, WorkflowMatch::No},
        {"sources other kind", {"", "", "", {"window"}}, region, WorkflowMatch::No},
        {"scroll selects no capture", {"", "", "", {"scroll"}}, region, WorkflowMatch::No},
        {"text needs text", {"", "", "error", {}}, chrome, WorkflowMatch::NeedsText},
        {"text present", {"", "", "warning, error", {}}, with_text, WorkflowMatch::Yes},
        {"text absent", {"", "", "warning", {}}, with_text, WorkflowMatch::No},
        {"blank text is no condition", {"", "", " ", {}}, chrome, WorkflowMatch::Yes},
        // The first failing condition answers: no recognition for a capture of another app.
        {"app fails before text", {"firefox", "", "error", {}}, chrome, WorkflowMatch::No},
        {"source fails before text", {"", "", "error", {"region"}}, chrome, WorkflowMatch::No},
    };
    // EXPECT instead of ASSERT lets the remaining rows run after a mismatch, and the streamed name
    // tells which row broke.
    for (const Case& c : cases) {
        EXPECT_EQ(workflow_matches(c.when, c.context), c.want) << c.name;
    }
}

TEST(WorkflowMatching, AppNamesAndTerms) {
    // Trimming covers Unicode spaces (U+3000, U+00A0), and only one ".exe" is removed, so
    // "a.exe.exe" becomes "a.exe". Lower-casing here reaches ASCII letters only: "ÄRGER.exe" gives
    // "Ärger" with its capital Ä kept.
    const std::pair<const char*, const char*> names[] = {
        {" Chrome.EXE ", "chrome"},   {"chrome", "chrome"},   {"a.exe.exe", "a.exe"},
        {"\u3000Tool\u00a0", "tool"}, {"ÄRGER.exe", "Ärger"}, {".exe", ""},
    };
    for (const auto& [in, want] : names) EXPECT_EQ(normalize_app_name(in), want) << in;

    struct Term {
        const char* text;
        const char* terms;
        bool want;
    };
    // Unlike app names, terms compare with full Unicode lower-casing, so "ÄRGER" contains "ärger".
    // Empty terms are dropped: in "x,,b" only x and b are tried, and b is found in "abc". If the
    // empty piece counted, it would be found in every text, and the two rows with no real term
    // would turn true.
    const Term terms[] = {
        {"RECHNUNG 42", "invoice, Rechnung", true},
        {"Straße", "STRASSE", false},  // lower-casing, not case folding
        {"ÄRGER im Büro", "ärger", true},
        {"ΣΟΦΙΑ", "σοφια", true},
        {"abc", " , ,", false},
        {"abc", "", false},
        {"abc", "x,,b", true},
        {"", "a", false},
    };
    for (const Term& t : terms) {
        EXPECT_EQ(contains_any_term(t.text, t.terms), t.want) << t.text << " / " << t.terms;
    }
}

TEST(WorkflowMatching, ContextFromSource) {
    const WorkflowContext w =
        workflow_context(core::CaptureSource::window("Doc", "code.exe", "Main"));
    EXPECT_EQ(w.app, "code.exe");
    EXPECT_EQ(w.title, "Doc");
    EXPECT_EQ(w.source, "window");
    // The text stays unset rather than empty, which lets a later text condition ask for
    // recognition instead of failing at once.
    EXPECT_FALSE(w.text);
    // These words are what a sources condition is compared with, letter for letter. The monitor
    // number and the phone name "Pixel" do not reach the context, as the empty app and title below
    // show.
    const std::pair<core::CaptureSource, const char*> words[] = {
        {core::CaptureSource::region(), "region"},
        {core::CaptureSource::monitor(2), "monitor"},
        {core::CaptureSource::all_monitors(), "all"},
        {core::CaptureSource::phone("Pixel"), "phone"},
    };
    for (const auto& [source, word] : words) {
        const WorkflowContext c = workflow_context(source);
        EXPECT_EQ(c.source, word);
        EXPECT_EQ(c.app, "");
        EXPECT_EQ(c.title, "");
    }
}

TEST(WorkflowMatching, StepDebugForms) {
    const std::pair<core::Step, const char*> cases[] = {
        {step(StepKind::Redact), "Redact"},
        {step(StepKind::Ocr), "Ocr"},
        {step(StepKind::Favorite), "Favorite"},
        {step(StepKind::CopyImage), "CopyImage"},
        {step(StepKind::CopyPath), "CopyPath"},
        {step(StepKind::CopyText), "CopyText"},
        {step(StepKind::Pin), "Pin"},
        {resize(1920), "Resize { max: 1920 }"},
        {tag("a \"b\" \\ c"), R"(Tag { tag: "a \"b\" \\ c" })"},
        {tag("line\nnext\ttab\x01"), R"(Tag { tag: "line\nnext\ttab\u{1}" })"},
        {collection("Inbox"), R"(Collection { name: "Inbox" })"},
        {save("/tmp/x"), R"(Save { folder: "/tmp/x" })"},
        {watermark("p-1"), R"(Watermark { preset: "p-1" })"},
    };
    for (const auto& [s, want] : cases) EXPECT_EQ(step_debug_form(s), want);
}

TEST(WorkflowMatching, NoticeOfTheOutcome) {
    // With no workflow run there is nullopt instead of an empty message, so a caller must check
    // before showing anything.
    EXPECT_EQ(workflow_notice({}), std::nullopt);
    // The flag picks the part before the colon: false gives workflow.done, true gives
    // workflow.partial. The names follow, joined by a comma and a space.
    EXPECT_EQ(workflow_notice({{"Tag work", "Blur"}, false}), "workflow.done:Tag work, Blur");
    EXPECT_EQ(workflow_notice({{"Only"}, true}), "workflow.partial:Only");
}

// ---- runs ---------------------------------------------------------------------------------

using WorkflowRunTest = WorkflowScene;

TEST_F(WorkflowRunTest, SelectsEnabledWorkflowsWithStepsInStoredOrder) {
    core::Workflow off = workflow("Off", {step(StepKind::Ocr)});
    off.enabled = false;
    core::Conditions text_when;
    // The disabled and the empty workflow both carry this text condition, so testing either one
    // would raise ocr_runs above 0.
    text_when.text_contains = "error";
    core::Workflow off_text = workflow("OffText", {step(StepKind::Ocr)}, text_when);
    off_text.enabled = false;
    const core::Workflow empty = workflow("Empty", {}, text_when);
    core::Conditions other_app;
    other_app.app = "firefox";

    const WorkflowOutcome outcome =
        run({off, off_text, empty, workflow("B", {resize(4096)}),
             workflow("Skipped", {resize(4096)}, other_app), workflow("A", {resize(4096)})});
    // The names come in the order given, not sorted, and "Skipped" is left out because its app
    // condition failed. A condition that does not match is not a failure, so the flag stays false.
    EXPECT_EQ(outcome, (WorkflowOutcome{{"B", "A"}, false}));
    // Disabled and empty workflows were never tested: no recognition for their text condition.
    EXPECT_EQ(ocr_runs, 0);
    EXPECT_TRUE(logged("workflow 'B' ran (1 steps)"));

    EXPECT_EQ(run({}), WorkflowOutcome{});
}

TEST_F(WorkflowRunTest, TextConditionsRecogniseOncePerCapture) {
    core::Conditions missing;
    missing.text_contains = "warning";
    core::Conditions present;
    present.text_contains = "ERROR";
    // "Warn" comes first on purpose: its condition triggers the recognition, finds no "warning"
    // and skips the workflow, yet the text is kept for "Err" and "Plain".
    const WorkflowOutcome outcome =
        run({workflow("Warn", {step(StepKind::CopyText)}, missing),
             workflow("Err", {step(StepKind::CopyText), step(StepKind::Ocr)}, present),
             workflow("Plain", {step(StepKind::CopyText)})});
    EXPECT_EQ(outcome, (WorkflowOutcome{{"Err", "Plain"}, false}));
    // The first condition recognised the text; the second condition and every step reused it.
    EXPECT_EQ(ocr_runs, 1);
    // One copy comes from "Err" and one from "Plain". A third entry would mean that the CopyText
    // of the skipped "Warn" had run.
    EXPECT_EQ(clipboard.texts, (std::vector<std::string>{ocr.text, ocr.text}));
}

TEST_F(WorkflowRunTest, TextUnavailableSkipsTheWorkflowWithoutFailingTheRun) {
    ocr_error = "ocr.noLanguage";
    core::Conditions when;
    when.text_contains = "error";
    const WorkflowOutcome outcome =
        run({workflow("Needs text", {resize(4096)}, when), workflow("Again", {resize(4096)}, when),
             workflow("No text", {resize(4096)})});
    // Missing text counts as a condition not met, not as a failed step: both workflows are absent
    // from the names and the flag stays false.
    EXPECT_EQ(outcome, (WorkflowOutcome{{"No text"}, false}));
    EXPECT_TRUE(logged("workflow 'Needs text': text unavailable (ocr.noLanguage)"));
    // A failed recognition keeps nothing, so the next text condition tries again.
    EXPECT_EQ(ocr_runs, 2);
}

TEST_F(WorkflowRunTest, FailedRedactionKeepsTheOutputStepsFromRunning) {
    // The tag step needs this row to write to. Without it the step would fail as in the "Mixed"
    // run below, and the check on the tags could not show that history steps pass the gate.
    const std::int64_t row = record_in_history();
    // Here recognition returns a result marked as failed, whereas ocr_error makes it return an
    // error. Redaction must not take such a result for a picture with nothing to hide.
    ocr.text_failed = true;
    const WorkflowOutcome outcome =
        run({workflow("Redact then share",
                      {step(StepKind::Redact), save(""), step(StepKind::CopyPath), tag("seen"),
                       step(StepKind::CopyImage), step(StepKind::CopyText), step(StepKind::Pin)})});
    EXPECT_EQ(outcome, (WorkflowOutcome{{"Redact then share"}, true}));
    EXPECT_EQ(workflow_notice(outcome), "workflow.partial:Redact then share");
    EXPECT_TRUE(logged("workflow 'Redact then share' step Redact failed: ocr.failed"));
    EXPECT_TRUE(
        logged("workflow 'Redact then share': Save { folder: \"\" } skipped (redaction "
               "failed)"));
    EXPECT_TRUE(logged("workflow 'Redact then share': CopyPath skipped (redaction failed)"));
    // The count is that of the configured steps, not of those that succeeded: one failed, five
    // were skipped and one ran, which makes 7.
    EXPECT_TRUE(logged("workflow 'Redact then share' ran (7 steps)"));
    // Nothing left the program; the history step still ran.
    EXPECT_TRUE(files_in(root / "shots").empty());
    // CopyImage, CopyText and CopyPath all end at the clipboard, so zero calls covers the three at
    // once; the pins are checked separately.
    EXPECT_EQ(clipboard.calls(), 0);
    EXPECT_TRUE(pins.empty());
    EXPECT_EQ(history_item(row).tags, "seen");
}

TEST_F(WorkflowRunTest, FailedRedactionGatesOnlyItsOwnWorkflow) {
    ocr.text_failed = true;
    const WorkflowOutcome outcome =
        run({workflow("Safe", {step(StepKind::Redact), step(StepKind::CopyImage)}),
             workflow("Next", {step(StepKind::CopyImage)})});
    // The flag belongs to the whole run: the failure in "Safe" sets it although "Next" completes.
    EXPECT_EQ(outcome, (WorkflowOutcome{{"Safe", "Next"}, true}));
    EXPECT_TRUE(logged("workflow 'Safe' step Redact failed: ocr.failed"));
    // The gate holds within its own workflow only.
    EXPECT_EQ(clipboard.pngs.size(), 1u);
}

TEST_F(WorkflowRunTest, RedactedPictureIsWhatLaterStepsWrite) {
    boxes = {{8, 8, 20, 10, "email"}};
    const WorkflowOutcome outcome =
        run({workflow("Redact", {step(StepKind::Redact), save(""), step(StepKind::CopyPath)})});
    EXPECT_EQ(outcome, (WorkflowOutcome{{"Redact"}, false}));
    const auto files = files_in(root / "shots");
    // ASSERT stops the test here, because files[0] is read next.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(clipboard.texts, (std::vector<std::string>{files[0].string()}));
    const core::Image saved = core::decode_png(file_bytes(files[0]), 1 << 20).value();
    // The expected picture is a pixelated copy of the fixture's image, compared as a whole, so a
    // change outside the box would fail too.
    core::Image want = image;
    pixelate_box(want, boxes[0], 1.0);
    EXPECT_EQ(saved, want);
    // Without this check the comparison above would also pass if pixelate_box changed nothing.
    EXPECT_NE(saved, image);
    // The capture itself is untouched.
    EXPECT_EQ(core::decode_png(capture->png, 1 << 20).value(), image);
}

TEST_F(WorkflowRunTest, FailingStepsDoNotEndTheWorkflowOrTheRun) {
    // No history row: tag fails; a relative save folder fails; the others still run.
    const WorkflowOutcome outcome = run(
        {workflow("Mixed", {tag("x"), save("relative/dir"), save(""), step(StepKind::CopyPath)}),
         workflow("Second", {step(StepKind::CopyText)})});
    EXPECT_EQ(outcome, (WorkflowOutcome{{"Mixed", "Second"}, true}));
    EXPECT_EQ(workflow_notice(outcome), "workflow.partial:Mixed, Second");
    EXPECT_TRUE(logged("workflow 'Mixed' step Tag { tag: \"x\" } failed: history.paused"));
    EXPECT_TRUE(
        logged("workflow 'Mixed' step Save { folder: \"relative/dir\" } failed: error.save"));
    ASSERT_EQ(files_in(root / "shots").size(), 1u);
    // CopyPath takes the path of the save that succeeded, not of the relative one that failed
    // before it. The recognised text follows from "Second", so the order of the entries also shows
    // the order of the workflows.
    EXPECT_EQ(clipboard.texts,
              (std::vector<std::string>{files_in(root / "shots")[0].string(), ocr.text}));
}

TEST_F(WorkflowRunTest, EveryWorkflowStartsFromTheCapturesImage) {
    const WorkflowOutcome outcome =
        run({workflow("Small", {resize(32), step(StepKind::CopyImage), save("")}),
             workflow("Full", {step(StepKind::CopyImage), step(StepKind::CopyPath)})});
    // The flag is true only because of the CopyPath in "Full", which has no saved file to name;
    // see the log check at the end.
    EXPECT_EQ(outcome, (WorkflowOutcome{{"Small", "Full"}, true}));
    ASSERT_EQ(clipboard.pngs.size(), 2u);
    const core::Image small = core::decode_png(clipboard.pngs[0], 1 << 20).value();
    // The maximum of 32 applies to the longer side, and the height follows in proportion, giving
    // 32 by 24.
    EXPECT_EQ(small.width, 32u);
    EXPECT_EQ(small.height, 24u);
    // The second starts from the full-size capture: its stored PNG goes on unchanged.
    EXPECT_EQ(clipboard.pngs[1], capture->png);
    // The saved path of the first workflow does not carry over: the capture has no file.
    EXPECT_TRUE(clipboard.texts.empty());
    EXPECT_TRUE(logged("workflow 'Full' step CopyPath failed: error.save"));
}

TEST_F(WorkflowRunTest, LogLinesKeepOutsideTextOnOneLine) {
    run({workflow("Evil\nINFO forged", {tag("x")})});
    // The newline in the name must appear in the log as a backslash and an n, so that one event
    // stays one line.
    EXPECT_TRUE(logged("workflow 'Evil\\nINFO forged' step Tag { tag: \"x\" } failed"));
    // This looks for a real line break before the text, which is how an unescaped name would begin
    // a second log line.
    EXPECT_FALSE(logged("\nINFO forged"));
}

}  // namespace
}  // namespace zv::app::workflow_test
