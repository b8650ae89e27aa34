/*
 * Takes an image through one recognition: check it, scale it to suit the engine, choose a
 * language, read, then bring the word boxes back to the caller's pixels. The scale factors made
 * during preparation serve twice, as the engine's hint about text size and, inverted, to map the
 * boxes. A second entry point wraps this whole path and repeats it in other languages when the
 * first reading is unsure.
 */
#include "zv-ocr/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::ocr {

std::string ocr_error_message(const EngineError& error) {
    return fmt::format("OCR: {} (0x{:08x})", error.message, error.code);
}

std::optional<std::string> select_ocr_language(OcrEngine& engine, std::string_view tag) {
    if (!tag.empty() && engine.is_language_supported(tag)) return std::string(tag);
    return engine.profile_language();
}

// Needs at least one row, since row 0 is read before the loop; `recognize` returns early for empty
// images. Just three widened rows are held at a time.
core::Image doubled_image(const core::ImageView& image) {
    core::Image out;
    out.width = image.width * 2;
    out.height = image.height * 2;
    out.data.resize(std::size_t{out.width} * out.height * core::kBytesPerPixel);
    const std::size_t out_stride = out.stride();
    const std::uint32_t w = image.width;
    // One source row widened: for each output pixel, 3 x near + far per channel.
    auto widen = [&](std::uint32_t y, std::vector<std::uint16_t>& into) {
        // Each source pixel gives two output pixels of four channels. A sum reaches 4 * 255 =
        // 1020, hence the 16-bit values.
        into.resize(std::size_t{w} * 8);
        const std::uint8_t* src = image.row(y);
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint8_t* c = src + std::size_t{x} * 4;
            // At the left and right edges the pixel is its own neighbour, so its colour is kept
            // unchanged.
            const std::uint8_t* l = src + std::size_t{x ? x - 1 : 0} * 4;
            const std::uint8_t* r = src + std::size_t{x + 1 < w ? x + 1 : x} * 4;
            for (int b = 0; b < 4; ++b) {
                into[std::size_t{x} * 8 + b] = static_cast<std::uint16_t>(3 * c[b] + l[b]);
                into[std::size_t{x} * 8 + 4 + b] = static_cast<std::uint16_t>(3 * c[b] + r[b]);
            }
        }
    };
    std::vector<std::uint16_t> above, here, below;
    widen(0, here);
    // Row 0 has nothing above it and stands in for its own neighbour.
    above = here;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        if (y + 1 < image.height)
            widen(y + 1, below);
        else
            below = here;
        // The upper output row leans towards the source row above, the lower one towards the row
        // below.
        for (int half = 0; half < 2; ++half) {
            const std::vector<std::uint16_t>& other = half ? below : above;
            std::uint8_t* dst = out.data.data() + std::size_t{2 * y + half} * out_stride;
            for (std::size_t i = 0; i < std::size_t{w} * 8; ++i)
                dst[i] = static_cast<std::uint8_t>((3u * here[i] + other[i] + 8u) >> 4);
        }
        // The buffers move down one row without copying: `above` gets row y, `here` gets row y +
        // 1, and `below` is left with the oldest buffer to be overwritten.
        std::swap(above, here);
        std::swap(here, below);
    }
    return out;
}

PreparedImage prepare_ocr_image(const core::ImageView& image, std::uint32_t max_dimension,
                                bool double_small) {
    // A limit of 0 is treated as 1, so the image is never fitted into a square of no size.
    const std::uint32_t m = std::max<std::uint32_t>(max_dimension, 1);
    const std::uint32_t w = image.width;
    const std::uint32_t h = image.height;
    PreparedImage prepared;
    if (w > m || h > m) {
        core::Image fitted = core::scale_to_fit(image, m, m);
        // Taken from the size that came out, not from the limit, so rounding of either side is
        // accounted for. A side of 4000 that became 1000 gives 0.25.
        prepared.factor_x = static_cast<float>(fitted.width) / static_cast<float>(w);
        prepared.factor_y = static_cast<float>(fitted.height) / static_cast<float>(h);
        prepared.copy = std::move(fitted);
    } else if (double_small && std::max(w, h) < kDoubleBelow && std::uint64_t{w} * 2 <= m &&
               std::uint64_t{h} * 2 <= m) {
        prepared.copy = doubled_image(image);
        prepared.factor_x = prepared.factor_y = 2.0f;
    }
    return prepared;
}

