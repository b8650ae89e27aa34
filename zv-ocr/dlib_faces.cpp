/*
 * Puts a face detector from a separately loaded module behind the FaceDetector interface. Both
 * methods go through the same cached entry point, so they agree for the life of the process on
 * whether the module is there. The module hands its boxes back one by one through a callback.
 */
#include "zv-ocr/dlib_faces.h"

#include <array>
#include <string_view>
#include <vector>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/program_module.h"
#include "zv-ocr/faces_module.h"

namespace zv::ocr {
namespace {

// The module's entry point, loaded once for the whole process on the first call; none (and the
// reason logged once) when it cannot be had.
ZvFacesDetect loaded_module() {
    // A failed load is remembered like a good one, so a module added later is not noticed until
    // the program restarts. Threads arriving together wait for this one initialisation.
    static const ZvFacesDetect entry = []() -> ZvFacesDetect {
        const auto opened = core::open_program_module(kFacesModuleName, kFacesEntryName);
        if (opened) return reinterpret_cast<ZvFacesDetect>(*opened);
        core::log_warn(core::log_target::kOcrEngine, "face detector {} not loaded ({})",
                       kFacesModuleName, core::format_core_error(opened.error()));
        return nullptr;
    }();
    return entry;
}

class DlibFaceDetector final : public FaceDetector {
public:
    // Asking this already loads the module.
    bool is_supported() override { return loaded_module() != nullptr; }

    std::expected<std::vector<FaceBox>, EngineError> detect(const GreyPlane& plane) override {
        const ZvFacesDetect detect = loaded_module();
        if (!detect) return std::unexpected(EngineError{"the face detector is not there", 1});
        std::vector<FaceBox> boxes;
        // Zero-filled, so the message is still a valid string when a failing call writes nothing.
        std::array<char, 256> error{};
        // The lambda captures nothing, so the list of boxes has to travel through the `user`
        // pointer.
        const ZvFaceSink sink = [](void* user, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                   std::uint32_t h) {
            static_cast<std::vector<FaceBox>*>(user)->push_back({x, y, w, h});
        };
        // Any result but 0 is a failure, and boxes delivered before it are dropped.
        if (detect(plane.pixels.data(), plane.width, plane.height, sink, &boxes, error.data(),
                   error.size()) != 0)
            return std::unexpected(EngineError{error.data(), 1});
        return boxes;
    }
};

}  // namespace

std::unique_ptr<FaceDetector> make_dlib_face_detector() {
    return std::make_unique<DlibFaceDetector>();
}

}  // namespace zv::ocr
