#pragma once
// Faces in an image, for the editor's automatic redaction. `detect_faces` is our own code around
// a small detector seam: it skips images too small to hold a face, fits large ones, hands the
// detector an 8-bit grey plane and maps the boxes back to the pixels of the image passed in. The
// detector is dlib's frontal face detector in the running program (dlib_faces.h) and a scripted
// fake in tests.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zv-core/image.h"
#include "zv-ocr/engine.h"

namespace zv::ocr {

// The only key the library returns itself.
inline constexpr std::string_view kFacesUnsupported = "faces.unsupported";
// Images with a side below this hold no face worth finding.
inline constexpr std::uint32_t kMinFaceImageSide = 24;
// Larger images are fitted into this square before detection.
inline constexpr std::uint32_t kMaxFaceImageSide = 1920;

// One face, in pixels of the image passed in.
struct FaceRect {
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
    bool operator==(const FaceRect&) const = default;
};

// A face as the detector reports it, in pixels of the grey plane.
struct FaceBox {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
};

// 8-bit grey pixels, rows top-down without gaps.
struct GreyPlane {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};
GreyPlane grey_plane(const core::ImageView& image);

class FaceDetector {
public:
    virtual ~FaceDetector() = default;
    virtual bool is_supported() = 0;
    virtual std::expected<std::vector<FaceBox>, EngineError> detect(const GreyPlane& plane) = 0;
};

// The faces in the image; none (no answer) where the machine has no face detector
// ("faces.unsupported" for the pages). Fails with an Other error whose text is the detector's
// "OCR: {} (0x{:08x})" message.
core::Result<std::optional<std::vector<FaceRect>>> detect_faces(FaceDetector& detector,
                                                                const core::ImageView& image);

// What covers a face when it is redacted: its box grown to take in hair and chin, by 15 % of its
// width on each side and 20 % of its height above and below, never past the top-left edge.
FaceRect face_cover(const FaceRect& face);

// The JSON answer: [{"x":..,"y":..,"w":..,"h":..},..], shortest float forms, null when not finite.
std::string faces_json(const std::vector<FaceRect>& faces);

}  // namespace zv::ocr