namespace {

std::unexpected<core::CoreError> engine_failure(const EngineError& error) {
    return core::fail(core::CoreError::other(ocr_error_message(error)));
}

}  // namespace

bool is_no_language_pack(const core::CoreError& error) {
    // The whole text is compared, so this error must be passed on without a prefix or any
    // rewording.
    return error.kind == core::CoreError::Kind::Other && error.text == kNoLanguagePack;
}

core::Result<OcrOutput> recognize(OcrEngine& engine, const core::ImageView& image,
                                  std::string_view tag) {
    const auto start = std::chrono::steady_clock::now();
    // Tested before well_formed, so an empty image is an empty result and not an error.
    if (image.empty()) return OcrOutput{};
    if (!image.well_formed()) return engine_failure({"invalid image", 0});
    auto max_dim = engine.max_image_dimension();
    if (!max_dim) return engine_failure(max_dim.error());
    const PreparedImage prepared =
        prepare_ocr_image(image, *max_dim, !engine.enlarges_small_text());
    // The view points into `prepared` or into the caller's image, so both must live until the
    // engine has finished reading.
    const core::ImageView view = prepared.copy ? prepared.copy->view() : image;

    auto language = select_ocr_language(engine, tag);
    if (!language) return core::fail(core::CoreError::other(std::string(kNoLanguagePack)));
    auto read = engine.recognize(view, *language, (prepared.factor_x + prepared.factor_y) / 2);
    if (!read) return engine_failure(read.error());

    OcrOutput out;
    out.angle = read->angle;
    out.confidence = read->confidence;
    out.language = *language;
    // For a doubled picture the factor is 2, so a word at x = 100 goes back to x = 50.
    const float inv_x = 1.0f / prepared.factor_x;
    const float inv_y = 1.0f / prepared.factor_y;
    out.lines = std::move(read->lines);
    for (std::size_t i = 0; i < out.lines.size(); ++i) {
        for (OcrWord& word : out.lines[i].words) {
            word.x *= inv_x;
            word.y *= inv_y;
            word.w *= inv_x;
            word.h *= inv_y;
        }
        // The separator goes before each line but the first, so the text has no newline at its
        // end.
        if (i) out.text.push_back('\n');
        out.text += out.lines[i].text;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Whole seconds and the rest are converted apart: 1.25 s is 1 + 250000000 / 1e9, then times
    // 1000, which gives 1250 ms.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
    out.ms =
        (static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f) * 1000.0f;
    core::log_info(core::log_target::kOcrEngine, "ocr: {}x{} \u2192 {} lines, lang={}, {:.0f} ms",
                   image.width, image.height, out.lines.size(), out.language, out.ms);
    return out;
}

core::Result<OcrOutput> recognize_any_script(OcrEngine& engine, const core::ImageView& image,
                                             std::string_view tag) {
    auto first = recognize(engine, image, tag);
    // Errors, pages without lines and readings without a confidence are returned as they are;
    // there is nothing to compare another reading with.
    if (!first || first->lines.empty() || !first->confidence ||
        *first->confidence >= kUnsureConfidence)
        return first;
    OcrOutput best = std::move(*first);
    const std::string asked = best.language;
    // The bar is fixed by the first reading, while `best` moves. After a first 30 the bar is 50: a
    // reading at 70 is taken, 65 is then refused, and 75 replaces the 70 without needing a new
    // margin.
    const float bar = *best.confidence + kSwitchMargin;
    for (std::string_view other : kScriptLanguages) {
        if (other == asked || !engine.is_language_supported(other)) continue;
        auto again = recognize(engine, image, other);
        // A repeat that fails is passed over, so it cannot spoil the reading already held.
        if (again && again->confidence && *again->confidence >= bar &&
            *again->confidence > *best.confidence)
            best = std::move(*again);
    }
    if (best.language != asked)
        core::log_info(core::log_target::kOcrEngine, "ocr script: read as {} rather than {}",
                       best.language, asked);
    // The time in the result is that of the kept reading alone, not the sum of all of them.
    return best;
}

}  // namespace zv::ocr
