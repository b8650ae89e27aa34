/*
 * Tests each workflow of a settings snapshot against one finished capture and hands the steps of
 * the matching ones to `run_workflow_step`. A single `WorkflowRun` travels through all of them: it
 * carries the working picture and saved path from step to step and the recognised text from
 * workflow to workflow. Step failures, returned or thrown, end as log lines and one flag in the
 * outcome, which `workflow_notice` later turns into the capture's notice. The matching functions
 * depend on nothing but their arguments.
 */
#include "app/workflow/workflow.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "app/commands.h"
#include "app/workflow/workflow_steps.h"
#include "zv-core/ascii.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/unicode.h"

namespace zv::app {

namespace {

constexpr std::string_view kLog = core::log_target::kAppWorkflow;

// The text lower-cased by the full Unicode rules (not tied to a language).
std::string lower_full(std::string_view text) {
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), std::int32_t(text.size())));
    // The root locale keeps the result independent of the system's language: under Turkish rules
    // "I" would become a dotless "ı" and a term with "i" would no longer match.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// The steps that put the picture or its text somewhere the user's data could leave the program.
bool is_output_step(core::StepKind kind) {
    switch (kind) {
        case core::StepKind::Save:
        case core::StepKind::CopyImage:
        case core::StepKind::CopyPath:
        case core::StepKind::CopyText:
        case core::StepKind::Pin:
            return true;
        // A new step kind lands here and so still runs after a failed redaction; one that lets the
        // picture or its text out has to be listed above.
        default:
            return false;
    }
}

std::string_view step_debug_name(core::StepKind kind) {
    // Without a default case the compiler can warn when a new step kind has no name here.
    switch (kind) {
        case core::StepKind::Redact:
            return "Redact";
        case core::StepKind::Resize:
            return "Resize";
        case core::StepKind::Ocr:
            return "Ocr";
        case core::StepKind::Tag:
            return "Tag";
        case core::StepKind::Favorite:
            return "Favorite";
        case core::StepKind::Collection:
            return "Collection";
        case core::StepKind::Save:
            return "Save";
        case core::StepKind::CopyImage:
            return "CopyImage";
        case core::StepKind::CopyPath:
            return "CopyPath";
        case core::StepKind::CopyText:
            return "CopyText";
        case core::StepKind::Pin:
            return "Pin";
        case core::StepKind::Watermark:
            return "Watermark";
    }
    return "Unknown";
}

