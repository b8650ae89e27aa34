/*
 * Finds faces by turning the image into a grey plane, shrunk first when it is large, and passing
 * that to the detector. The boxes come back in plane pixels and are divided by the shrink factors
 * to fit the caller's image. Two further helpers work on the resulting rectangles: one widens a
 * face to the area to be covered, the other writes a list of them as JSON.
 */
#include "zv-ocr/faces.h"

#include <algorithm>
#include <cmath>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::ocr {

GreyPlane grey_plane(const core::ImageView& image) {
    GreyPlane plane;
    plane.width = image.width;
    plane.height = image.height;
    plane.pixels.resize(std::size_t{image.width} * image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.row(y);
        std::uint8_t* out = plane.pixels.data() + std::size_t{y} * image.width;
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::uint8_t* p = row + std::size_t{x} * 4;
            // Blue, green and red weigh 29, 150 and 77, which add up to 256, so the shift by 8
            // keeps the range: white stays 255 and pure green becomes 149. Alpha is ignored.
            out[x] = static_cast<std::uint8_t>((p[0] * 29u + p[1] * 150u + p[2] * 77u) >> 8);
        }
    }
    return plane;
}

core::Result<std::optional<std::vector<FaceRect>>> detect_faces(FaceDetector& detector,
                                                                const core::ImageView& image) {
    const std::uint32_t w = image.width;
    const std::uint32_t h = image.height;
    // This comes before the question of support, so a tiny image gives an empty list even where
    // there is no detector.
    if (w < kMinFaceImageSide || h < kMinFaceImageSide) return std::vector<FaceRect>{};
    if (!image.well_formed()) {
        return core::fail(core::CoreError::other(ocr_error_message({"invalid image", 0})));
    }
    // No value means nobody looked; an empty list means no face was found. Callers must keep the
    // two apart.
    if (!detector.is_supported()) return std::nullopt;
    float factor_x = 1.0f;
    float factor_y = 1.0f;
    GreyPlane plane;
    if (std::max(w, h) <= kMaxFaceImageSide) {
        plane = grey_plane(image);
    } else {
        const core::Image fitted = core::scale_to_fit(image, kMaxFaceImageSide, kMaxFaceImageSide);
        factor_x = static_cast<float>(fitted.width) / static_cast<float>(w);
        factor_y = static_cast<float>(fitted.height) / static_cast<float>(h);
        // The plane holds its own pixels, so the fitted image may go away at the end of this
        // block.
        plane = grey_plane(fitted.view());
    }
    auto boxes = detector.detect(plane);
    if (!boxes) return core::fail(core::CoreError::other(ocr_error_message(boxes.error())));
    // A 3840 pixel wide image fitted to 1920 has a factor of 0.5, so a box at x = 100 goes back to
    // x = 200.
    const float inv_x = 1.0f / factor_x;
    const float inv_y = 1.0f / factor_y;
    std::vector<FaceRect> faces;
    faces.reserve(boxes->size());
    for (const FaceBox& b : *boxes) {
        faces.push_back({static_cast<float>(b.x) * inv_x, static_cast<float>(b.y) * inv_y,
                         static_cast<float>(b.w) * inv_x, static_cast<float>(b.h) * inv_y});
    }
    core::log_info(core::log_target::kOcrEngine, "faces: {}x{} \u2192 {}", w, h, faces.size());
    return faces;
}

FaceRect face_cover(const FaceRect& face) {
    // A face at x = 100 with w = 200 is covered from 70 to 330: 30 more on each side, hence 1.3
    // times the width. The height grows by 0.2 twice, hence 1.4. The right and bottom edges are
    // not clipped here, as the image size is not known.
    return FaceRect{std::max(0.0f, face.x - 0.15f * face.w), std::max(0.0f, face.y - 0.2f * face.h),
                    1.3f * face.w, 1.4f * face.h};
}

std::string faces_json(const std::vector<FaceRect>& faces) {
    std::string out = "[";
    auto number = [&](float v) {
        // JSON has no form for NaN or infinity, and writing one would make the whole answer
        // unreadable to a parser.
        if (std::isfinite(v)) {
            write_json_float(out, v);
        } else {
            out += "null";
        }
    };
    for (std::size_t i = 0; i < faces.size(); ++i) {
        if (i) out.push_back(',');
        out += "{\"x\":";
        number(faces[i].x);
        out += ",\"y\":";
        number(faces[i].y);
        out += ",\"w\":";
        number(faces[i].w);
        out += ",\"h\":";
        number(faces[i].h);
        out.push_back('}');
    }
    out.push_back(']');
    return out;
}

}  // namespace zv::ocr
