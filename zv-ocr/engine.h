#pragma once
// Text recognition of one image in memory. `recognize` is our own code around a small engine
// seam: it fits images that are too large for the engine, doubles small ones (smoothly) so that
// small text has more pixels (unless the engine enlarges small text itself, by the size of the
// text), chooses the engine's language, and maps the engine's boxes back to the pixels of the
// image that was passed in. The engine behind the seam is Tesseract in the
// running program (tesseract.h) and a scripted fake in tests.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zv-core/error.h"
#include "zv-core/image.h"
#include "zv-ocr/lines.h"

namespace zv::ocr {

// The message when no language can be recognised; the worker maps it to its key.
inline constexpr std::string_view kNoLanguagePack =
    "OCR: no OCR language pack is installed (Settings \u203a Time & language \u203a Language)";

// Images whose longer side is below this are recognised doubled.
inline constexpr std::uint32_t kDoubleBelow = 900;

// A failure inside the engine: its message and code, shown as "OCR: {} (0x{:08x})".
struct EngineError {
    std::string message;
    std::uint32_t code = 0;
};
std::string ocr_error_message(const EngineError& error);

// What the engine reads from the prepared image, boxes in prepared-image pixels.
struct EngineOutput {
    std::vector<OcrLine> lines;
    std::optional<double> angle;
    // How sure the engine is of its words, 0 to 100 (their mean); none when it does not say.
    std::optional<float> confidence;
};

class OcrEngine {
public:
    virtual ~OcrEngine() = default;
    // The largest width and height the engine accepts.
    virtual std::expected<std::uint32_t, EngineError> max_image_dimension() = 0;
    // The BCP-47 tags of the languages the engine can recognise, in its own order.
    virtual std::vector<std::string> available_languages() = 0;
    // Whether the tag names a language the engine can recognise (a malformed tag: false).
    virtual bool is_language_supported(std::string_view tag) = 0;
    // The language the user's profile asks for, when the engine has it.
    virtual std::optional<std::string> profile_language() = 0;
    // Whether the engine enlarges small text itself, by the size of the text: then `recognize`
    // does not double small pictures for it (a small picture of large text would only cost four
    // times the pixels).
    virtual bool enlarges_small_text() const { return false; }
    // Recognises `image` (BGRA) in the language `tag` (one this engine supports). `scale` is how
    // many pixels of `image` stand for one pixel of the screen (2 for a doubled picture), so the
    // engine knows the size of the text.
    virtual std::expected<EngineOutput, EngineError> recognize(const core::ImageView& image,
                                                               std::string_view tag,
                                                               float scale) = 0;
};

// The result of one successful `recognize`.
struct OcrOutput {
    std::optional<double> angle;
    std::string text;  // line texts joined by "\n"
    std::vector<OcrLine> lines;
    std::string language;  // the tag the engine used
    float ms = 0;
    std::optional<float> confidence;  // the engine's, 0 to 100
};

// The language the engine is asked for: `tag` when supported, else the profile language; none
// when neither is there (the error is then `kNoLanguagePack`).
std::optional<std::string> select_ocr_language(OcrEngine& engine, std::string_view tag);

// The prepared form of an image and the factors that map its pixels back (x and y apart: a fitted
// image's sides are rounded separately).
struct PreparedImage {
    std::optional<core::Image> copy;  // none: the source is used as it is
    float factor_x = 1.0f;
    float factor_y = 1.0f;
};
// `double_small`: whether a small picture is doubled (its longer side below kDoubleBelow); an
// engine that enlarges small text itself is handed it as it is.
PreparedImage prepare_ocr_image(const core::ImageView& image, std::uint32_t max_dimension,
                                bool double_small = true);

// The image at twice its width and height by linear interpolation: each pixel mixes the source
// pixel under it (3/4) with its nearest neighbour (1/4) in each direction, edges repeated.
// Repeating each pixel instead makes small text blocky, and the engine then misreads round glyphs
// (Hangul's circle as a square).
core::Image doubled_image(const core::ImageView& image);

// Recognises the image in the language `tag` (empty: no particular language). An empty image
// gives an empty output at once. Fails with an Other error whose text is the engine's message
// (`kNoLanguagePack` where no language can be recognised).
core::Result<OcrOutput> recognize(OcrEngine& engine, const core::ImageView& image,
                                  std::string_view tag);

// Whether a recognition failed because no language can be recognised.
bool is_no_language_pack(const core::CoreError& error);

// Below this mean confidence the engine is unsure of what it read in the language it was asked
// for: the text may well be in another script (a Korean page read as English scores about 30, a
// Japanese one about 15; the pages of their own language about 90 or more).
inline constexpr float kUnsureConfidence = 50;
// Another language's reading replaces the first one only when the engine is this much surer of
// it.
inline constexpr float kSwitchMargin = 20;
// The languages, one a script, that a page the engine is unsure of is read in again when the
// engine has them (in this order, the asked one left out).
inline constexpr std::string_view kScriptLanguages[] = {"en-US",   "ko",    "ja",   "zh-Hans",
                                                        "zh-Hant", "ru-RU", "ar-SA"};

// `recognize` for the automatic choice of language: a page that has words the engine is unsure
// of in the tag's language is read again in each other script's language the engine has, and
// the reading the engine is surest of (by kSwitchMargin) is kept. A page the engine reads with
// confidence costs one recognition as before.
core::Result<OcrOutput> recognize_any_script(OcrEngine& engine, const core::ImageView& image,
                                             std::string_view tag);

}  // namespace zv::ocr
