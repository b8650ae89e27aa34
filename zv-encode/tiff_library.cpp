/*
 * Resolves the libtiff functions by name at run time into a table of function pointers, which the
 * process loads once and shares.
 */
#include "zv-encode/tiff_library.h"

#include "zv-core/shared_library.h"

namespace zv::encode {

// The open-options functions resolved below first came with 4.5, and TiffApi takes its pointer
// types from their declarations.
static_assert(TIFFLIB_MAJOR_VERSION == 4 && TIFFLIB_MINOR_VERSION >= 5,
              "kTiffLibrary names the soname of libtiff 4.5; update it with the headers");

core::Result<TiffApi> load_tiff_library(const char* soname) {
    TiffApi api{};
    auto opened = core::open_shared_library(soname, kTiffNotAvailable, [&api](auto& get) {
        get(api.options_alloc, "TIFFOpenOptionsAlloc");
        get(api.options_free, "TIFFOpenOptionsFree");
        get(api.options_set_error_handler, "TIFFOpenOptionsSetErrorHandlerExtR");
        get(api.options_set_warning_handler, "TIFFOpenOptionsSetWarningHandlerExtR");
        get(api.client_open, "TIFFClientOpenExt");
        get(api.set_field, "TIFFSetField");
        get(api.write_encoded_strip, "TIFFWriteEncodedStrip");
        get(api.write_directory, "TIFFWriteDirectory");
        get(api.close, "TIFFClose");
    });
    // Only the text of the loader's error is kept, rewrapped as an Encode error.
    if (!opened) return core::fail(core::CoreError::encode(opened.error().text));
    return api;
}

const core::Result<TiffApi>& tiff_library() {
    // Simultaneous first callers wait for one load; a failure stays for the process's life.
    static const core::Result<TiffApi> loaded = load_tiff_library(kTiffLibrary);
    return loaded;
}

}  // namespace zv::encode
