#pragma once
// A shared library the program loads on first use instead of linking it: opened by its soname,
// its functions looked up by name into the caller's table.

#include <dlfcn.h>
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "zv-core/error.h"

namespace zv::core {

// Opens `soname` and lets `fill` look up each function of its table with `get(slot, name)`. On
// failure the library is closed again and the error's text is "{unavailable} ({the loader's
// reason})" or "{unavailable} ({name} is missing from {soname})", for the first name not found.
template <class Fill>
Result<void*> open_shared_library(const char* soname, std::string_view unavailable, Fill&& fill) {
    void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* e = ::dlerror();
        return fail(CoreError::other(
            fmt::format("{} ({})", unavailable, e != nullptr ? e : "cannot be loaded")));
    }
    const char* missing = nullptr;
    auto get = [&](auto& slot, const char* name) {
        void* sym = ::dlsym(lib, name);
        if (sym == nullptr && missing == nullptr) missing = name;
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
    };
    fill(get);
    if (missing != nullptr) {
        ::dlclose(lib);
        return fail(CoreError::other(
            fmt::format("{} ({} is missing from {})", unavailable, missing, soname)));
    }
    return lib;
}

}  // namespace zv::core
