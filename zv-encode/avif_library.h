#pragma once
// libavif, loaded on first use instead of linked: the library and the AV1 codecs it pulls in
// cost tens of milliseconds of loading at every start, and most runs never write an AVIF file.

#include <avif/avif.h>

#include <string>
#include <string_view>

#include "zv-core/error.h"

namespace zv::encode {

// The library's soname, matching the headers this is built with.
inline constexpr const char* kAvifLibrary = "libavif.so.15";

// The entry points the AVIF writer uses.
struct AvifApi {
    decltype(&avifImageCreate) image_create;
    decltype(&avifImageDestroy) image_destroy;
    decltype(&avifImageSetMetadataExif) image_set_exif;
    decltype(&avifRGBImageSetDefaults) rgb_set_defaults;
    decltype(&avifImageRGBToYUV) rgb_to_yuv;
    decltype(&avifEncoderCreate) encoder_create;
    decltype(&avifEncoderDestroy) encoder_destroy;
    decltype(&avifEncoderWrite) encoder_write;
    decltype(&avifRWDataFree) rw_data_free;
    decltype(&avifResultToString) result_to_string;
};

// The text of the error when the library cannot be had.
inline constexpr std::string_view kAvifNotAvailable = "AVIF not available";

// Loads `soname` and resolves every entry point. Fails with Encode "AVIF not available (...)"
// naming what went wrong; never aborts. Each call loads afresh (the library keeps its own count).
core::Result<AvifApi> load_avif_library(const char* soname);

// kAvifLibrary, loaded once for the whole process on the first call; later calls answer the
// same result without trying again.
const core::Result<AvifApi>& avif_library();

}  // namespace zv::encode
