/*
 * Carries out the single steps of a workflow on one capture. run_workflow_step picks the function
 * for the step's kind, and the functions pass their results on through the shared run: changed
 * pixels in its working image, the path of a saved file, and a mark that a watermark was drawn.
 * Order matters, because a step sees just what earlier steps left: a save placed before a resize
 * writes the larger picture. History steps go through one helper that finds the item and enters
 * the library. pixelate_box and the text and path helpers at the end also serve callers outside
 * the steps.
 */
#include "app/workflow/workflow_steps.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <system_error>
#include <utility>

#include "app/capture_files.h"
#include "app/commands.h"
#include "zv-core/ascii.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/naming.h"
#include "zv-core/png.h"
#include "zv-core/unicode.h"
#include "zv-encode/codecs.h"
#include "zv-encode/image_file.h"
#include "zv-history/collections.h"
#include "zv-history/items.h"
#include "zv-history/query.h"
#include "zv-ocr/redact.h"

namespace zv::app {

namespace {

namespace fs = std::filesystem;
using StepResult = KeyResult<void>;

constexpr std::string_view kLog = core::log_target::kAppWorkflow;
constexpr std::string_view kHistoryPaused = "history.paused";
constexpr std::string_view kErrorSave = "error.save";

KeyFailure step_error(std::string_view key) { return fail_key(key); }

// A value converted to a 32-bit integer with saturation; not-a-number gives 0.
std::int32_t saturate_i32(double v) {
    // Tested first because comparisons with not-a-number are false, so it would otherwise reach
    // the cast, which is undefined for it. The two limits below keep out-of-range values from the
    // cast too: 3e9 gives 2147483647, while -2.7 is in range and is cut to -2.
    if (std::isnan(v)) return 0;
    if (v <= double(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (v >= double(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(v);
}

// Sets the onboarding checklist's "pinned" flag and saves the settings once, while it is false.
void mark_pinned(AppState& state) {
    // The exclusive lock covers the check, the change and the save, so two pins opened at the same
    // time cannot both find the flag false.
    std::unique_lock lock(state.config_lock);
    if (state.config.state.onboarding.pinned) return;
    state.config.state.onboarding.pinned = true;
    save_kept_settings(state, "onboarding pinned");
}

// Gives a process name just for window captures, so other kinds of capture leave the application
// part of the file name unset.
std::optional<std::string> window_app(const core::CaptureSource& source) {
    if (source.kind == core::CaptureSource::Kind::Window && !source.process.empty()) {
        return source.process;
    }
    return std::nullopt;
}

// ---- the steps ----------------------------------------------------------------------------

StepResult redact_step(WorkflowRun& run) {
    auto text = ZV_TRY(workflow_ocr_text(run));
    const OcrResult& result = *text;
    if (result.text_failed) return step_error("ocr.failed");
    const std::vector<RedactionBox> boxes = run.env.redactor.find_redactions(result);
    // Returns before a working image is asked for. This matters to copy_image_step, which passes
    // on the stored PNG as long as there is no working image.
    if (boxes.empty()) return {};
    core::Image& image = run.make_working();
    // The boxes are in the capture's pixels, but an earlier resize may have shrunk the working
    // image. With a capture 2000 wide and a working image 1000 wide the scale is 0.5, so a box at
    // x 100 with width 60 covers columns 50 to 79. A capture of width 0 takes 1.0 to avoid
    // dividing by zero.
    const double scale = run.image.width == 0 ? 1.0 : double(image.width) / run.image.width;
    for (const RedactionBox& box : boxes) pixelate_box(image, box, scale);
    return {};
}

StepResult resize_step(WorkflowRun& run, std::uint32_t max) {
    const core::Image& image = run.current();
    // The longer side decides, and a picture is never enlarged: with a maximum of 2000, 1500 x 900
    // stays as it is and 4000 x 1000 is scaled.
    if (std::max(image.width, image.height) <= max) return {};
    run.working = core::scale_to_fit(image.view(), max, max);
    return {};
}

StepResult ocr_step(WorkflowRun& run) {
    ZV_TRY(workflow_ocr_text(run));
    return {};
}

// The operation on the capture's history item under the history lock; "history.paused" when it
// has none, else the slot's message key of a failure.
template <typename Op>
StepResult with_history_item(WorkflowRun& run, Op&& op) {
    const std::optional<std::int64_t> id = capture_history_id(*run.capture);
    // Without an item the step fails here, before the library is entered.
    if (!id) return step_error(kHistoryPaused);
    auto done = run.state.history.with(
        [&](history::HistoryLibrary& library) -> history::HistoryResult<void> {
            return op(library, *id);
        });
    if (!done) return fail_key(done.error());
    return {};
}

// Reads the item's tags, adds the new one if it is missing and writes the whole list back. Both
// happen within one library operation, so the list written is based on the one just read.
StepResult tag_step(WorkflowRun& run, const std::string& tag) {
    return with_history_item(
        run,
        [&](history::HistoryLibrary& library, std::int64_t id) -> history::HistoryResult<void> {
            auto item = ZV_TRY(history::read_history_item(library, id));
            std::vector<std::string> tags = split_terms(item.tags);
            // Upper and lower case count as equal for ASCII letters only. With "work, Invoice"
            // stored, "invoice" adds nothing, while "home" gives "work, Invoice, home".
            const bool present = std::any_of(tags.begin(), tags.end(), [&](const std::string& t) {
                return core::ascii_iequals(t, tag);
            });
            if (!present) tags.push_back(tag);
            return history::set_tags(library, id, fmt::format("{}", fmt::join(tags, ", ")));
        });
}

StepResult favorite_step(WorkflowRun& run) {
    return with_history_item(run, [](history::HistoryLibrary& library, std::int64_t id) {
        return history::set_favorite(library, id, true);
    });
}

StepResult collection_step(WorkflowRun& run, const std::string& name) {
    // Read once, so that a newly created collection and the item's entry in it carry the same
    // time.
    const std::int64_t now = run.env.clock.unix_ms();
    return with_history_item(
        run,
        [&](history::HistoryLibrary& library, std::int64_t id) -> history::HistoryResult<void> {
            auto list = ZV_TRY(history::list_collections(library));
            std::optional<std::int64_t> collection;
            // The first collection whose name matches is used, ignoring ASCII case; one is created
            // only when the whole list has no match. Running the step again therefore finds the
            // collection made the first time.
            for (const history::CollectionInfo& info : list) {
                if (core::ascii_iequals(info.name, name)) {
                    collection = info.id;
                    break;
                }
            }
            if (!collection) {
                auto created = ZV_TRY(history::create_collection(library, name, now));
                collection = created;
            }
            const std::int64_t ids[] = {id};
            ZV_TRY(history::add_to_collection(library, *collection, ids, now));
            return {};
        });
}

// Writes the current picture as a new file: folder first, then the watermark, the name and the
// encoding, and the write last. Each failure returns before run.saved_path is set, so
// copy_path_step cannot pick up a file that was not written.
StepResult save_step(WorkflowRun& run, const std::string& folder_text) {
    const core::Config settings = config_snapshot(run.state);
    // The output folder of this same snapshot.
    const fs::path output =
        settings.output.save_dir ? fs::path(*settings.output.save_dir) : run.state.default_save_dir;
    const std::optional<fs::path> folder = workflow_save_folder(folder_text, output);
    if (!folder) return step_error(kErrorSave);
    std::error_code ec;
    fs::create_directories(*folder, ec);
    // The second test catches a path that exists but is not a folder. It returns false on an error
    // as well, so its error code needs no look of its own.
    if (ec || !fs::is_directory(*folder, ec)) return step_error(kErrorSave);

    const std::optional<core::Image> marked =
        watermarked_image(run, core::watermark::Purpose::Save);
    // The automatic watermark is drawn on a separate image and used for this file alone; the run's
    // own image stays without it for later steps.
    const core::Image& picture = marked ? *marked : run.current();

    const StoredCapture& capture = *run.capture;
    core::NameContext names;
    names.mode = std::string(core::capture_source_word(capture.source));
    names.app = window_app(capture.source);
    // Taken from the picture being written, so the name shows the size after a resize, not that of
    // the capture.
    names.width = picture.width;
    names.height = picture.height;
    names.time = platform::civil_time(capture.time);
    const std::string stem = core::expand_file_name(settings.output.file_pattern, names);

    const std::vector<desktop::Monitor> monitors = run.env.display.monitors();
    auto encoded =
        encode::encode_image(picture.view(), settings.output.image,
                             capture_image_metadata(capture.time, capture.monitor, monitors));
    if (!encoded) return fail_key(encoded.error());
    auto path = encode::write_unique_image(*folder, stem, *encoded, settings,
                                           static_cast<std::uint16_t>(names.time.millisecond));
    if (!path) return fail_key(path.error());
    core::log_info(kLog, "workflow saved {}", core::escape_log_text(path->string()));
    run.saved_path = std::move(*path);
    return {};
}

StepResult copy_image_step(WorkflowRun& run) {
    // The spans handed to the clipboard only point at bytes, so this buffer is declared outside
    // the branches to outlive the call at the end.
    std::vector<std::uint8_t> encoded;
    std::span<const std::uint8_t> png;
    std::vector<std::uint8_t> dib;
    const std::optional<core::Image> marked =
        watermarked_image(run, core::watermark::Purpose::Copy);
    if (!marked && !run.working) {
        // The capture is unchanged: its stored PNG goes on as it is.
        png = run.capture->png;
        dib = core::encode_dib(run.image.view());
    } else {
        // At least one of the two is present in this branch. The marked image goes first, because
        // it was drawn on top of the run's current one.
        const core::Image& picture = marked ? *marked : *run.working;
        auto bytes = core::encode_png(picture.view(), true);
        if (!bytes) return fail_key(bytes.error());
        encoded = std::move(*bytes);
        png = encoded;
        dib = core::encode_dib(picture.view());
    }
    auto done = run.env.clipboard.copy_image(dib, png);
    if (!done) return fail_key(done.error());
    return {};
}

StepResult copy_text(WorkflowRun& run, std::string_view text) {
    auto done = run.env.clipboard.copy_text(text);
    if (!done) return fail_key(done.error());
    return {};
}

StepResult copy_path_step(WorkflowRun& run) {
    // A file saved by this workflow goes before the one recorded with the capture. The recorded
    // path is copied under its lock, which is released before the clipboard is used.
    std::optional<fs::path> path = run.saved_path;
    if (!path) {
        std::lock_guard lock(run.capture->saved_path_lock);
        path = run.capture->saved_path;
    }
    if (!path) return step_error(kErrorSave);
    return copy_text(run, path->string());
}

StepResult copy_text_step(WorkflowRun& run) {
    auto text = ZV_TRY(workflow_ocr_text(run));
    // Recognition that found no text counts as success and leaves the clipboard's contents alone.
    if (text->text.empty()) return {};
    return copy_text(run, text->text);
}

StepResult pin_step(WorkflowRun& run) {
    const core::Image& image = run.current();
    PinOpenRequest request;
    request.pixels = image.data;
    request.width = image.width;
    request.height = image.height;
    // The pin opens where the capture was taken. The position is not scaled, so after a resize the
    // smaller picture keeps the same top-left corner.
    request.x = saturate_i32(double(run.capture->rect.x));
    request.y = saturate_i32(double(run.capture->rect.y));
    if (auto opened = open_pin_window(run.state, run.env.pins, std::move(request)); !opened) {
        core::log_error(kLog, "pin service: {}",
                        core::escape_log_text(core::format_core_error(opened.error())));
    }
    mark_pinned(run.state);
    return {};
}

// Draws the named preset whatever the switches for saving and copying say, since the step asks for
// it directly.
StepResult watermark_step(WorkflowRun& run, const std::string& preset_id) {
    const core::Config settings = config_snapshot(run.state);
    const auto& presets = settings.watermark.presets;
    const auto preset = std::find_if(presets.begin(), presets.end(),
                                     [&](const auto& p) { return p.id == preset_id; });
    if (preset == presets.end()) return step_error("watermark.presetMissing");
    std::optional<core::Image> drawn =
        core::watermark::draw_watermark(preset->spec, run.current(), settings.general.language,
                                        run.env.ui_language, run.env.watermark_inputs);
    if (!drawn) return step_error("watermark.notApplied");
    run.working = std::move(*drawn);
    // Set only after a successful draw. From then on watermarked_image returns none, so a later
    // save or copy does not draw a second watermark over this one.
    run.watermarked = true;
    return {};
}

}  // namespace

KeyResult<void> run_workflow_step(WorkflowRun& run, const core::Step& step) {
    switch (step.kind) {
        case core::StepKind::Redact:
            return redact_step(run);
        case core::StepKind::Resize:
            return resize_step(run, step.max);
        case core::StepKind::Ocr:
            return ocr_step(run);
        case core::StepKind::Tag:
            return tag_step(run, step.tag);
        case core::StepKind::Favorite:
            return favorite_step(run);
        case core::StepKind::Collection:
            return collection_step(run, step.name);
        case core::StepKind::Save:
            return save_step(run, step.folder);
        case core::StepKind::CopyImage:
            return copy_image_step(run);
        case core::StepKind::CopyPath:
            return copy_path_step(run);
        case core::StepKind::CopyText:
            return copy_text_step(run);
        case core::StepKind::Pin:
            return pin_step(run);
        case core::StepKind::Watermark:
            return watermark_step(run, step.preset);
    }
    // Reached when the kind matches no case. A new step kind needs its own case above, or it ends
    // in this error.
    return step_error("error.unknown");
}

// Returns a new image and leaves the run untouched. None tells the caller to go on with the
// picture it has; it is not an error.
std::optional<core::Image> watermarked_image(const WorkflowRun& run,
                                             core::watermark::Purpose purpose) {
    if (run.watermarked) return std::nullopt;
    const core::Config settings = config_snapshot(run.state);
    const core::watermark::Options& options = settings.watermark;
    const bool wanted =
        purpose == core::watermark::Purpose::Save ? options.on_save : options.on_copy;
    if (!wanted) return std::nullopt;
    // The preset is looked up by its id in the same snapshot as the switches, so both come from
    // one state of the settings.
    const auto preset = std::find_if(options.presets.begin(), options.presets.end(),
                                     [&](const auto& p) { return p.id == options.auto_preset; });
    if (preset == options.presets.end()) return std::nullopt;
    const core::watermark::Spec& spec = preset->spec;
    if (spec.opacity == 0) return std::nullopt;
    if (spec.kind == core::WatermarkKind::Text && core::is_blank(spec.text)) return std::nullopt;
    if (spec.kind == core::WatermarkKind::Image && spec.image.empty()) return std::nullopt;
    return core::watermark::draw_watermark(spec, run.current(), settings.general.language,
                                           run.env.ui_language, run.env.watermark_inputs);
}

std::optional<std::int64_t> capture_history_id(const StoredCapture& capture) {
    // Both fields are read under one lock, so the answer does not mix values from before and after
    // a change made under it.
    std::lock_guard lock(capture.history_lock);
    return capture.history_id ? capture.history_id : capture.duplicate_of;
}

encode::ImageMetadata capture_image_metadata(const platform::LocalTime& time,
                                             std::optional<std::uint64_t> monitor,
                                             const std::vector<desktop::Monitor>& monitors) {
    encode::ImageMetadata meta;
    meta.has_time = 1;
    meta.time = platform::civil_time(time);
    // The monitor is an index into the list: with two monitors, 0 and 1 give their DPI, while 2 or
    // no index gives 0.
    meta.dpi = (monitor && *monitor < monitors.size()) ? monitors[*monitor].dpi : 0;
    return meta;
}

std::vector<std::string> split_terms(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The end position is allowed, so an empty text and a trailing comma each give one last empty
    // part, which is dropped. The last part sets start to the size plus one, which ends the loop.
    // "a,, b " gives "a" and "b".
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view part = core::trim_unicode(text.substr(start, comma - start));
        if (!part.empty()) out.emplace_back(part);
        start = comma + 1;
    }
    return out;
}

std::optional<std::filesystem::path> workflow_save_folder(std::string_view folder,
                                                          const std::filesystem::path& output) {
    const std::string_view trimmed = core::trim_unicode(folder);
    // A folder of blanks alone counts as empty. The output folder then goes through the same check
    // as a typed one, so it can be refused too.
    const std::string text = trimmed.empty() ? output.string() : std::string(trimmed);
    // The same check as the automatic save's folder and every other path written on the user's
    // word.
    auto checked = checked_save_folder(text);
    if (!checked) return std::nullopt;
    return std::move(*checked);
}

std::vector<RedactionBox> find_personal_data(const OcrResult& result) {
    std::vector<RedactionBox> boxes;
    // Copies position and size unchanged, so the boxes stay in the pixels of the recognised image
    // and a caller has to scale them for a resized one.
    for (const ocr::Redaction& found : ocr::find_redactions(result.lines))
        boxes.push_back({found.x, found.y, found.w, found.h,
                         std::string(ocr::redaction_category_name(found.category))});
    return boxes;
}

namespace {

// Fits the free function to the Redactor interface, through which the steps and the redaction
// before the pipeline call it.
class PersonalDataRedactor final : public Redactor {
public:
    std::vector<RedactionBox> find_redactions(const OcrResult& result) const override {
        return find_personal_data(result);
    }
};

}  // namespace

const Redactor& personal_data_redactor() {
    // Built on the first call, which the language makes safe across threads, and kept to the end
    // of the program, so callers may hold the reference.
    static const PersonalDataRedactor redactor;
    return redactor;
}

// Works out the box's edges in this image, cuts them to its bounds and replaces each block with
// its mean colour. The image is changed in place, so the covered pixels cannot be read back from
// it.
void pixelate_box(core::Image& image, const RedactionBox& box, double scale) {
    const double fx = std::floor(double(box.x) * scale);
    const double fy = std::floor(double(box.y) * scale);
    // Kept in 64 bits, because the sum of two saturated 32-bit values can exceed 32 bits.
    const std::int64_t left0 = saturate_i32(fx);
    const std::int64_t top0 = saturate_i32(fy);
    const std::int64_t right0 = left0 + saturate_i32(std::ceil(double(box.w) * scale));
    const std::int64_t bottom0 = top0 + saturate_i32(std::ceil(double(box.h) * scale));
    // Cut only after the far edges are known, so a box that starts outside keeps its true right
    // side: x -3.5 with width 10 runs from -4 to 6 and covers columns 0 to 5.
    const std::int64_t left = std::max<std::int64_t>(left0, 0);
    const std::int64_t top = std::max<std::int64_t>(top0, 0);
    const std::int64_t right = std::min<std::int64_t>(right0, image.width);
    const std::int64_t bottom = std::min<std::int64_t>(bottom0, image.height);
    // A box wholly outside the image or without area changes nothing. Past this point each block
    // holds at least one pixel, so the division by count is never by zero.
    if (right <= left || bottom <= top) return;

    // A scaled height of 30 gives blocks of 12 pixels; 10 would give 4 and is raised to 6, and 100
    // would give 40 and is lowered to 24. The lower bound also keeps the loops moving forward.
    const std::int64_t block = std::clamp<std::int64_t>(
        saturate_i32(std::round(double(box.h) * scale / kRedactBlockDivisor)), kMinRedactBlock,
        kMaxRedactBlock);
    for (std::int64_t by = top; by < bottom; by += block) {
        const std::int64_t y_end = std::min(by + block, bottom);
        for (std::int64_t bx = left; bx < right; bx += block) {
            // The last block in a row or column may be smaller: 30 columns in blocks of 12 are
            // split into 12, 12 and 6.
            const std::int64_t x_end = std::min(bx + block, right);
            std::uint64_t sum[3] = {0, 0, 0};
            for (std::int64_t y = by; y < y_end; ++y) {
                for (std::int64_t x = bx; x < x_end; ++x) {
                    const std::uint8_t* p =
                        image.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
                    sum[0] += p[0];
                    sum[1] += p[1];
                    sum[2] += p[2];
                }
            }
            const std::uint64_t count = std::uint64_t(y_end - by) * std::uint64_t(x_end - bx);
            const std::uint8_t mean[3] = {std::uint8_t(sum[0] / count),
                                          std::uint8_t(sum[1] / count),
                                          std::uint8_t(sum[2] / count)};
            // Writing waits until the whole block has been summed, as changing pixels during the
            // first pass would alter the mean.
            for (std::int64_t y = by; y < y_end; ++y) {
                for (std::int64_t x = bx; x < x_end; ++x) {
                    std::uint8_t* p =
                        image.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
                    p[0] = mean[0];
                    p[1] = mean[1];
                    p[2] = mean[2];
                    p[3] = 255;
                }
            }
        }
    }
}

}  // namespace zv::app
