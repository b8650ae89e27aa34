#pragma once
// A scripted recognition engine and face detector: each records what it was handed and answers
// what the test put in.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zv-ocr/engine.h"
#include "zv-ocr/faces.h"

namespace zv::ocr::testing {

struct FakeEngine : OcrEngine {
    std::expected<std::uint32_t, EngineError> max_dim = 10000u;
    std::vector<std::string> languages = {"en-US", "ko"};
    std::optional<std::string> profile = "en-US";
    std::expected<EngineOutput, EngineError> answer = EngineOutput{};
    // The answer for each language asked for, when set (instead of `answer`).
    std::function<std::expected<EngineOutput, EngineError>(std::string_view tag)> answer_for;
    // Runs inside recognize (to block, count or check re-entry).
    std::function<void()> during;
    // Whether the engine says it enlarges small text itself.
    bool enlarges = false;

    // What recognize was handed.
    int calls = 0;
    std::uint32_t seen_width = 0;
    std::uint32_t seen_height = 0;
    std::vector<std::uint8_t> seen_pixels;
    std::string seen_tag;
    float seen_scale = 0;

    std::expected<std::uint32_t, EngineError> max_image_dimension() override { return max_dim; }
    std::vector<std::string> available_languages() override { return languages; }
    bool is_language_supported(std::string_view tag) override {
        for (const auto& l : languages)
            if (l == tag) return true;
        return false;
    }
    std::optional<std::string> profile_language() override { return profile; }
    bool enlarges_small_text() const override { return enlarges; }
    std::expected<EngineOutput, EngineError> recognize(const core::ImageView& image,
                                                       std::string_view tag, float scale) override {
        ++calls;
        seen_scale = scale;
        seen_width = image.width;
        seen_height = image.height;
        seen_pixels.clear();
        for (std::uint32_t y = 0; y < image.height; ++y)
            seen_pixels.insert(seen_pixels.end(), image.row(y), image.row(y) + image.width * 4);
        seen_tag = std::string(tag);
        if (during) during();
        return answer_for ? answer_for(tag) : answer;
    }
};

struct FakeFaceDetector final : FaceDetector {
    bool supported = true;
    std::expected<std::vector<FaceBox>, EngineError> answer = std::vector<FaceBox>{};
    int calls = 0;
    std::uint32_t seen_width = 0;
    std::uint32_t seen_height = 0;

    bool is_supported() override { return supported; }
    std::expected<std::vector<FaceBox>, EngineError> detect(const GreyPlane& plane) override {
        ++calls;
        seen_width = plane.width;
        seen_height = plane.height;
        return answer;
    }
};

// One line of one word, its box in prepared-image pixels.
inline EngineOutput one_word(std::string text, float x, float y, float w, float h) {
    EngineOutput out;
    out.lines.push_back({text, {{text, x, y, w, h}}});
    return out;
}

}  // namespace zv::ocr::testing
