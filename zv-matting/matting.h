#pragma once
// Background removal's pixel work and its inference session: the picture composited over white
// and resampled to the model's 1024 x 1024 input, the model's logits turned back into a mask of
// the picture's size, and the mask applied to the alpha channel. Only the matting child calls
// this; errors come back as English text, nothing here logs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zv::matting {

// The model's side in pixels, in and out.
inline constexpr std::uint32_t kModelSide = 1024;
inline constexpr std::size_t kModelPixels = std::size_t{kModelSide} * kModelSide;
inline constexpr std::size_t kModelInputFloats = 3 * kModelPixels;
// The largest picture (width x height) the library takes.
inline constexpr std::uint64_t kMaxMattingPixels = 100'000'000;
// Per channel, red, green, blue.
inline constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
inline constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};
// The model's tensor names.
inline constexpr const char* kInputName = "input_image";
inline constexpr const char* kOutputName = "output_image";
// The share of mask bytes at 128 or more below which nothing counts as found.
inline constexpr float kMinSubjectShare = 0.002f;

// A failure: its text, and whether it is an internal fault (a broken invariant or a model without
// the expected output) rather than an ordinary failure.
struct MattingError {
    std::string text;
    bool fault = false;
};
template <typename T>
using MattingResult = std::expected<T, MattingError>;

// An inference session over the model, on the runtime of the process.
class OrtSession;
using SessionHandle = std::unique_ptr<OrtSession, void (*)(OrtSession*)>;

// Loads the runtime from `runtime_library` (the first call of the process; later calls reuse it)
// and builds a session on `model` with `threads` intra-op threads (0 counts as 1). Errors:
// "onnxruntime: ..." for the runtime, "model: ..." for the session.
MattingResult<SessionHandle> create_ort_session(const std::filesystem::path& runtime_library,
                                                const std::filesystem::path& model, int threads);

// The mask (width x height bytes, 0 background to 255 subject) of BGRA `pixels`.
MattingResult<std::vector<std::uint8_t>> remove_background(OrtSession& session,
                                                           std::span<const std::uint8_t> pixels,
                                                           std::uint32_t width,
                                                           std::uint32_t height);

// The model input of BGRA `pixels`: composited over white, each of red, green and blue resized to
// 1024 x 1024 and normalised, one plane after the other. Same checks as remove_background.
MattingResult<std::vector<float>> model_input(std::span<const std::uint8_t> pixels,
                                              std::uint32_t width, std::uint32_t height);

// The mask of `width` x `height` from the model's 1024 x 1024 logits.
MattingResult<std::vector<std::uint8_t>> mask_to_alpha(std::span<const float> values,
                                                       std::uint32_t width, std::uint32_t height);

// One output position's taps: the first source index and the weights from there on.
struct Taps {
    std::size_t first = 0;
    std::vector<float> weights;
    bool operator==(const Taps&) const = default;
};
// Tent-filter taps from `source` samples to `target` samples.
std::vector<Taps> resample_weights(std::size_t source, std::size_t target);

// `plane` (sw x sh, row-major) resampled to dw x dh. A plane of another length is a fault.
MattingResult<std::vector<float>> resize_plane(std::span<const float> plane, std::size_t sw,
                                               std::size_t sh, std::size_t dw, std::size_t dh);

// Multiplies each pixel's alpha by its mask byte; pixels left fully transparent lose their
// colour. "mask size" when the pixels are not four bytes per mask byte.
MattingResult<void> apply_mask(std::span<std::uint8_t> pixels, std::span<const std::uint8_t> mask);

// True when the mask holds a subject: it is not empty and at least 0.2 % of its bytes are 128 or
// more.
bool subject_found(std::span<const std::uint8_t> mask);

}  // namespace zv::matting
