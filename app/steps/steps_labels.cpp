/*
 * Finds a name for the control under a recorded click by reading the text around it. A queued job
 * is taken by the running helper thread, or by a new one when none runs, and the OCR engine is
 * made when the first job needs it. For each job the step's screenshot and click point are copied
 * out under the session lock, a crop around the point is recognised, and the words nearest the
 * click become the label. The session lock is free during recognition, so the step is looked up
 * again by session id and uid before anything is written.
 */
#include "app/steps/steps_labels.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cmath>

#include "app/recognition.h"
#include "zv-core/helper_threads.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/png.h"
#include "zv-core/unicode.h"
#include "zv-ocr/tesseract.h"

namespace zv::app {

using core::log_target::kAppSteps;

namespace {

// The limit handed to the PNG decoder. A screenshot that fails to decode leaves its step without a
// label.
constexpr std::uint64_t kLabelDecodeLimit = 268'435'456;

// Letters and digits in the Unicode sense, told apart from the punctuation and symbol blocks.
bool is_letter_or_digit(char32_t c) {
    if (c < 0x80) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    }
    if (c <= 0xBF) {
        // Of this stretch only the letter-like signs ª, µ and º, the raised digits and the
        // fractions count.
        return c == 0xAA || c == 0xB5 || c == 0xBA || c == 0xB2 || c == 0xB3 || c == 0xB9 ||
               (c >= 0xBC && c <= 0xBE);
    }
    // The signs × and ÷ stand in the middle of the accented Latin letters and need their own test.
    if (c == 0xD7 || c == 0xF7) return false;
    if (c >= 0x2000 && c <= 0x2BFF) return false;
    if (c >= 0x3000 && c <= 0x303F) return false;
    if (c >= 0xE000 && c <= 0xF8FF) return false;
    if (c >= 0xFE30 && c <= 0xFE4F) return false;
    // Full-width digits and letters fall in the gaps between these ranges, so they still count, as
    // do the half-width forms from U+FF66 on.
    if ((c >= 0xFF00 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) ||
        (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65)) {
        return false;
    }
    // Whatever no range above excludes counts as a letter, so other scripts need no tables. Emoji
    // beyond U+FFFF pass for the same reason.
    return true;
}

// Dots and slashes survive at the ends, so "| Save as... |" loses its bars but keeps the dots. The
// spaces left behind are removed by the trim that follows.
bool kept_at_ends(char32_t c) {
    return is_letter_or_digit(c) || c == U' ' || c == U'.' || c == U'/';
}

std::u32string to_u32(std::string_view text) {
    std::u32string out;
    std::size_t pos = 0;
    while (pos < text.size()) out.push_back(core::next_scalar(text, pos));
    return out;
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    for (const char32_t c : text) core::append_utf8(out, c);
    return out;
}

// The distance from the point to the nearest edge or corner of the word's box, and 0 inside it. An
// axis on which the point lies within the box adds nothing.
float distance_to(const ocr::OcrWord& w, float px, float py) {
    const float dx =
        px >= w.x && px <= w.x + w.w ? 0 : std::min(std::abs(px - w.x), std::abs(px - (w.x + w.w)));
    const float dy =
        py >= w.y && py <= w.y + w.h ? 0 : std::min(std::abs(py - w.y), std::abs(py - (w.y + w.h)));
    return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

std::optional<std::string> pick_click_label(const std::vector<ocr::OcrLine>& lines, float px,
                                            float py) {
    const ocr::OcrLine* best_line = nullptr;
    std::size_t best_word = 0;
    float best = 0;
    for (const ocr::OcrLine& line : lines) {
        for (std::size_t i = 0; i < line.words.size(); ++i) {
            const ocr::OcrWord& w = line.words[i];
            const float d = distance_to(w, px, py);
            // A word may be up to 1.6 times its height away, but at least 18 pixels: a height of
            // 10 gives 18, a height of 20 gives 32. On equal distance the word met first stays.
            if (d > std::max(1.6f * w.h, 18.0f)) continue;
            if (!best_line || d < best) {
                best_line = &line;
                best_word = i;
                best = d;
            }
        }
    }
    if (!best_line) return std::nullopt;
    const auto& words = best_line->words;
    // The label grows from the nearest word while the gap to its neighbour stays below 0.9 of that
    // word's height. With a height of 20, a gap of 12 joins and a gap of 25 ends the label. This
    // relies on words running left to right within a line.
    const float threshold = 0.9f * std::max(words[best_word].h, 1.0f);
    std::size_t first = best_word;
    while (first > 0 && words[first].x - (words[first - 1].x + words[first - 1].w) < threshold) {
        --first;
    }
    std::size_t last = best_word;
    while (last + 1 < words.size() &&
           words[last + 1].x - (words[last].x + words[last].w) < threshold) {
        ++last;
    }
    std::string joined;
    for (std::size_t i = first; i <= last; ++i) {
        if (i > first) joined += ' ';
        joined += words[i].text;
    }
    // Trimming and counting work on whole code points, so a cut can't split a UTF-8 sequence.
    std::u32string text = to_u32(core::trim_unicode(joined));
    std::size_t a = 0;
    std::size_t b = text.size();
    while (a < b && !kept_at_ends(text[a])) ++a;
    while (b > a && !kept_at_ends(text[b - 1])) --b;
    std::string label(core::trim_unicode(to_utf8(std::u32string_view(text).substr(a, b - a))));
    if (label.empty()) return std::nullopt;
    std::u32string chars = to_u32(label);
    if (chars.size() <= kMaxLabelChars) return label;
    // A label of 50 characters keeps its first 39 and gains the ellipsis, 40 in all, or fewer if
    // the cut leaves a space to trim.
    std::string cut(
        core::trim_unicode(to_utf8(std::u32string_view(chars).substr(0, kMaxLabelChars - 1))));
    return cut + "\u2026";
}

// A job already running keeps its own handle to the previous engine. After a null engine the next
// job makes the default one.
void set_step_label_engine(AppState& state, std::shared_ptr<ocr::OcrEngine> engine) {
    std::lock_guard guard(state.steps->labeller_lock);
    state.steps->label_engine = std::move(engine);
}

void label_step(const StepsEnv& env, const LabelJob& job, ocr::OcrEngine& engine) {
    AppState& state = env.state;
    StepSessionSlot& slot = *state.steps;
    std::shared_ptr<const std::vector<std::uint8_t>> png;
    std::optional<core::Point> point;
    {
        std::lock_guard guard(slot.lock);
        if (!slot.session || slot.session->id != job.session) return;
        for (const RecordedStep& s : slot.session->steps) {
            if (s.uid == job.uid) {
                png = s.png;
                point = s.point;
                break;
            }
        }
    }
    if (!png || !point) return;
    // Taken only after the session lock is released, and held until return, so a wait for other
    // OCR work doesn't block the recorder or the pages.
    std::lock_guard gate(ocr_lock());
    auto image = core::decode_png(*png, kLabelDecodeLimit);
    if (!image) return;
    const auto clamp = [](std::int64_t v, std::uint32_t hi) {
        return std::clamp<std::int64_t>(v, 0, hi);
    };
    // The reach is cut at the image's edges: a click at x = 100 in an image 1920 wide gives left 0
    // and right 420. The 64-bit sums can't overflow.
    const std::int64_t left = clamp(std::int64_t{point->x} - kLabelReachX, image->width);
    const std::int64_t right = clamp(std::int64_t{point->x} + kLabelReachX, image->width);
    const std::int64_t top = clamp(std::int64_t{point->y} - kLabelReachY, image->height);
    const std::int64_t bottom = clamp(std::int64_t{point->y} + kLabelReachY, image->height);
    if (right <= left || bottom <= top) return;
    auto crop = core::crop_view(
        image->view(), core::Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                                  static_cast<std::int32_t>(right - left),
                                  static_cast<std::int32_t>(bottom - top)});
    if (!crop) return;
    const std::string language = configured_ocr_language(state);
    auto read = ocr::recognize(engine, crop->view(), language);
    if (!read) {
        core::log_info(kAppSteps, "steps: no label ({})", core::format_core_error(read.error()));
        return;
    }
    // The recognised boxes are relative to the crop, so the point is shifted too: x = 1000 with
    // left = 680 becomes 320.
    const auto label = pick_click_label(read->lines, static_cast<float>(point->x - left),
                                        static_cast<float>(point->y - top));
    if (!label) return;
    const core::StepPhrases phrases = load_step_phrases(state);
    {
        std::lock_guard guard(slot.lock);
        // The session may have been replaced or the step deleted during recognition; then nothing
        // is stored.
        if (slot.session && slot.session->id == job.session) {
            for (RecordedStep& s : slot.session->steps) {
                if (s.uid != job.uid) continue;
                s.label = *label;
                if (!s.edited) {
                    s.text = core::format_step_caption(phrases, s.action, s.label, s.title, s.app);
                }
                break;
            }
        }
    }
    emit_steps_changed(env);
}

void queue_step_label(const StepsEnv& env, LabelJob job) {
    StepSessionSlot& slot = *env.state.steps;
    {
        std::lock_guard guard(slot.labeller_lock);
        slot.label_jobs.push_back(job);
        // The running worker will reach this job: it clears the flag only under this lock and with
        // the queue empty.
        if (slot.labelling) return;
        slot.labelling = true;
    }
    const bool started = core::start_helper_thread(kAppSteps, [&env, life = env.life.weak()] {
        for (;;) {
            // Locked anew for each job and before env is touched, since env is captured by
            // reference and must not be used once the services are gone.
            const auto alive = life.lock();
            if (!alive) return;
            StepSessionSlot& s = *env.state.steps;
            std::optional<LabelJob> next;
            std::shared_ptr<ocr::OcrEngine> engine;
            {
                std::lock_guard guard(s.labeller_lock);
                if (s.label_jobs.empty()) {
                    s.labelling = false;
                    return;
                }
                next = s.label_jobs.front();
                s.label_jobs.pop_front();
                if (!s.label_engine) {
                    s.label_engine = ocr::make_tesseract_engine(ocr::default_tessdata_dir(),
                                                                ocr::profile_language_tags());
                }
                engine = s.label_engine;
            }
            if (engine) label_step(env, *next, *engine);
        }
    });
    if (!started) {
        // The step stays stored with its caption; only its label is missing.
        std::lock_guard guard(slot.labeller_lock);
        slot.label_jobs.clear();
        slot.labelling = false;
    }
}

}  // namespace zv::app
