#include "zv-encode/tiff_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <type_traits>

namespace zv::encode {

static_assert(TIFFLIB_MAJOR_VERSION == 4 && TIFFLIB_MINOR_VERSION >= 5,
              "kTiffLibrary names the soname of libtiff 4.5; update it with the headers");

core::Result<TiffApi> load_tiff_library(const char* soname) {
    void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* e = ::dlerror();
        return core::fail(core::CoreError::encode(
            fmt::format("{} ({})", kTiffNotAvailable, e != nullptr ? e : "cannot be loaded")));
    }
    TiffApi api{};
    const char* missing = nullptr;
    auto get = [&](auto& slot, const char* name) {
        void* sym = ::dlsym(lib, name);
        if (sym == nullptr && missing == nullptr) missing = name;
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
    };
    get(api.options_alloc, "TIFFOpenOptionsAlloc");
    get(api.options_free, "TIFFOpenOptionsFree");
    get(api.options_set_error_handler, "TIFFOpenOptionsSetErrorHandlerExtR");
    get(api.options_set_warning_handler, "TIFFOpenOptionsSetWarningHandlerExtR");
    get(api.client_open, "TIFFClientOpenExt");
    get(api.set_field, "TIFFSetField");
    get(api.write_encoded_strip, "TIFFWriteEncodedStrip");
    get(api.write_directory, "TIFFWriteDirectory");
    get(api.close, "TIFFClose");
    if (missing != nullptr) {
        ::dlclose(lib);
        return core::fail(core::CoreError::encode(
            fmt::format("{} ({} is missing from {})", kTiffNotAvailable, missing, soname)));
    }
    return api;
}

const core::Result<TiffApi>& tiff_library() {
    static const core::Result<TiffApi> loaded = load_tiff_library(kTiffLibrary);
    return loaded;
}

}  // namespace zv::encode
