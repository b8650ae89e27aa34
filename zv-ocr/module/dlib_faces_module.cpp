// zv-faces.so: dlib's frontal face detector (HOG features, no model file to load) behind the
// plain C entry point of faces_module.h. Small faces are found by looking at the plane once
// enlarged.

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "zv-ocr/faces_module.h"

namespace {

// The detector's smallest face is about 80 pixels; planes up to this many pixels are enlarged
// once so that faces down to about 40 pixels are found.
constexpr std::uint64_t kUpsampleBelowPixels = 1'000'000;

void report(char* error, std::size_t size, const char* text) {
    if (error && size > 0) std::snprintf(error, size, "%s", text);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int zv_faces_detect(
    const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, ZvFaceSink sink,
    void* user, char* error, std::size_t error_size) {
    try {
        dlib::array2d<unsigned char> img(height, width);
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < width; ++x)
                img[y][x] = pixels[std::size_t{y} * width + x];
        double scale = 1.0;
        if (std::uint64_t{width} * height <= kUpsampleBelowPixels) {
            dlib::pyramid_up(img);
            scale = 2.0;
        }
        // The detector is not safe to share between threads: one per call.
        dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
        const std::vector<dlib::rectangle> found = detector(img);
        for (const dlib::rectangle& r : found) {
            const double left = std::clamp(r.left() / scale, 0.0, double(width));
            const double top = std::clamp(r.top() / scale, 0.0, double(height));
            const double right = std::clamp((r.right() + 1) / scale, 0.0, double(width));
            const double bottom = std::clamp((r.bottom() + 1) / scale, 0.0, double(height));
            if (right <= left || bottom <= top) continue;
            sink(user, static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
                 static_cast<std::uint32_t>(right - left),
                 static_cast<std::uint32_t>(bottom - top));
        }
        return 0;
    } catch (const std::exception& e) {
        report(error, error_size, e.what());
    } catch (...) {
        report(error, error_size, "the face detector failed");
    }
    return 1;
}
