#include "zv-encode/avif_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <type_traits>

namespace zv::encode {

static_assert(AVIF_VERSION_MAJOR == 0 && AVIF_VERSION_MINOR == 11,
              "kAvifLibrary names the soname of libavif 0.11; update it with the headers");

core::Result<AvifApi> load_avif_library(const char* soname) {
    void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* e = ::dlerror();
        return core::fail(core::CoreError::encode(
            fmt::format("{} ({})", kAvifNotAvailable, e != nullptr ? e : "cannot be loaded")));
    }
    AvifApi api{};
    const char* missing = nullptr;
    auto get = [&](auto& slot, const char* name) {
        void* sym = ::dlsym(lib, name);
        if (sym == nullptr && missing == nullptr) missing = name;
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
    };
    get(api.image_create, "avifImageCreate");
    get(api.image_destroy, "avifImageDestroy");
    get(api.image_set_exif, "avifImageSetMetadataExif");
    get(api.rgb_set_defaults, "avifRGBImageSetDefaults");
    get(api.rgb_to_yuv, "avifImageRGBToYUV");
    get(api.encoder_create, "avifEncoderCreate");
    get(api.encoder_destroy, "avifEncoderDestroy");
    get(api.encoder_write, "avifEncoderWrite");
    get(api.rw_data_free, "avifRWDataFree");
    get(api.result_to_string, "avifResultToString");
    if (missing != nullptr) {
        ::dlclose(lib);
        return core::fail(core::CoreError::encode(
            fmt::format("{} ({} is missing from {})", kAvifNotAvailable, missing, soname)));
    }
    return api;
}

const core::Result<AvifApi>& avif_library() {
    static const core::Result<AvifApi> loaded = load_avif_library(kAvifLibrary);
    return loaded;
}

}  // namespace zv::encode
