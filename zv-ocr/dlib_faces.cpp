#include "zv-ocr/dlib_faces.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-ocr/faces_module.h"

namespace zv::ocr {
namespace {

namespace fs = std::filesystem;

// Where the module is: beside the program (the build folder), in the installed program's
// lib/zarvelle/, or where this build made it (the tests, which run from folders of their own).
std::vector<fs::path> module_places() {
    std::vector<fs::path> places;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        places.push_back(exe.parent_path() / kFacesModuleName);
        places.push_back(exe.parent_path().parent_path() / "lib" / "zarvelle" / kFacesModuleName);
    }
#ifdef ZV_FACES_MODULE_BUILD_PATH
    places.emplace_back(ZV_FACES_MODULE_BUILD_PATH);
#endif
    return places;
}

// The module's entry point, loaded once for the whole process on the first call; none (and the
// reason logged once) when it cannot be had.
ZvFacesDetect loaded_module() {
    static const ZvFacesDetect entry = []() -> ZvFacesDetect {
        std::string why = "not found";
        for (const fs::path& place : module_places()) {
            std::error_code ec;
            if (!fs::exists(place, ec)) continue;
            // Only the path given is opened, and dlib's symbols stay the module's own.
            void* lib = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!lib) {
                const char* e = ::dlerror();
                why = fmt::format("{}: {}", place.string(), e ? e : "cannot be loaded");
                continue;
            }
            if (void* sym = ::dlsym(lib, kFacesEntryName))
                return reinterpret_cast<ZvFacesDetect>(sym);
            why = fmt::format("{}: {} is missing", place.string(), kFacesEntryName);
            ::dlclose(lib);
        }
        core::log_warn(core::log_target::kOcrEngine, "face detector {} not loaded ({})",
                       kFacesModuleName, why);
        return nullptr;
    }();
    return entry;
}

class DlibFaceDetector final : public FaceDetector {
public:
    bool is_supported() override { return loaded_module() != nullptr; }

    std::expected<std::vector<FaceBox>, EngineError> detect(const GreyPlane& plane) override {
        const ZvFacesDetect detect = loaded_module();
        if (!detect) return std::unexpected(EngineError{"the face detector is not there", 1});
        std::vector<FaceBox> boxes;
        std::array<char, 256> error{};
        const ZvFaceSink sink = [](void* user, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                   std::uint32_t h) {
            static_cast<std::vector<FaceBox>*>(user)->push_back({x, y, w, h});
        };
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