// A text between double quotes with backslashes, quotes and control characters escaped.
std::string quoted_debug(std::string_view text) {
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = core::next_scalar(text, pos);
        switch (c) {
            case U'\\':
                out += "\\\\";
                break;
            case U'"':
                out += "\\\"";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
                    out += fmt::format("\\u{{{:x}}}", std::uint32_t(c));
                } else {
                    core::append_utf8(out, c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

// ---- matching -----------------------------------------------------------------------------

WorkflowContext workflow_context(const core::CaptureSource& source) {
    WorkflowContext context;
    // For other kinds `app` and `title` stay empty, so a workflow with a condition on either can't
    // match such a capture.
    if (source.kind == core::CaptureSource::Kind::Window) {
        context.app = source.process;
        context.title = source.title;
    }
    context.source = std::string(core::capture_source_word(source));
    return context;
}

std::string normalize_app_name(std::string_view name) {
    // Trimming and lower-casing come before the suffix test, so " Chrome.EXE " gives "chrome". A
    // bare ".exe" gives an empty name, which `workflow_matches` has to handle.
    std::string out = core::ascii_lowercase(core::trim_unicode(name));
    constexpr std::string_view kExe = ".exe";
    if (out.ends_with(kExe)) out.resize(out.size() - kExe.size());
    return out;
}

bool contains_any_term(std::string_view text, std::string_view terms) {
    const std::string haystack = lower_full(text);
    std::size_t start = 0;
    // `start` may equal the size, which is the empty term after a trailing comma; the last term
    // sets it to size + 1 and ends the loop. For "a, b" (size 4) the terms begin at 0 and 2, then
    // `start` becomes 5.
    while (start <= terms.size()) {
        std::size_t comma = terms.find(',', start);
        if (comma == std::string_view::npos) comma = terms.size();
        const std::string_view part = core::trim_unicode(terms.substr(start, comma - start));
        // An empty term must be skipped, since an empty string is found in every text.
        if (!part.empty() && haystack.find(lower_full(part)) != std::string::npos) return true;
        start = comma + 1;
    }
    return false;
}

WorkflowMatch workflow_matches(const core::Conditions& when, const WorkflowContext& context) {
    if (!core::is_blank(when.app)) {
        const std::string wanted = normalize_app_name(when.app);
        // A condition of just ".exe" is not blank but normalizes to nothing; without the empty
        // test it would match the captures that have no application name.
        if (wanted.empty() || wanted != normalize_app_name(context.app)) return WorkflowMatch::No;
    }
    if (!core::is_blank(when.title_contains) &&
        !contains_any_term(context.title, when.title_contains)) {
        return WorkflowMatch::No;
    }
    // An empty list sets no limit; otherwise the source word must equal an entry exactly,
    // including case.
    if (!when.sources.empty() &&
        std::find(when.sources.begin(), when.sources.end(), context.source) == when.sources.end()) {
        return WorkflowMatch::No;
    }
    if (core::is_blank(when.text_contains)) return WorkflowMatch::Yes;
    // The text condition comes last, so NeedsText also tells that all the other conditions hold.
    if (!context.text) return WorkflowMatch::NeedsText;
    return contains_any_term(*context.text, when.text_contains) ? WorkflowMatch::Yes
                                                                : WorkflowMatch::No;
}

// ---- the run ------------------------------------------------------------------------------

core::Image& WorkflowRun::make_working() {
    // The copy leaves the caller's image untouched, and later steps add their changes to the same
    // copy.
    if (!working) working = image;
    return *working;
}

void WorkflowRun::reset_for_workflow() {
    working.reset();
    saved_path.reset();
    watermarked = false;
}

KeyResult<std::shared_ptr<const OcrResult>> workflow_ocr_text(WorkflowRun& run) {
    if (run.text) return run.text;
    // Recognition reads the capture's image, not the working one, so the cached result fits every
    // workflow, whatever a resize or watermark did before. Its positions are therefore in the
    // pixels of the original image.
    auto result = ZV_TRY(run.env.text.recognise(run.state, *run.capture, run.image));
    if (!result) return fail_key("ocr.failed");
    run.text = std::move(result);
    return run.text;
}

WorkflowOutcome run_workflows(AppState& state, const WorkflowEnv& env,
                              std::shared_ptr<StoredCapture> capture, const core::Image& image,
                              const WorkflowContext& context, const core::Config& settings) {
    WorkflowOutcome outcome;
    // `workflow_ocr_text` dereferences the capture, so a null one ends here with an empty outcome
    // and thus no notice.
    if (!capture) return outcome;
    WorkflowRun run{state, env, std::move(capture), image, {}, {}, {}, false};

    for (const core::Workflow& workflow : settings.workflows) {
        if (!workflow.enabled || workflow.steps.empty()) continue;
        const std::string name = core::escape_log_text(workflow.name);

        WorkflowContext tested = context;
        tested.text.reset();
        if (!core::is_blank(workflow.when.text_contains)) {
            auto text = workflow_ocr_text(run);
            if (!text) {
                core::log_warn(kLog, "workflow '{}': text unavailable ({})", name,
                               core::escape_log_text(text.error()));
                // Only this workflow is skipped; the outcome's failed flag stays as it was,
                // because no step has run.
                continue;
            }
            tested.text = (*text)->text;
        }
        // NeedsText can't come back here: a non-blank text condition has its text by now.
        if (workflow_matches(workflow.when, tested) != WorkflowMatch::Yes) continue;

        run.reset_for_workflow();
        // Starts anew for each workflow and, once set, holds to its end. With the steps Redact,
        // Resize, Save and a failing Redact, Resize still runs, Save is skipped and the notice
        // becomes "workflow.partial".
        bool redaction_failed = false;
        for (const core::Step& step : workflow.steps) {
            if (redaction_failed && is_output_step(step.kind)) {
                core::log_warn(kLog, "workflow '{}': {} skipped (redaction failed)", name,
                               step_debug_form(step));
                continue;
            }
            KeyResult<void> done;
            // An exception becomes an ordinary failure, so the remaining steps go on and a Redact
            // that throws blocks the output steps just like one that returns an error.
            try {
                done = run_workflow_step(run, step);
            } catch (const std::exception& e) {
                done = fail_key("error.unknown");
                core::log_error(kLog, "workflow '{}' step {} panicked: {}", name,
                                step_debug_form(step), core::escape_log_text(e.what()));
            }
            if (!done) {
                core::log_warn(kLog, "workflow '{}' step {} failed: {}", name,
                               step_debug_form(step), core::escape_log_text(done.error()));
                outcome.failed = true;
                if (step.kind == core::StepKind::Redact) redaction_failed = true;
            }
        }
        core::log_info(kLog, "workflow '{}' ran ({} steps)", name, workflow.steps.size());
        // The name is added even when steps failed or were skipped, and unescaped, unlike the form
        // used for the log.
        outcome.ran.push_back(workflow.name);
    }
    return outcome;
}

std::optional<std::string> workflow_notice(const WorkflowOutcome& outcome) {
    if (outcome.ran.empty()) return std::nullopt;
    return fmt::format("{}:{}", outcome.failed ? "workflow.partial" : "workflow.done",
                       fmt::join(outcome.ran, ", "));
}

std::string step_debug_form(const core::Step& step) {
    const std::string_view name = step_debug_name(step.kind);
    // `run_workflows` logs this form without further escaping, so the user's texts go through
    // `quoted_debug`, which keeps a line break in a tag or folder from splitting the log line.
    switch (step.kind) {
        case core::StepKind::Resize:
            return fmt::format("{} {{ max: {} }}", name, step.max);
        case core::StepKind::Tag:
            return fmt::format("{} {{ tag: {} }}", name, quoted_debug(step.tag));
        case core::StepKind::Collection:
            return fmt::format("{} {{ name: {} }}", name, quoted_debug(step.name));
        case core::StepKind::Save:
            return fmt::format("{} {{ folder: {} }}", name, quoted_debug(step.folder));
        case core::StepKind::Watermark:
            return fmt::format("{} {{ preset: {} }}", name, quoted_debug(step.preset));
        default:
            return std::string(name);
    }
}

}  // namespace zv::app
