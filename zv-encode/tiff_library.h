#pragma once
// libtiff, loaded on first use instead of linked: the library and the codecs it pulls in (LERC,
// JBIG, LZMA, Zstandard) cost their loading at every start, and most runs never write a TIFF
// file.

#include <tiffio.h>

#include <string_view>

#include "zv-core/error.h"

namespace zv::encode {

// The library's soname, matching the headers this is built with.
inline constexpr const char* kTiffLibrary = "libtiff.so.6";

// The entry points the TIFF writer uses.
struct TiffApi {
    decltype(&TIFFOpenOptionsAlloc) options_alloc;
    decltype(&TIFFOpenOptionsFree) options_free;
    decltype(&TIFFOpenOptionsSetErrorHandlerExtR) options_set_error_handler;
    decltype(&TIFFOpenOptionsSetWarningHandlerExtR) options_set_warning_handler;
    decltype(&TIFFClientOpenExt) client_open;
    decltype(&TIFFSetField) set_field;
    decltype(&TIFFWriteEncodedStrip) write_encoded_strip;
    decltype(&TIFFWriteDirectory) write_directory;
    decltype(&TIFFClose) close;
};

// The text of the error when the library cannot be had.
inline constexpr std::string_view kTiffNotAvailable = "TIFF not available";

// Loads `soname` and resolves every entry point. Fails with Encode "TIFF not available (...)"
// naming what went wrong; never aborts. Each call loads afresh (the library keeps its own count).
core::Result<TiffApi> load_tiff_library(const char* soname);

// kTiffLibrary, loaded once for the whole process on the first call; later calls answer the
// same result without trying again.
const core::Result<TiffApi>& tiff_library();

}  // namespace zv::encode
