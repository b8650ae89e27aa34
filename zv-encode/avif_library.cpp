#include "zv-encode/avif_library.h"

#include "zv-core/shared_library.h"

namespace zv::encode {

static_assert(AVIF_VERSION_MAJOR == 0 && AVIF_VERSION_MINOR == 11,
              "kAvifLibrary names the soname of libavif 0.11; update it with the headers");

core::Result<AvifApi> load_avif_library(const char* soname) {
    AvifApi api{};
    auto opened = core::open_shared_library(soname, kAvifNotAvailable, [&api](auto& get) {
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
    });
    if (!opened) return core::fail(core::CoreError::encode(opened.error().text));
    return api;
}

const core::Result<AvifApi>& avif_library() {
    static const core::Result<AvifApi> loaded = load_avif_library(kAvifLibrary);
    return loaded;
}

}  // namespace zv::encode
