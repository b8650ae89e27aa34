#include "zv-ocr/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>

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

namespace {

// Each source pixel written twice side by side, each source row twice.
core::Image doubled(const core::ImageView& image) {
    core::Image out;
    out.width = image.width * 2;
    out.height = image.height * 2;
    out.data.assign(std::size_t{out.width} * out.height * core::kBytesPerPixel, 0);
    const std::size_t out_stride = out.stride();
    for (std::uint32_t r = 0; r < out.height; ++r) {
        const std::uint8_t* src = image.row(r / 2);
        std::uint8_t* dst = out.data.data() + std::size_t{r} * out_stride;
        for (std::uint32_t x = 0; x < image.width; ++x) {
            std::memcpy(dst + std::size_t{x} * 8, src + std::size_t{x} * 4, 4);
            std::memcpy(dst + std::size_t{x} * 8 + 4, src + std::size_t{x} * 4, 4);
        }
    }
    return out;
}

}  // namespace

PreparedImage prepare_ocr_image(const core::ImageView& image, std::uint32_t max_dimension) {
    const std::uint32_t m = std::max<std::uint32_t>(max_dimension, 1);
    const std::uint32_t w = image.width;
    const std::uint32_t h = image.height;
    PreparedImage prepared;
    if (w > m || h > m) {
        core::Image fitted = core::scale_to_fit(image, m, m);
        prepared.factor_x = static_cast<float>(fitted.width) / static_cast<float>(w);
        prepared.factor_y = static_cast<float>(fitted.height) / static_cast<float>(h);
        prepared.copy = std::move(fitted);
    } else if (std::max(w, h) < kDoubleBelow && std::uint64_t{w} * 2 <= m &&
               std::uint64_t{h} * 2 <= m) {
        prepared.copy = doubled(image);
        prepared.factor_x = prepared.factor_y = 2.0f;
    }
    return prepared;
}

std::expected<OcrOutput, std::string> recognize(OcrEngine& engine, const core::ImageView& image,
                                                std::string_view tag) {
    const auto start = std::chrono::steady_clock::now();
    if (image.empty()) return OcrOutput{};
    if (!image.well_formed()) return std::unexpected(ocr_error_message({"invalid image", 0}));
    auto max_dim = engine.max_image_dimension();
    if (!max_dim) return std::unexpected(ocr_error_message(max_dim.error()));
    const PreparedImage prepared = prepare_ocr_image(image, *max_dim);
    const core::ImageView view = prepared.copy ? prepared.copy->view() : image;

    auto language = select_ocr_language(engine, tag);
    if (!language) return std::unexpected(std::string(kNoLanguagePack));
    auto read = engine.recognize(view, *language);
    if (!read) return std::unexpected(ocr_error_message(read.error()));

    OcrOutput out;
    out.angle = read->angle;
    out.language = *language;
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
        if (i) out.text.push_back('\n');
        out.text += out.lines[i].text;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
    out.ms =
        (static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f) * 1000.0f;
    core::log_info(core::log_target::kOcrEngine, "ocr: {}x{} \u2192 {} lines, lang={}, {:.0f} ms",
                   image.width, image.height, out.lines.size(), out.language, out.ms);
    return out;
}

}  // namespace zv::ocr
