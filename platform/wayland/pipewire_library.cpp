/*
 * Resolves the entry points listed in ZV_PIPEWIRE_ENTRIES into one table on first use and hands
 * out the same stored result, table or error, from then on.
 */
#include "platform/wayland/pipewire_library.h"

#include "zv-core/shared_library.h"

namespace zv::platform::wayland::pipewire {

const char* const kLibrary = "libpipewire-0.3.so.0";

const core::Result<Api>& pipewire_library() {
    static const core::Result<Api> loaded = []() -> core::Result<Api> {
        Api api{};
        auto lib = core::open_shared_library(kLibrary, "PipeWire is not available", [&](auto& get) {
#define ZV_PIPEWIRE_GET(name) get(api.name, #name);
            ZV_PIPEWIRE_ENTRIES(ZV_PIPEWIRE_GET)
#undef ZV_PIPEWIRE_GET
        });
        if (!lib) return core::fail(lib.error());
        // Inside the static's initialiser, so it runs before a caller can hold the table.
        api.pw_init(nullptr, nullptr);
        return api;
    }();
    return loaded;
}

}  // namespace zv::platform::wayland::pipewire
