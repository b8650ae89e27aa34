#include "zv-ocr/dlib_faces.h"

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>

#include <algorithm>
#include <exception>

namespace zv::ocr {
namespace {

// The detector's smallest face is about 80 pixels; planes up to this many pixels are enlarged
// once so that faces down to about 40 pixels are found.
constexpr std::uint64_t kUpsampleBelowPixels = 1'000'000;

class DlibFaceDetector final : public FaceDetector {
public:
    bool is_supported() override { return true; }

    std::expected<std::vector<FaceBox>, EngineError> detect(const GreyPlane& plane) override {
        try {
            dlib::array2d<unsigned char> img(plane.height, plane.width);
            for (std::uint32_t y = 0; y < plane.height; ++y)
                for (std::uint32_t x = 0; x < plane.width; ++x)
                    img[y][x] = plane.pixels[std::size_t{y} * plane.width + x];
            double scale = 1.0;
            if (std::uint64_t{plane.width} * plane.height <= kUpsampleBelowPixels) {
                dlib::pyramid_up(img);
                scale = 2.0;
            }
            // The detector is not safe to share between threads: one per call.
            dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
            const std::vector<dlib::rectangle> found = detector(img);
            std::vector<FaceBox> boxes;
            for (const dlib::rectangle& r : found) {
                const double left = std::clamp(r.left() / scale, 0.0, double(plane.width));
                const double top = std::clamp(r.top() / scale, 0.0, double(plane.height));
                const double right = std::clamp((r.right() + 1) / scale, 0.0, double(plane.width));
                const double bottom =
                    std::clamp((r.bottom() + 1) / scale, 0.0, double(plane.height));
                if (right <= left || bottom <= top) continue;
                boxes.push_back({static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
                                 static_cast<std::uint32_t>(right - left),
                                 static_cast<std::uint32_t>(bottom - top)});
            }
            return boxes;
        } catch (const std::exception& e) {
            return std::unexpected(EngineError{e.what(), 1});
        }
    }
};

}  // namespace

std::unique_ptr<FaceDetector> make_dlib_face_detector() {
    return std::make_unique<DlibFaceDetector>();
}

}  // namespace zv::ocr
